#!/usr/bin/env python3
"""Seed inputs of the fuzz targets from the script tests and the test data.

  tests/fuzz/make_corpus.py --zeb build/src/zeb --fuzz-dir build-fuzz/tests/fuzz [--fresh]

Candidates are gathered in a temporary folder: the script tests with the
files they include written inline (so that a seed needs no file beside it),
the structure, coordinate, topology and parameter files of the tests (the
head of a large one), and what zeb itself writes from the small energy
fixture (coordinates in the four layouts, trajectories in both forms, the
written topology and parameters).  Each target's libFuzzer -merge=1 then
keeps into tests/fuzz/corpus/TARGET only the candidates that add coverage
(--fresh starts that folder empty).  The expression target's candidates are
the expressions of the slots the script tests set.  zeb.dict, the
dictionary the targets share, is written anew from the keywords in src/.
"""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SEED_MAX = 16384  # bytes of one seed; a larger file gives its head
INLINE_MAX = 8192  # bytes of an included file written inline

TARGETS = ["script", "mtf", "psf", "pdb", "topology", "parameter", "traj_binary", "traj_text", "expression",
           "reflection"]


def files_under(rel, exts):
    out = []
    for d, _, names in os.walk(os.path.join(ROOT, rel)):
        for n in sorted(names):
            if os.path.splitext(n)[1] in exts:
                out.append(os.path.join(d, n))
    return sorted(out)


def head(data):
    if len(data) <= SEED_MAX:
        return data
    cut = data.rfind(b"\n", 0, SEED_MAX)
    return data[: cut + 1 if cut > 0 else SEED_MAX]


INCLUDE = re.compile(rb"@@?([A-Za-z0-9_.:/\-]+)")
PLACES = {b"TOPODIR:": "tests/data/topology", b"FFDIR:": "data/forcefield"}


def inline(path, depth=0):
    """The script with every small @file it names written in its place."""
    base = os.path.dirname(path)
    text = open(path, "rb").read()

    def repl(m):
        name = m.group(1)
        target = None
        for prefix, folder in PLACES.items():
            if name.startswith(prefix):
                target = os.path.join(ROOT, folder, name[len(prefix):].decode())
        if target is None:
            target = os.path.join(base, name.decode())
        if depth > 3 or not os.path.isfile(target) or os.path.getsize(target) > INLINE_MAX:
            return m.group(0)
        return b"\n" + inline(target, depth + 1).rstrip(b"\n") + b"\n"

    return INCLUDE.sub(repl, text)


def run_zeb(zeb, work, script):
    subprocess.run([zeb], input=script.encode(), cwd=work, stdout=subprocess.DEVNULL, check=False)


def generated(zeb, work):
    """Files zeb writes from the energy fixture: (target, file name)."""
    for n in ("cov.mtf", "cov.par", "cov.pdb"):
        shutil.copy(os.path.join(ROOT, "tests/scripts/energy", n), work)
    shutil.copy(os.path.join(ROOT, "tests/data/topology/ala_gly_cys.top"), work)
    run_zeb(zeb, work, """set message=off end
structure @cov.mtf end
parameter @cov.par end
coor @cov.pdb
write coor output=zeb.pdb end
write coor output=pdbo.pdb format=pdbo end
write coor output=pdba.pdb format=pdba end
close pdba.pdb end
write coor output=pdbh.pdb format=pdbh end
close pdbh.pdb end
write parameter output=written.par end
write psf output=cov.psf end
write trajectory output=all.dat end
do (x = x + 0.5) (all)
write trajectory next end
close all.dat end
write trajectory reset output=part.dat selection=(id 1:6) end
do (y = y - 0.25) (all)
write trajectory next end
do (z = z * 1.1) (all)
write trajectory next end
close part.dat end
write trajectory reset ascii=true output=all.txt end
do (x = x - 1) (all)
write trajectory next end
close all.txt end
write trajectory reset ascii=true output=part.txt offset=100 scale=100 selection=(id 2:9) end
write trajectory next end
write trajectory next end
close part.txt end
dynamics cartesian nstep=6 nprint=0 timestep=0.0005 trajectory=dyn.dat nsavc=2 end
dynamics cartesian nstep=6 nprint=0 timestep=0.0005 trajectory=dyn.txt ascii=true nsavc=3 end
stop
""")
    run_zeb(zeb, work, """set message=off end
topology @ala_gly_cys.top end
write topology output=written.top end
stop
""")
    yield from [("pdb", "zeb.pdb"), ("pdb", "pdbo.pdb"), ("pdb", "pdba.pdb"), ("pdb", "pdbh.pdb"),
                ("parameter", "written.par"), ("psf", "cov.psf"), ("topology", "written.top"),
                ("traj_binary", "all.dat"), ("traj_binary", "part.dat"), ("traj_binary", "dyn.dat"),
                ("traj_text", "all.txt"), ("traj_text", "part.txt"), ("traj_text", "dyn.txt")]


