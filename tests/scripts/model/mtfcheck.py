"""Reads the tagged structure files the system writes and checks the structure's invariants."""
import shlex


def read(name):
    """Returns a dict: title lines and the eight loops as lists of rows."""
    with open(name) as f:
        lines = f.read().split("\n")
    k = lines.index("_zeb_mtf.title") + 1
    title = []
    while lines[k] != ";":
        title.append(lines[k])
        k += 1
    loops = []
    while True:
        try:
            k = lines.index("loop_", k) + 1
        except ValueError:
            break
        tags = []
        while lines[k].startswith("_"):
            tags.append(lines[k])
            k += 1
        rows = []
        while True:
            row = shlex.split(lines[k], posix=False)
            k += 1
            if int(row[0]) < 0:
                break
            rows.append(row)
        loops.append(rows)
    atoms, bonds, angles, dihedrals, impropers, inb, iblo, groups = loops
    ints = lambda rows: [[int(v) for v in r] for r in rows]
    return {
        "title": title,
        "atoms": [[r[0]] + [v[1:-1].rstrip() for v in r[1:6]] + [float(r[6]), float(r[7])] for r in atoms],
        "bonds": ints(bonds), "angles": ints(angles), "dihedrals": ints(dihedrals), "impropers": ints(impropers),
        "inb": [int(r[0]) for r in inb], "iblo": [int(r[0]) for r in iblo], "groups": [int(r[0]) for r in groups],
    }


def invariants(s):
    """The store's invariants: references within 1..NATOM, IBLO(NATOM) = NNB, groups increasing."""
    n = len(s["atoms"])
    errors = []
    for kind in ("bonds", "angles", "dihedrals", "impropers"):
        for row in s[kind]:
            if any(not 1 <= a <= n for a in row):
                errors.append("%s %s outside 1..%d" % (kind, row, n))
    if any(not 1 <= a <= n for a in s["inb"]):
        errors.append("exclusion outside 1..%d" % n)
    if len(s["iblo"]) != n:
        errors.append("%d IBLO entries for %d atoms" % (len(s["iblo"]), n))
    if any(b < a for a, b in zip([0] + s["iblo"], s["iblo"])):
        errors.append("IBLO decreases")
    if n and s["iblo"][-1] != len(s["inb"]):
        errors.append("IBLO(NATOM) %d != NNB %d" % (s["iblo"][-1], len(s["inb"])))
    g = s["groups"]
    if n and (not g or g[0] != 0 or any(b <= a for a, b in zip(g, g[1:])) or g[-1] >= n):
        errors.append("group bases %s" % g)
    if not n and g:
        errors.append("groups without atoms")
    return errors


def body(s):
    """Everything but the title."""
    return {k: v for k, v in s.items() if k != "title"}
