#!/usr/bin/python3
"""The checks of the NMR road's set-up (examples/nmr_ensemble.sh): the restraint tables and the
known structure against the chain that tools/extended_chain.py built.

    nmr_setup.py --zeb ZEB CHAIN.pdb NOE_TABLE DIHEDRAL_TABLE --counts COUNTS.inp
                 [--known KNOWN.pdb OUT.pdb]

  the tables   every ASSIgn statement of the NOE table (its selection pairs, the OR ones too)
               and of the dihedral table (four selections of one atom each); tables that hold
               none at all are refused.  zeb, run in the folder of the set-up (ZEBWORKS naming
               the project, as for the road's scripts), evaluates each selection on the chain
               and then reads the tables as the models do (examples/nmr_restraints.inp),
               comparing what it sets up with COUNTS.inp, the number of ASSIgn statements in
               each table, written first.  A selection that selects no atom (in a dihedral
               restraint: not exactly one), or a count set up that is not the tables', refuses
               the set-up: the counts, the first restraints by file and line, the residue
               numbers the tables name that the chain lacks (and the --first that fits them),
               and an atom that only another form of the chain's residue has (HD1 of a
               histidine built as HIE: the forms that have it).
  the known    its first model, one chain, written as OUT in the chain's names for the
  structure    comparison of examples/nmr_ensemble.inp: residues matched by number, a residue
               that is another form of the chain's (HID, HIE, HIP and HIS; CYS, CYX, CYM;
               ASP, ASH; GLU, GLH; LYS, LYN) takes the chain's name, and only the atoms whose
               names the chain's residue has are kept.  Refused: another amino acid at a
               residue number, a residue of the chain it does not hold, or one whose backbone
               (those of N, CA and C the chain's residue has: a cap has no CA) it lacks; when
               it holds the chain under other residue numbers, that is said instead.
A refusal prints its reasons, the tables' first, and ends with status 1; COUNTS.inp and OUT are
then not written (nor left from an earlier set-up).  Standard library only.
"""
import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from extended_chain import ONE_LETTER, RELATIVES, TOPOLOGY  # noqa: E402
from zeb_topology import read_topology  # noqa: E402
from zeb_files import write_text  # noqa: E402

SHOWN = 3          # restraints named per table
BACKBONE = ("N", "CA", "C")
NOE_WORDS = {"PEAK", "PPM1", "PPM2", "VOLU", "WEIG", "CV"}   # ASSIgn's words with one value


class Refused(Exception):
    pass


def family(name):
    """The residue a form belongs to: HIE -> HID, CYX -> CYS; any other name is its own."""
    r = RELATIVES.get(name)
    return r[0] if r and not r[1] and not r[2] else name


# --- the tables ------------------------------------------------------------------------------
def tokens(path):
    """The words of a table as zeb reads them: (line, text), parentheses as words of their own;
    ! ends a line's text, braces enclose comments (across lines too), quotes keep their text."""
    out, depth = [], 0
    with open(path, encoding="latin-1") as f:
        for number, line in enumerate(f, 1):
            word, quoted, k = "", False, 0
            while k < len(line):
                c = line[k]
                k += 1
                if quoted:
                    word += c
                    quoted = c != '"'
                    continue
                if c == "{":
                    depth += 1
                    continue
                if c == "}":
                    depth = max(depth - 1, 0)
                    continue
                if depth:
                    continue
                if c == "!":
                    break
                if c == '"':
                    word += c
                    quoted = True
                elif c.isspace() or c in "()":
                    if word:
                        out.append((number, word))
                        word = ""
                    if c in "()":
                        out.append((number, c))
                else:
                    word += c
            if word:
                out.append((number, word))
    return out


def group(words, k):
    """The parenthesised group that starts at words[k]: (its text, the index after it), or None."""
    if k >= len(words) or words[k][1] != "(":
        return None
    depth, j = 0, k
    while j < len(words):
        depth += {"(": 1, ")": -1}.get(words[j][1], 0)
        j += 1
        if depth == 0:
            return " ".join(w for _, w in words[k:j]), j
    return None