SLOT = re.compile(rb"(?:target|tselection|cvselection|monitor|dtarget[^=]*)\s*=\s*\(", re.I)


def expressions(text):
    """The expressions of the slots a script sets: the text inside each slot's parentheses."""
    for m in SLOT.finditer(text):
        depth, k = 1, m.end()
        while k < len(text) and depth:
            depth += {ord("("): 1, ord(")"): -1}.get(text[k], 0)
            k += 1
        if depth == 0 and k - m.end() > 1:
            yield text[m.end():k - 1].strip() + b"\n"


def candidates(zeb, work):
    """Every candidate: (target, bytes)."""
    scripts = files_under("tests/scripts", {".inp"}) + files_under("examples", {".inp"})
    for p in scripts:
        yield "script", head(inline(p))
        for e in expressions(open(p, "rb").read()):
            yield "expression", e
    by_ext = {".mtf": "mtf", ".psf": "psf", ".pdb": "pdb", ".top": "topology", ".par": "parameter",
              ".hkl": "reflection"}
    for p in files_under("tests", set(by_ext)) + files_under("data", set(by_ext)):
        yield by_ext[os.path.splitext(p)[1]], head(open(p, "rb").read())
    for target, name in generated(zeb, work):
        path = os.path.join(work, name)
        if os.path.isfile(path):
            yield target, head(open(path, "rb").read())


def write_dictionary():
    """zeb.dict: the keywords the sources compare words with, and the file tags."""
    words = set()
    literal = re.compile(r'"([A-Z][A-Z0-9?]{1,7}=?)"')
    for d, _, names in os.walk(os.path.join(ROOT, "src")):
        for n in names:
            if n.endswith((".cpp", ".hpp", ".inc")):
                for line in open(os.path.join(d, n), encoding="utf-8", errors="replace"):
                    if "==" in line or "word_key" in line or "{\"" in line or "k4" in line:
                        words.update(literal.findall(line))
    # The reflection expressions' functions and operands, whatever their length.
    for line in open(os.path.join(ROOT, "src/xray/database/xfunct.cpp"), encoding="utf-8"):
        words.update(re.findall(r'^\s*\{"([A-Z][A-Z0-9_]*)", "', line))
    tags = ["data_zeb_mtf", "loop_", "_zeb_mtf.title", "_zeb_mtf_atom.id", "_zeb_mtf_bond.id[1]",
            "_zeb_mtf_explicit_nonbonded_exclusion.inb", "_zeb_mtf_group_linked_list.first_atom_id",
            "PSF ", " !NTITLE", " !NATOM", " !NBOND: bonds", " !NGRP", "ATOM  ", "HETATM", "REMARK", "END",
            "CORD", "$", "&", "@", "@@", "!", "{", "}", "(", ")", "=", ";", "'", "\"", "END LOOP", "END IF"]
    with open(os.path.join(HERE, "zeb.dict"), "w") as f:
        f.write("# Keywords of the command language (from the sources) and the tags of its files.\n")
        for w in sorted(words) + tags:
            f.write('"' + w.replace("\\", "\\\\").replace('"', '\\"') + '"\n')


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--fuzz-dir", required=True, help="folder of the fuzz_TARGET executables")
    ap.add_argument("--fresh", action="store_true", help="start each corpus folder empty")
    args = ap.parse_args()
    write_dictionary()
    with tempfile.TemporaryDirectory(prefix="zebcorpus_") as tmp:
        work = os.path.join(tmp, "work")
        os.mkdir(work)
        for t in TARGETS:
            os.mkdir(os.path.join(tmp, t))
        for target, data in candidates(os.path.abspath(args.zeb), work):
            name = hashlib.sha1(data).hexdigest()
            with open(os.path.join(tmp, target, name), "wb") as f:
                f.write(data)
        for t in TARGETS:
            corpus = os.path.join(HERE, "corpus", t)
            if args.fresh and os.path.isdir(corpus):
                shutil.rmtree(corpus)
            os.makedirs(corpus, exist_ok=True)
            exe = os.path.join(os.path.abspath(args.fuzz_dir), "fuzz_" + t)
            r = subprocess.run([exe, "-merge=1", "-max_len=%d" % SEED_MAX, corpus, os.path.join(tmp, t)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=tmp)
            if r.returncode != 0:
                sys.stderr.write(r.stderr.decode(errors="replace")[-4000:])
                sys.exit("merge of %s failed" % t)
            print("%-12s %4d seeds" % (t, len(os.listdir(corpus))))


if __name__ == "__main__":
    main()
