"""Writes the expected mask files of tests/scripts/maps/maskio_golden.inp (run
from this folder), laid out by hand from the two formats: a P1 cell of 3 A on
the 2 x 2 x 2 grid, outside at (0, 0, 0), the farthest key -888201 at the
three points next to it and the identity key -444002 at the other four."""

GRID = [2, 0, 1, 2, 0, 1, 2, 0, 1]
VALUES = {(0, 0, 0): 1.0, (1, 0, 0): -888201.0, (0, 1, 0): -888201.0, (0, 0, 1): -888201.0}


def value(a, b, c):
    return VALUES.get((a, b, c), -444002.0)


def own():
    title = ["", "%8d !NTITLE" % 3] + [t.ljust(264) for t in (
        ' REMARKS FILENAME="golden.mask"',
        " REMARKS DATE:DD-Mon-YYYY  HH:MM:SS       created by user: unknown",
        " REMARKS VERSION:1.3U")]
    lines = title + ["".join("%8d" % g for g in GRID), " 0.30000E+01" * 3 + " 0.90000E+02" * 3, "ZYX"]
    for c in (0, 1):
        vals = [value(a, b, c) for b in (0, 1) for a in (0, 1)]
        lines.append("%8d" % c)
        for i in range(0, len(vals), 6):
            lines.append("".join("%12.5E" % v for v in vals[i:i + 6]))  # one digit before the point
    lines += ["%8d" % -9999, "  0.0000E+00   0.1000E+01 "]
    return "\n".join(lines) + "\n"


def omask():
    # the box x -1..1, y 0..1, z 0..1 of the whole cell: inside where the
    # cell point is; linear index 1 + (x + 1) + 3 (y + 2 z)
    inside = [value(x % 2, y, z) <= 0 for z in (0, 1) for y in (0, 1) for x in (-1, 0, 1)]
    runs, start = [], None
    for i, v in enumerate(inside + [False], 1):
        if v and start is None:
            start = i
        elif not v and start is not None:
            runs.append((start, i - 1))
            start = None
    lines = [".MASK_INPUT", "ORIGIN %6d%6d%6d" % (-1, 0, 0), "EXTENT %6d%6d%6d" % (3, 2, 2),
             "GRID %6d%6d%6d" % (2, 2, 2), "CELL" + "%10.5f" % 3 * 3 + "%10.5f" % 90 * 3, "COMPRESSED"]
    lines += ["%10d%10d" % r for r in runs] + ["END"]
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    open("mask222_expected.mask", "w").write(own())
    open("mask_small_expected.omask", "w").write(omask())
