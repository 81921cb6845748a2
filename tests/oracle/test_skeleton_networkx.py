#!/usr/bin/env python3
"""SKELeton through zeb on two maps, checked with networkx and numpy.

Maps: PREDict MODE=REAL of 1hpv (B = 60, no hydrogens, doubled) in its P6(1) cell at
3 A, and a small monoclinic P2(1) map of random Gaussian blobs (DO), whose
nodes cross the border of the asymmetric unit and reach above MAXDen.  Each
map is written (WRITe MAP EXTEnd=UNIT) before SKELeton, skeletonised once
with MINGraph=1 (nothing is pruned: REMOVED is thinning alone) and once with
the defaults, and the skeleton map is written again.  One zeb process.

From the node table at MESSage level 10, the PDBFile= records (by their
columns) and the files read back:
- the nodes are the points of the asymmetric unit (from its expression)
  above MINDen, numbered in ascending density;
- the face-adjacency graph of the nodes and their symmetry images (built
  here from the space group's operators, not from zeb's folding rule):
  thinning, replayed in zeb's node order with networkx path searches,
  removes exactly the nodes zeb removed; it never splits a component,
  never removes a node at MAXDen or more, and its removals without a
  reconnection test are end points and isolated nodes at or below EPDEn;
- pruning removes exactly the components of the thinned graph shorter than
  MINGraph; the report lines, $NUMNODES, $THINNODES, $PRUNENODES and
  $BIGCHAIN follow from the component sizes;
- the skeleton map over the whole cell is the maximum over every kept node,
  its symmetry mates and the blob box of PEAKden exp(-K d^2): PEAKden at
  every kept node and, where two blobs overlap, the larger one, not the sum;
- the PDB records are the kept nodes;
- on 1hpv the share of CA atoms within 1.5 A of a kept node (or a mate) is
  pinned.
"""
import argparse
import os
import re
import subprocess
import sys
from pathlib import Path

try:
    import gemmi
    import networkx as nx
    import numpy as np
except ImportError:  # the Debian interpreter carries them
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, str(Path(__file__).resolve().parent))
from protein_build import protein_build_script  # noqa: E402
from zeb_mapfile import read_cell  # noqa: E402

# The CA atoms of 1hpv (of 198) within 1.5 A of a kept node (measured once).
HPV_CA_NEAR = 198

# 1hpv as a 3 A map: B = 60 on every atom, the density doubled so that the
# main chain lies between EPDEn and MAXDen.
HPV_B, HPV_SCALE = 60.0, 2.0
MINDEN, MAXDEN, EPDEN, PEAKDEN, BFAC, SMED, MINGRAPH = 1.2, 6.0, 2.0, 2.0, 5.0, 0.0005, 15

HPV = dict(name="hpv", cell=(63.4, 63.4, 83.8, 90.0, 90.0, 120.0), sg="P 61",
           asu="0 <= x < 1 and 0 <= y < 1 and 0 <= z < 1/6", inside=lambda g, n: 6 * g[:, 2] < n[2])
BLOBS = dict(name="blobs", cell=(20.0, 24.0, 28.0, 90.0, 100.0, 90.0), sg="P 1 21 1",
             asu="0 <= x < 1 and 0 <= y < 1/2 and 0 <= z < 1", inside=lambda g, n: 2 * g[:, 1] < n[1])

failures = []


def check(tag, ok):
    if not ok:
        failures.append(tag)
    return ok


