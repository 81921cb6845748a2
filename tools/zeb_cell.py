"""The rule zeb applies to a unit cell (the cell keywords of XRAY and the cells of map and
mask files): edges positive finite lengths, angles between 0 and 180 degrees, and a cell of
positive, finite volume.  The conversion tools apply it before they write anything, so that
zeb does not refuse what they wrote.  Python standard library."""

import math

NAMES = ("A", "B", "C", "ALPHa", "BETA", "GAMMa")


def cell_fault(cell):
    """What is wrong with the six constants (a, b, c in A, alpha, beta, gamma in degrees), or ""."""
    cell = [float(v) for v in cell]
    for k, v in enumerate(cell[:3]):
        if not (math.isfinite(v) and v > 0.0):
            return "the unit cell edge %s=%g is not a positive finite length" % (NAMES[k], v)
    for k, v in enumerate(cell[3:6], 3):
        if not (math.isfinite(v) and 0.0 < v < 180.0):
            return "the unit cell angle %s=%g is not between 0 and 180 degrees" % (NAMES[k], v)
    ca, cb, cg = (math.cos(math.radians(v)) for v in cell[3:6])
    # The term under the root of the volume: positive exactly when each angle is below the sum
    # of the other two and the three sum to less than 360.
    if not ((2.0 * cg * ca - cb) * cb + (1.0 - cg * cg - ca * ca) > 0.0):
        return "the unit cell has no volume: ALPHa=%g, BETA=%g and GAMMa=%g close no parallelepiped" % tuple(cell[3:6])
    volume = cell[0] * cell[1] * cell[2] * math.sqrt(1.0 - ca * ca - cb * cb - cg * cg + 2.0 * ca * cb * cg)
    if not math.isfinite(volume):
        return "the unit cell volume overflows: check A, B and C"
    if not volume > 0.0:
        return "the unit cell has no volume in double precision: check A, B and C"
    return ""