def restraints(path, dihedral):
    """The table's ASSIgn statements: [(line, text, [selection, ...])].  A NOE restraint holds
    its first pair and each OR pair; a dihedral restraint its four atoms."""
    words = tokens(path)
    out, k = [], 0
    while k < len(words):
        if words[k][1].upper()[:4] != "ASSI":
            k += 1
            continue
        line, start, sels = words[k][0], k, []
        k += 1
        for _ in range(4 if dihedral else 2):
            g = group(words, k)
            if g is None:
                break
            sels.append(g[0])
            k = g[1]
        if not dihedral:
            k += 3   # the distance and its errors
            while k < len(words):
                w = words[k][1].upper()
                if w == "OR":
                    for _ in range(2):
                        g = group(words, k + 1) if k + 1 < len(words) else None
                        if g is None:
                            break
                        sels.append(g[0])
                        k = g[1] - 1
                    k += 1
                elif w.split("=")[0][:4] in NOE_WORDS:
                    if "=" in w and not w.endswith("="):
                        k += 1                  # WEIGht=2
                    elif w.endswith("=") or (k + 1 < len(words) and words[k + 1][1] != "="):
                        k += 2                  # WEIGht= 2, WEIGht 2
                    else:
                        k += 3                  # WEIGht = 2
                else:
                    break
        text = " ".join(w for _, w in words[start:k])
        out.append((line, text, sels))
    return out


def residues_named(text):
    """The residue numbers a restraint's text names with RESId N (ranges and patterns left out)."""
    return {int(m.group(1)) for m in re.finditer(r"\bresi\w*\s*=?\s*(-?\d+)(?![\d:*%#+])", text, re.I)}


def check_script(tables):
    """A zeb script that reports each selection of the tables that selects no atom (a dihedral
    restraint's: not exactly one) as "EMPTY table restraint", then reads the tables as the
    models do."""
    lines = ["set echo=off end", "@ZEBWORKS:examples/nmr_chain.inp", "set message=off end"]
    for t, (_, dihedral, rows) in enumerate(tables):
        for r, (_, _, sels) in enumerate(rows):
            for k, s in enumerate(sels):
                lines += ["evaluate ( $select = -1 )", "do ( store1 = 0 ) %s" % s,
                          "if ( $select %s ) then" % ("ne 1" if dihedral else "< 1"),
                          "  display EMPTY %d %d %d" % (t, r, k), "end if"]
    lines += ["set message=normal end", "@ZEBWORKS:examples/nmr_restraints.inp", "stop"]
    return "\n".join(lines) + "\n"


def check_tables(zeb, chain, tables, counts):
    """zeb's verdict on the tables: (the reasons they are refused, its line of the restraints set up)."""
    if not any(rows for _, _, rows in tables):
        return ["%s hold no restraint (no ASSIgn statement): the models would have nothing to fold them"
                % " and ".join(os.path.basename(path) for path, _, _ in tables)], None
    write_text(counts, "! The ASSIgn statements of the NMR road's tables, counted at the set-up "
                       "(tools/nmr_setup.py)\nevaluate ( $noe_table = %d )  evaluate ( $cdih_table = %d )\n"
               % tuple(len(rows) for _, _, rows in tables))
    p = subprocess.run([zeb], input=check_script(tables), capture_output=True, text=True, errors="replace")
    out = p.stdout.splitlines()
    empty = [set() for _ in tables]
    for line in out:
        m = re.match(r"EMPTY (\d+) (\d+) (\d+)$", line)
        if m:
            empty[int(m.group(1))].add((int(m.group(2)), int(m.group(3))))
    why = []
    for (path, dihedral, rows), bad in zip(tables, empty):
        bad = sorted({r for r, _ in bad})
        if not bad:
            continue
        kind = "dihedral restraints" if dihedral else "NOE restraints"
        what = "a selection that is not one atom" if dihedral else "a selection that selects no atom"
        why.append("%d of the %d %s of %s have %s of the chain:" % (len(bad), len(rows), kind, os.path.basename(path), what))
        for r in bad[:SHOWN]:
            text = rows[r][1]
            why.append("  line %d: %s" % (rows[r][0], text if len(text) <= 150 else text[:147] + "..."))
        if len(bad) > SHOWN:
            why.append("  and %d more" % (len(bad) - SHOWN))
    if any(empty):
        numbers = sorted(int(r) for r in chain if re.fullmatch(r"-?\d+", r))
        named = set()
        for (_, _, rows), bad in zip(tables, empty):
            for r, _ in bad:
                named |= residues_named(rows[r][1])
        lacking = sorted(n for n in named if str(n) not in chain)
        if lacking and numbers:
            why.append("the chain holds residues %d-%d, the tables name %s, which it lacks"
                       % (numbers[0], numbers[-1], spans(lacking)))
            every = set()
            for _, _, rows in tables:
                for _, text, _ in rows:
                    every |= residues_named(text)
            if every and max(every) - min(every) <= numbers[-1] - numbers[0] and min(every) != numbers[0]:
                why.append("the tables number the residues from %d: --first %d numbers the chain as they do"
                           % (min(every), min(every)))
        why += other_forms(chain, tables, empty)
    elif p.returncode != 0 or not any(l.startswith("restraints:") for l in out):
        said = [l for l in out if l.startswith("restraints:") or "-ERR" in l or "error" in l.lower()]
        why.append("zeb did not read the tables as the models would (status %d)%s" % (
            p.returncode, "".join("\n  " + l.strip() for l in said[:6])))
    return why, next((l for l in out if l.startswith("restraints:")), None)


