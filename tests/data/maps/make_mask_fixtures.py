"""Writes the expected mask files of tests/scripts/maps/maskio_golden.inp (run
from this folder), laid out by hand from the two formats: a P1 cell of 3 A on
the 2 x 2 x 2 grid, outside at (0, 0, 0), the farthest key -888201 at the
three points next to it and the identity key -444002 at the other four, and
damaged copies of both that READ MASK must refuse whole: a word in place of
a header number, of a value or of a trailer number, and files that end
early."""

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
    return lines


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
    return lines


def text(lines):
    return "\n".join(lines) + "\n"


def replaced(lines, row, old, new):
    """lines with the first `old` of line `row` replaced by `new` (as wide)."""
    assert old in lines[row] and len(old) == len(new)
    return lines[:row] + [lines[row].replace(old, new, 1)] + lines[row + 1:]


if __name__ == "__main__":
    OWN, OMASK = own(), omask()
    GRID_ROW, SECTION1_ROW, TRAILER_ROW = 5, 11, 13
    files = {
        "mask222_expected.mask": OWN,
        "mask_small_expected.omask": OMASK,
        # the own layout: a word in place of NA, of the second value of
        # section 1 and of the trailer's SIGMA; an end right after the number
        # of section 1 (section 0 read)
        "damaged_header.mask": replaced(OWN, GRID_ROW, "       2", "     abc"),
        "damaged_value.mask": replaced(OWN, SECTION1_ROW, "-4.44002E+05", "         abc"),
        "damaged_trailer.mask": replaced(OWN, TRAILER_ROW, "0.1000E+01", "       abc"),
        "damaged_short.mask": OWN[:SECTION1_ROW],
        # the O mask: a word in place of NB, of the last index of the second
        # run, and an end after the first run
        "damaged_header.omask": replaced(OMASK, 3, "     2     2", "     2   abc"),
        "damaged_run.omask": replaced(OMASK, 7, "        12", "       abc"),
        "damaged_short.omask": OMASK[:7],
    }
    for name, lines in files.items():
        open(name, "w").write(text(lines))
