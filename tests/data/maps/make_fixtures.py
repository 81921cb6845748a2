"""Writes the map-file fixtures of tests/scripts/maps/ (run from this folder):
a P1 cell of 12 A on the 10 x 10 x 10 grid of MAPResolution=4 holding
a + 10 b + 100 c at point (a, b, c), its damaged variants (values a
single-precision map cannot hold and words that are no number among them),
and the files
WRITe MAP must write from it, laid out by hand from the published formats."""


def e12_5(v):
    """Fortran E12.5 of a value whose 5 significant digits are exact."""
    if v == 0:
        return "  0.00000E+00"[1:]
    m, e = abs(v), 0
    while m >= 1:
        m, e = m / 10, e + 1
    while m < 0.1:
        m, e = m * 10, e - 1
    s = "%.5f" % m
    return ("-" if v < 0 else " ") + s + "E%+03d" % e


TITLE = "\n       2 !NTITLE\n" + " REMARKS FILENAME=\"cell10.map\"".ljust(264) + "\n" + \
        " REMARKS a + 10 b + 100 c".ljust(264) + "\n"
GRID = "      10       0       9      10       0       9      10       0       9\n"
CELL = "".join(e12_5(x) for x in (12, 12, 12, 90, 90, 90)) + "\n"


def sections(box, value):
    amin, amax, bmin, bmax, cmin, cmax = box
    out = ""
    for k, c in enumerate(range(cmin, cmax + 1)):
        vals = [value(a, b, c) for b in range(bmin, bmax + 1) for a in range(amin, amax + 1)]
        out += "%8d\n" % k
        for i in range(0, len(vals), 6):
            out += "".join(e12_5(v) for v in vals[i:i + 6]) + "\n"
    return out


def point(a, b, c):
    return (a % 10) + 10 * (b % 10) + 100 * (c % 10)


TRAILER = "   -9999\n  0.0000E+00   0.1000E+01 \n"
body = "ZYX\n" + sections((0, 9, 0, 9, 0, 9), point)
files = {
    "cell10.map": TITLE + GRID + CELL + body + TRAILER,
    "bad_mode.map": TITLE + GRID + CELL + body.replace("ZYX", "XYZ", 1) + TRAILER,
    "title_only.map": TITLE,
    # cut in its last section: still 12 characters a value, the end comes in
    # the body; the repaired copy is cell10.map
    "truncated.map": TITLE + GRID + CELL + "\n".join(body.split("\n")[:-11]) + "\n",
    "amax.map": TITLE + "      10       5       4      10       0       9      10       0       9\n" + CELL + body,
    "huge.map": TITLE + "      10       0  999999      10       0  999999      10       0  999999\n" + CELL + body,
    # a value beyond single precision at (3, 0, 0), and a trailer whose SIGMA
    # takes the values from 341 on beyond it
    "single.map": TITLE + GRID + CELL + body.replace(e12_5(3), " 0.10000E+40", 1) + TRAILER,
    "trailer.map": TITLE + GRID + CELL + body + TRAILER.replace("0.1000E+01", "0.1000E+37"),
    # a word in place of the value at (5, 0, 0), and in place of NA
    "word.map": TITLE + GRID + CELL + body.replace(e12_5(5), "         abc", 1) + TRAILER,
    "header_word.map": TITLE + GRID.replace("      10", "     abc", 1) + CELL + body + TRAILER,
}
for name, text in files.items():
    open(name, "w").write(text)

# What WRITe MAP writes from cell10.map in e/A^3.  The title: the file's own
# two lines with the new name, the date line (masked by the check) and the
# version line.
def title(name):
    return "\n       4 !NTITLE\n" + "".join(
        l.ljust(264) + "\n" for l in (" REMARKS FILENAME=\"%s\"" % name, " REMARKS a + 10 b + 100 c",
                                      " REMARKS DATE:<DATE>", " REMARKS VERSION:1.3U"))


box = (0, 1, 0, 1, 0, 1)
open("box222_expected.map", "w").write(
    title("box222.map") + "      10       0       1      10       0       1      10       0       1\n" + CELL +
    "ZYX\n" + sections(box, point) + TRAILER)


def ezd(origin, extent, values):
    head = "EZD_MAP\nCELL " + "".join("%10.5f" % x for x in (12, 12, 12, 90, 90, 90)) + "\n"
    head += "ORIGIN " + "".join("%6d" % v for v in origin) + "\n"
    head += "EXTENT " + "".join("%6d" % v for v in extent) + "\nGRID " + "%6d%6d%6d" % (10, 10, 10) + "\n"
    head += "SCALE " + "%10.5f" % 1.0 + "\nMAP\n"
    lines = ""
    for i in range(0, len(values), 7):
        group = "".join("%12.5f" % v for v in values[i:i + 7]).ljust(84)
        while "  " in group:
            group = group.replace("  ", " ")
        lines += group + "\n"
    return head + lines + "END\n"


v8 = [point(a, b, c) for c in (-1, 0) for b in (-1, 0) for a in (-1, 0)]
open("ezd8_expected.ezd", "w").write(ezd((-1, -1, -1), (2, 2, 2), v8))
v7 = [point(a, 0, 0) for a in range(-3, 4)]
open("ezd7_expected.ezd", "w").write(ezd((-3, 0, 0), (7, 1, 1), v7))