def name_pattern(word):
    """A selection's atom name as a regular expression: * any run, % one character, # a run of
    digits, + one digit."""
    wild = {"*": ".*", "%": ".", "#": r"\d*", "+": r"\d"}
    return re.compile("".join(wild.get(c, re.escape(c)) for c in word.upper()) + r"\Z")


def other_forms(chain, tables, empty):
    """Where an empty selection names one residue and an atom that only another form of the
    chain's residue has (HD1 of a histidine built as HIE), which forms have it."""
    templates, lacks = None, {}
    for (_, _, rows), bad in zip(tables, empty):
        for r, k in sorted(bad):
            sel = rows[r][2][k]
            rids = residues_named(sel)
            if len(rids) != 1 or str(next(iter(rids))) not in chain:
                continue
            rid = next(iter(rids))
            name, atoms = chain[str(rid)]
            for word in re.findall(r"\bname\s*=?\s*([^\s()=]+)", sel, re.I):
                rx = name_pattern(word)
                if any(rx.match(a) for a in atoms):
                    continue
                if templates is None:
                    templates = read_topology(TOPOLOGY)[0]
                forms = [f for f in sorted(templates) if f != name and family(f) == family(name)
                         and any(rx.match(a) for a in templates[f]["atoms"])]
                if forms:
                    words, have = lacks.setdefault((rid, name), ([], []))
                    words += [word.upper()] if word.upper() not in words else []
                    have += [f for f in forms if f not in have]
    why = []
    for (rid, name), (words, forms) in sorted(lacks.items())[:SHOWN]:
        letter = [c for c, n in sorted(ONE_LETTER.items()) if n == name]
        why.append("residue %d is built as %s%s, which has no %s: write %s for it in the sequence (in residue names)"
                   % (rid, name, " (as a one-letter %s is)" % letter[0] if letter else "", " or ".join(words),
                      " or ".join(forms)))
    return why


def spans(numbers):
    out, start = [], None
    for k, n in enumerate(numbers):
        if start is None:
            start = n
        if k + 1 == len(numbers) or numbers[k + 1] != n + 1:
            out.append(str(start) if start == n else "%d-%d" % (start, n))
            start = None
    return ", ".join(out)


# --- the structures --------------------------------------------------------------------------
def read_pdb(path):
    """The first model: {residue id: (residue name, chain, {atom name: line})} in file order."""
    res = {}
    with open(path, encoding="latin-1") as f:
        for raw in f:
            if raw.startswith("ENDMDL"):
                break
            if not raw.startswith(("ATOM  ", "HETATM")):
                continue
            line = raw.rstrip("\n").ljust(80)
            if line[16] not in " A1":
                continue
            if line[26] != " ":
                raise Refused("%s: residue %s%s has an insertion code" % (path, line[22:26].strip(), line[26]))
            rid = line[22:26].strip()
            entry = res.setdefault(rid, (line[17:21].strip(), line[21], {}))
            entry[2].setdefault(line[12:16].strip(), line)
    if not res:
        raise Refused("%s holds no ATOM records" % path)
    return res