def ops_of(sg):
    out = []
    for o in gemmi.SpaceGroup(sg).operations():
        out.append((np.array(o.rot) // o.DEN, np.array(o.tran) / o.DEN))
    return out


def xray_head(case):
    cell = case["cell"]
    s = ["xray", "  reset", "  a=%g b=%g c=%g alpha=%g beta=%g gamma=%g" % cell, "  symmetry=reset"]
    s += ["  symmetry=(%s)" % o.triplet() for o in gemmi.SpaceGroup(case["sg"]).operations()]
    s += ["  asymmetric=( %s )" % case["asu"]]
    return s


def skeleton_runs(name, make):
    """Map written, SKELeton with MINGraph=1 and with the defaults (node tables at level 10), skeleton map written."""
    s = make + ["  write map from=rho output=%s_rho.bin extend=unit automatic-scale=false formatted=false end" % name,
                "  set message=all end", " display =THIN %s" % name,
                "  skeleton from=rho mingraph=1 output=%s_thin.lis end" % name,
                " display =SYMS THIN $NUMNODES $THINNODES $PRUNENODES $BIGCHAIN", "  set message=normal end"]
    s += make[-1:]  # the density again: SKELeton replaced it
    s += ["  set message=all end", " display =PRUNE %s" % name,
          "  skeleton from=rho pdbfile=%s.pdb output=%s.lis end" % (name, name),
          " display =SYMS PRUNE $NUMNODES $THINNODES $PRUNENODES $BIGCHAIN", "  set message=normal end",
          " display =DONE %s" % name,
          "  write map from=rho output=%s_skel.bin extend=unit automatic-scale=false formatted=false end" % name]
    return s


def hpv_script(root):
    s = protein_build_script(root, "1hpv").splitlines() + ["do (b = %g) (all)" % HPV_B] + xray_head(HPV)
    for el in ["C", "N", "O", "S"]:
        c = gemmi.Element(el).it92.get_coefs()
        s.append("  scatter ( name %s* ) %s %.10g" % (el, " ".join("%.10g %.10g" % (c[j], c[j + 4]) for j in range(4)),
                                                   c[8]))
    s += ["  mapresolution=3", "  declare name=rho domain=real end"]
    return s + skeleton_runs("hpv", ["  predict mode=real to=rho atom=( not hydrogen ) end\n"
                                       "  do (rho = rho * %g) (all)" % HPV_SCALE]) + ["end"]


def blobs_script():
    """Thirty Gaussians (grid units of the 30 x 36 x 48 grid) up to 7.5 high, some elongated."""
    rng = np.random.default_rng(105)
    terms = []
    for _ in range(30):
        a, b, c = rng.uniform(0, 30), rng.uniform(-2, 20), rng.uniform(0, 48)
        h = rng.uniform(1.5, 7.5)
        wa, wb, wc = rng.uniform(1.0, 12.0, size=3)
        terms.append("%.3f*exp(-((a%+.2f)^2/%.2f+(b%+.2f)^2/%.2f+(c%+.2f)^2/%.2f))" % (h, -a, wa, -b, wb, -c, wc))
    # a few terms a statement: one expression may not grow too long
    expr = "  do (rho = 0) (all)" + "".join("\n  do (rho = rho + %s) (all)" % " + ".join(terms[i:i + 3])
                                            for i in range(0, len(terms), 3))
    s = xray_head(BLOBS) + ["  mapresolution=2", "  declare name=rho domain=real end"]
    return s + skeleton_runs("blobs", [expr]) + ["end"]


def read_map(path):
    """WRITe MAP records (EXTEnd=UNIT): the grid and the cell's values as [c, b, a]."""
    v = read_cell(path)
    return np.array(v.shape), v.transpose(2, 1, 0)


def node_table(block):
    """(number, a, b, c, value, removed) rows of the table after its header, by columns (I5,3I3,F5.2,L2)."""
    lines = block.split("\n")
    rows, k = [], None
    for i, l in enumerate(lines):
        if l.strip() == "NODE #, XPOS,YPOS,ZPOS, DENSITY, REMOVED":
            k = i
    if k is None:
        return None
    lead = len(lines[k]) - len(lines[k].lstrip())
    for l in lines[k + 1:]:
        l = l[lead:]
        if len(l) != 21 or l[19] != " " or l[20] not in "TF":
            break
        rows.append((int(l[0:5]), int(l[5:8]), int(l[8:11]), int(l[11:14]), float(l[14:19]), l[20] == "T"))
    return rows


def symbols(log, tag):
    m = re.search(r"^=?SYMS %s (\S+) (\S+) (\S+) (\S+)$" % tag, log, re.M)
    return [float(v) for v in m.groups()] if m else None


def f2o_of(cell):
    return np.array(gemmi.UnitCell(*cell).orth.mat.tolist())


def graph_of(n, nodes, ops):
    """Neighbour lists (offset order, with repeats) of the nodes over every symmetry image, and the graph."""
    owner = {}
    for k, p in enumerate(nodes):
        for rot, t in ops:
            q = tuple(int(v) for v in np.mod(rot @ p + np.rint(t * n).astype(int), n))
            owner.setdefault(q, k)
            check("two nodes share the image %s" % (q,), owner[q] == k)
    offsets = [(1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1)]
    nbrs, across = [], 0
    g = nx.Graph()
    g.add_nodes_from(range(len(nodes)))
    for k, p in enumerate(nodes):
        lst = []
        for o in offsets:
            q = tuple(int(v) for v in np.mod(p + np.array(o), n))
            if q in owner:
                lst.append(owner[q])
                g.add_edge(k, owner[q])
                across += not np.array_equal(nodes[owner[q]], np.array(q))
        nbrs.append(lst)
    return nbrs, g, across


def replay_thinning(g, nbrs, dens):
    """Thinning in node order with networkx path searches; also the kinds of removal."""
    h = g.copy()
    removed = np.zeros(len(nbrs), bool)
    ends_removed = 0
    for j in range(len(nbrs)):
        d = dens[j]
        if not d < MAXDEN:
            continue
        live = [m for m in nbrs[j] if not removed[m]]
        if len(live) < 2:
            rem = d <= EPDEN
            ends_removed += rem
        else:
            edges = list(h.edges(j))
            h.remove_node(j)
            start = live[1]
            rem = all(m == j or m == start or nx.has_path(h, start, m) for m in live)
            if not rem:
                h.add_node(j)
                h.add_edges_from(edges)
        if rem:
            removed[j] = True
            if h.has_node(j):
                h.remove_node(j)
    return removed, ends_removed


def skeleton_map(n, cell, ops, kept):
    """The maximum and the sum of the blobs of the kept nodes and their mates over the whole cell, as [c, b, a]."""
    uc = gemmi.UnitCell(*cell)
    k = max(10.0 / BFAC, 1e-10)
    r = np.sqrt(abs(np.log(SMED) / k))
    star = [uc.reciprocal().a, uc.reciprocal().b, uc.reciprocal().c]
    half = [max(1, min(int(n[i]) // 2, int(np.floor(n[i] * star[i] * r + 0.5)))) for i in range(3)]
    off = np.stack(np.meshgrid(*[np.arange(-h, h + 1) for h in half], indexing="ij"), -1).reshape(-1, 3)
    frac = off.astype(np.float32) / n.astype(np.float32)  # the fractions in single precision
    xyz = frac.astype(np.float64) @ f2o_of(cell).T
    blob = PEAKDEN * np.exp(-k * (xyz ** 2).sum(1))
    blob[np.all(off == 0, axis=1)] = PEAKDEN
    blob = blob.astype(np.float32).astype(np.float64)
    top = np.zeros(int(np.prod(n)))
    total = np.zeros(int(np.prod(n)))
    count = np.zeros(int(np.prod(n)), int)
    pts = (kept[:, None, :] + off[None, :, :]).reshape(-1, 3)
    vals = np.tile(blob, len(kept))
    for rot, t in ops:
        q = np.mod(pts @ rot.T + np.rint(t * n).astype(int), n)
        lin = q[:, 0] + n[0] * (q[:, 1] + n[1] * q[:, 2])
        np.maximum.at(top, lin, vals)
        np.add.at(total, lin, vals)
        np.add.at(count, lin, (vals > 0.05).astype(int))
    shape = (n[2], n[1], n[0])
    return top.reshape(shape), total.reshape(shape), count.reshape(shape)


def pdb_nodes(path, cell, n):
    o2f = np.linalg.inv(f2o_of(cell))
    out = {}
    for l in open(path):
        l = l.rstrip("\n")
        if not l.strip():
            continue
        ok = (l[0:6] == "ATOM  " and l[12:16] == "SKEL" and l[17:21] == "SKEL" and l[6:11] == l[22:27]
              and l[54:60] == "  1.00" and l[60:66] == "%6.2f" % PEAKDEN and
              all(l[i] == " " for i in (11, 16, 21, 27, 28, 29)) and not l[66:].strip())
        if not check("%s: bad record %r" % (path.name, l), ok):
            continue
        g = o2f @ np.array([float(l[30:38]), float(l[38:46]), float(l[46:54])]) * n
        out[int(l[6:11])] = tuple(int(v) for v in np.rint(g))
        check("%s: record off the grid %r" % (path.name, l), np.all(np.abs(g - np.rint(g)) < 0.01))
    return out


def report_lines(sizes_pruned, sizes_kept):
    want = []
    ones = sizes_pruned.count(1)
    if ones == 1:
        want.append("     1 isolated node was pruned.")
    elif ones > 1:
        want.append("%6d isolated nodes were pruned." % ones)
    for s in range(2, min(MINGRAPH - 1, 500) + 1):
        c = sizes_pruned.count(s)
        if c > 1:
            want.append("%6d chains with %3d nodes each were pruned." % (c, s))
        elif c == 1:
            want.append("     1 chain  with %3d nodes was pruned." % s)
    for s in range(MINGRAPH, 501):
        c = sizes_kept.count(s)
        if c > 1:
            want.append("%6d chains with %3d nodes each remain." % (c, s))
        elif c == 1:
            want.append("     1 chain  with %3d nodes remains." % s)
    want.append("A total of %5d nodes were removed during pruning." % sum(sizes_pruned))
    return want


def run_case(case, log, work, extra):
    name, cell = case["name"], case["cell"]
    ops = ops_of(case["sg"])
    n, rho = read_map(work / ("%s_rho.bin" % name))
    i0, i1, i2 = log.index("THIN %s\n" % name), log.index("PRUNE %s\n" % name), log.index("DONE %s\n" % name)
    block_thin, block_prune = log[i0:i1], log[i1:i2]
    t1, t2 = node_table(block_thin), node_table(block_prune)
    if not check("%s: no node table" % name, t1 and t2 and len(t1) == len(t2)):
        return
    nodes = np.array([[r[1], r[2], r[3]] for r in t1])
    check("%s: node numbers 1..N in order" % name, [r[0] for r in t1] == list(range(1, len(t1) + 1)))
    check("%s: the two runs found other nodes" % name, [r[1:4] for r in t1] == [r[1:4] for r in t2])

    # Nodes: the asymmetric-unit points above MINDen, in ascending density.
    grid = np.stack(np.meshgrid(*[np.arange(v) for v in n], indexing="ij"), -1).reshape(-1, 3)
    vals = rho[grid[:, 2], grid[:, 1], grid[:, 0]]
    want = grid[case["inside"](grid, n) & (vals > MINDEN)]
    check("%s: %d nodes, %d asymmetric-unit points above MINDen" % (name, len(nodes), len(want)),
          sorted(map(tuple, nodes)) == sorted(map(tuple, want)))
    dens = rho[nodes[:, 2], nodes[:, 1], nodes[:, 0]]
    ident = [tuple(p) for p in nodes]
    for i in range(len(dens) - 1):
        if abs(dens[i + 1] - dens[i]) < 1e-6:
            ok = ident[i] < ident[i + 1]
        else:
            ok = dens[i] < dens[i + 1]
        if not check("%s: node %d (%.6f) before node %d (%.6f)" % (name, i + 1, dens[i], i + 2, dens[i + 1]), ok):
            break

    nbrs, g, across = graph_of(n, nodes, ops)
    thin = np.array([r[5] for r in t1])
    removed, ends = replay_thinning(g, nbrs, dens)
    diff = np.flatnonzero(thin != removed)
    check("%s: thinning differs from the replay at %d nodes (first %s)" % (name, len(diff), diff[:5] + 1), len(diff) == 0)
    check("%s: a node at MAXDen or above thinned" % name, not np.any(thin & (dens >= MAXDEN)))
    kept1 = np.flatnonzero(~thin)
    gk = g.subgraph(kept1)
    split = [len(c) for c in nx.connected_components(g) if nx.number_connected_components(gk.subgraph(c)) > 1]
    check("%s: thinning split %d components" % (name, len(split)), not split)

    # Pruning: the components of the thinned graph shorter than MINGraph.
    comps = [sorted(c) for c in nx.connected_components(gk)]
    pruned = np.zeros(len(nodes), bool)
    for c in comps:
        if len(c) < MINGRAPH:
            pruned[c] = True
    final = np.array([r[5] for r in t2])
    check("%s: pruning removed other nodes" % name, np.array_equal(final, thin | pruned))
    kept = np.flatnonzero(~final)
    sizes_p = [len(c) for c in comps if len(c) < MINGRAPH]
    sizes_k = [len(c) for c in comps if len(c) >= MINGRAPH]
    big = max([len(c) for c in comps], default=0)
    nthin = int(thin.sum())
    lis = (work / ("%s.lis" % name)).read_text().splitlines()
    want_lines = ["%6d nodes were identified." % len(nodes), "%6d nodes were removed during thinning." % nthin,
                  "%6d nodes remain after thinning." % (len(nodes) - nthin)] + report_lines(sizes_p, sizes_k)
    want_lines.append("The largest chain has%6d nodes,%5.1f%% of the%6d remaining nodes"
                      % (big, np.float32(100.0) * np.float32(big) / np.float32(len(kept)), len(kept)))
    check("%s: listing %r, expected %r" % (name, lis[5:], want_lines), lis[5:] == want_lines)
    got = symbols(block_thin, "THIN")
    check("%s: symbols after thinning %s" % (name, got), got is not None and got[:2] == [len(nodes), len(nodes) - nthin])
    got = symbols(block_prune, "PRUNE")
    check("%s: $NUMNODES $THINNODES $PRUNENODES $BIGCHAIN %s" % (name, got),
          got == [len(nodes), len(nodes) - nthin, len(kept), big])

    # The skeleton map.
    _, skel = read_map(work / ("%s_skel.bin" % name))
    top, total, count = skeleton_map(n, cell, ops, nodes[kept])
    err = np.abs(skel - top).max()
    check("%s: skeleton map differs from the maximum of the blobs by %.3g" % (name, err), err < 1e-6)
    at = skel[nodes[kept, 2], nodes[kept, 1], nodes[kept, 0]]
    check("%s: skeleton map not PEAKden at a kept node" % name, np.all(at == np.float32(PEAKDEN)))
    two = (count >= 2) & (total - top > 0.1)
    check("%s: no point where two blobs overlap" % name, two.sum() > 100)
    check("%s: a sum of blobs where they overlap" % name, np.all(np.abs(skel[two] - top[two]) < 1e-6))
    t2_vals = np.array([r[4] for r in t2])
    check("%s: node table value is not the skeleton map" % name,
          np.all(np.abs(t2_vals[kept] - PEAKDEN) < 1e-9) and
          np.allclose(t2_vals, np.round(skel[nodes[:, 2], nodes[:, 1], nodes[:, 0]], 2), atol=0.0051))

    recs = pdb_nodes(work / ("%s.pdb" % name), cell, n)
    check("%s: PDB records are not the kept nodes" % name,
          recs == {int(k) + 1: tuple(int(v) for v in nodes[k]) for k in kept})
    print("%s: grid %s, %d nodes (%d at MAXDen or above, %d links through a mate), %d thinned (%d end points and isolated), %d pruned in %d chains, "
          "%d kept in %d chains, largest %d; %d points where blobs overlap"
          % (name, tuple(n), len(nodes), int((dens >= MAXDEN).sum()), across, nthin, ends, int(pruned.sum()), len(sizes_p), len(kept), len(sizes_k), big,
             two.sum()))
    if extra:
        extra(n, cell, ops, nodes[kept])


def ca_share(root):
    cas = []
    for l in (root / "data" / "proteins" / "1hpv.pdb").read_text().splitlines():
        if l.startswith("ATOM") and l[12:16] == " CA ":
            cas.append([float(l[30:38]), float(l[38:46]), float(l[46:54])])
    cas = np.array(cas)

    def measure(n, cell, ops, kept):
        o2f = np.linalg.inv(f2o_of(cell))
        f2o = f2o_of(cell)
        fn = np.concatenate([(kept / n) @ rot.T + t for rot, t in ops])
        fa = cas @ o2f.T
        d = fa[:, None, :] - fn[None, :, :]
        d -= np.rint(d)
        dist = np.sqrt(((d @ f2o.T) ** 2).sum(-1)).min(1)
        near = int((dist <= 1.5).sum())
        print("hpv: %d of %d CA atoms (%.1f%%) within 1.5 A of a kept node" % (near, len(cas), 100.0 * near / len(cas)))
        check("hpv: %d CA atoms within 1.5 A of a kept node, %s pinned" % (near, HPV_CA_NEAR),
              HPV_CA_NEAR is None or near == HPV_CA_NEAR)
    return measure


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    root, work = Path(a.root).resolve(), Path(a.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    for f in work.glob("*"):
        if f.suffix in (".pdb", ".lis", ".bin"):
            f.unlink()
    script = hpv_script(root) + ["set echo=off end"] + blobs_script() + ["stop"]
    (work / "skeleton.inp").write_text("\n".join(script) + "\n")
    run = subprocess.run([str(Path(a.zeb).resolve())], stdin=open(work / "skeleton.inp"), capture_output=True,
                         text=True, cwd=str(work), timeout=600)
    log = run.stdout
    (work / "skeleton.log").write_text(log)
    if run.returncode != 0 or "-ERR" in log or "error encountered" in log:
        print(log[-3000:], run.stderr[-2000:])
        sys.exit("FAIL: zeb failed (%s)" % (work / "skeleton.log"))
    run_case(HPV, log, work, ca_share(root))
    run_case(BLOBS, log, work, None)
    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
