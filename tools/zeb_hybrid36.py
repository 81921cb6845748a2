"""Hybrid-36 numbers, as zeb writes and reads PDB residue numbers (4 columns) and atom serials
(5 columns): decimal while they fit, then base 36 led by an upper-case letter (A000, A0000),
then by a lower-case one (a000, a0000).  Python standard library."""

UPPER = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
LOWER = "0123456789abcdefghijklmnopqrstuvwxyz"


def limits(width):
    """The smallest and the largest number of a field of width 4 or 5."""
    return -(10 ** (width - 1) - 1), 10 ** width - 1 + 2 * 26 * 36 ** (width - 1)


def encode(width, number):
    """The field of width characters (4 or 5) of number; ValueError when it does not fit."""
    low, high = limits(width)
    if not low <= number <= high:
        raise ValueError("%d does not fit %d columns (%d to %d in hybrid-36)" % (number, width, low, high))
    if number < 10 ** width:
        return "%*d" % (width, number)
    span = 26 * 36 ** (width - 1)
    v = number - 10 ** width
    digits = UPPER if v < span else LOWER
    v = v % span + 10 * 36 ** (width - 1)
    text = ""
    for _ in range(width):
        text = digits[v % 36] + text
        v //= 36
    return text
