# Regenerate with Debian's python3 (it has gemmi):
#   /usr/bin/python3 tests/data/symops/gen_symops.py > tests/data/symops/symops.txt
# One line per operator of every space-group setting in gemmi's table:
#   setting <TAB> triplet <TAB> rotation (9 integers, row by row) <TAB> translation (3 integers)
# Rotation and translation are scaled by gemmi's denominator, written in the header.
import gemmi

print("# gemmi", gemmi.__version__, "denominator", gemmi.Op.DEN)
for sg in gemmi.spacegroup_table():
    name = sg.xhm() or sg.hall
    for op in sg.operations():
        rot = " ".join(str(v) for row in op.rot for v in row)
        tran = " ".join(str(v) for v in op.tran)
        print(f"{name}\t{op.triplet()}\t{rot}\t{tran}")
