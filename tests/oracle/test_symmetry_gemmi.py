#!/usr/bin/env python3
"""Space-group operators as SYMMetry= words store them, against gemmi.

Every setting of gemmi's space-group table (tests/data/symops/symops.txt)
is read operator by operator and checked in-process by the geometry unit-test
binary (SymmetryOracle.Dump), which writes for each setting the listing of
its operators, the product table and the inverses.  With Debian's
python3-gemmi:
  - the listing parsed back with gemmi.Op equals the setting's operators as a
    set, translations modulo 1 (24ths);
  - PROD(i, j) is the operator equal to (op_i * op_j).wrap(), op_i applied
    after op_j;
  - INV(i) is the operator equal to op_i.inverse().wrap().
"""
import argparse
import os
import subprocess
import sys
from pathlib import Path

try:
    import gemmi
except ImportError:  # the Debian interpreter carries gemmi
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise


def key(op):
    """An operator as comparable integers, translation in 0..DEN-1."""
    w = op.wrap()
    return tuple(v for row in w.rot for v in row) + tuple(w.tran)


def read_dump(path):
    groups, cur = [], None
    for line in Path(path).read_text().splitlines():
        w = line.split()
        if w[0] == "GROUP":
            cur = dict(n=int(w[1]), name=line.split(None, 2)[2], ops=[], prod=[], inv=[])
            groups.append(cur)
        elif w[0] == "OP":
            cur["ops"].append(w[1])
        elif w[0] == "PROD":
            cur["prod"].append([int(x) for x in w[2:]])
        elif w[0] == "INV":
            cur["inv"] = [int(x) for x in w[1:]]
    return groups


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    unit = Path(a.zeb).resolve().parent.parent / "tests" / "zeb_unit_geometry"
    if not unit.exists():
        sys.exit("unit test binary not found: %s" % unit)
    dump = Path(a.work) / "symmetry.dat"
    env = dict(os.environ, ZEB_SYMM_DUMP=str(dump))
    run = subprocess.run([str(unit), "--gtest_filter=SymmetryOracle.Dump"], env=env, capture_output=True, text=True)
    if run.returncode != 0 or not dump.exists():
        print(run.stdout[-4000:], run.stderr[-4000:])
        sys.exit("the dump failed")
    table = {(sg.xhm() or sg.hall): sg for sg in gemmi.spacegroup_table()}
    groups = read_dump(dump)
    if len(groups) != len(table):
        sys.exit("%d settings dumped, gemmi's table has %d" % (len(groups), len(table)))
    products = 0
    for g in groups:
        name = g["name"]
        if name not in table:
            sys.exit("setting %r is not in gemmi's table" % name)
        want = {key(op) for op in table[name].operations()}
        ops = [gemmi.Op(t.strip("()").lower()) for t in g["ops"]]
        keys = [key(op) for op in ops]
        if len(ops) != g["n"] or set(keys) != want or len(set(keys)) != len(keys):
            sys.exit("%s: the listing %s is not gemmi's set of %d operators" % (name, g["ops"], len(want)))
        index = {k: i + 1 for i, k in enumerate(keys)}
        for i, a_op in enumerate(ops):
            row = g["prod"][i]
            for j, b_op in enumerate(ops):
                k = index[key(a_op * b_op)]
                if row[j] != k:
                    sys.exit("%s: PROD(%d, %d) = %d, gemmi's %s * %s is operator %d"
                             % (name, i + 1, j + 1, row[j], a_op.triplet(), b_op.triplet(), k))
            products += len(ops)
            k = index[key(a_op.inverse())]
            if g["inv"][i] != k:
                sys.exit("%s: INV(%d) = %d, gemmi's inverse of %s is operator %d"
                         % (name, i + 1, g["inv"][i], a_op.triplet(), k))
    print("%d settings: listings, %d products and the inverses agree with gemmi %s"
          % (len(groups), products, gemmi.__version__))


if __name__ == "__main__":
    main()