def known_structure(chain, path):
    """The known structure in the chain's names: (its PDB text, the reasons it is refused)."""
    try:
        known = read_pdb(path)
    except Refused as e:
        return None, [str(e)]
    chains = sorted({c for _, c, _ in known.values()})
    if len(chains) > 1:
        return None, ["the known structure %s holds chains %s: give it one" % (path, ", ".join(chains))]
    other, absent, partial, lines = [], [], [], []
    for rid, (name, atoms) in chain.items():
        if rid not in known:
            absent.append("%s (%s)" % (rid, name))
            continue
        kname, _, katoms = known[rid]
        if family(kname) != family(name):
            other.append("the known structure's residue %s is %s, the sequence's %s" % (rid, kname, name))
            continue
        # A cap has no N or CA: only the backbone atoms the chain's residue has are compared.
        missing = [a for a in BACKBONE if a in atoms and a not in katoms]
        if missing:
            partial.append("%s of residue %s" % (" ".join(missing), rid))
        segid = next(iter(atoms.values()))[72:76]
        for a, line in katoms.items():
            if a in atoms:
                lines.append("ATOM  %5d %s %-4s %s%s%s%s" % (len(lines) + 1, line[12:16], name, line[22:27], line[27:72].ljust(45),
                                                      segid, line[76:78]))
    # Numbered otherwise, every residue compared would be another's: that alone is said.
    why = renumbered(chain, known, path) if other or absent else []
    if not why:
        why = other[:SHOWN] + (["  and %d more residues of another amino acid" % (len(other) - SHOWN)]
                               if len(other) > SHOWN else [])
        if absent:
            why.append("the known structure %s has no residue%s %s of the chain: the accuracy compares every "
                       "residue's backbone (N, CA, C)" % (path, "s" if len(absent) > 1 else "", first_few(absent)))
        if partial:
            why.append("the known structure %s lacks the backbone (N, CA, C) that the accuracy compares: %s"
                       % (path, first_few(partial)))
    text = ("REMARK   1 %s in the chain's names (tools/nmr_setup.py)\n" % os.path.basename(path) +
            "\n".join(lines + ["END"]) + "\n")
    return text, why


def first_few(items, shown=5):
    return ", ".join(items[:shown]) + (" and %d more" % (len(items) - shown) if len(items) > shown else "")


def renumbered(chain, known, path):
    """Where the known structure holds the chain's residues under other numbers, which."""
    ids = [r for r in chain if re.fullmatch(r"-?\d+", r)]
    if not ids or len(ids) != len(chain):
        return []
    first = min(int(r) for r in ids)
    for k in sorted(int(r) for r in known if re.fullmatch(r"-?\d+", r)):
        shift = k - first
        if shift and all(str(int(r) + shift) in known and family(known[str(int(r) + shift)][0]) == family(name)
                         for r, (name, _) in chain.items()):
            return ["the known structure %s holds the chain's residues numbered from %d, the chain numbers them from %d"
                    % (path, k, first)]
    return []


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0], epilog=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--zeb", required=True)
    ap.add_argument("chain")
    ap.add_argument("noe")
    ap.add_argument("dihedrals")
    ap.add_argument("--counts", required=True)
    ap.add_argument("--known", nargs=2, metavar=("KNOWN", "OUT"))
    a = ap.parse_args()
    outputs = [a.counts] + ([a.known[1]] if a.known else [])

    def remove_outputs():
        for path in outputs:
            if os.path.exists(path):
                os.remove(path)
    remove_outputs()
    try:
        chain = {rid: (name, atoms) for rid, (name, _, atoms) in read_pdb(a.chain).items()}
        tables = [(a.noe, False, restraints(a.noe, False)), (a.dihedrals, True, restraints(a.dihedrals, True))]
        # The tables first: numbered otherwise than the chain, they say why (--first), and the
        # known structure's mismatches follow from the same numbering.
        why, said = check_tables(a.zeb, chain, tables, a.counts)
        if a.known:
            text, known_why = known_structure(chain, a.known[0])
            why += known_why
        if why:
            raise Refused("\n".join(why))
        if a.known:
            write_text(a.known[1], text)
        print(said)
    except (Refused, OSError) as e:
        remove_outputs()
        print("nmr_setup: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
