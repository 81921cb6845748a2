"""The residue templates of a converted topology (data/forcefield/amber99sb-ildn.top) and the
bond and angle values of its parameter file, as the tools need them (Python standard library
only)."""


def read_topology(path):
    """Atoms (with their types) and bonds of the RESIdue templates, and the atoms and bonds
    the patches add, modify or delete (PRESidue; the reference prefix of their atom names
    dropped)."""
    res, pres = {}, {}
    cur = None
    with open(path) as f:
        for line in f:
            w = line.split("!", 1)[0].split()
            if not w:
                continue
            if w[0] in ("RESIdue", "PRESidue"):
                cur = {"atoms": [], "types": {}, "bonds": [], "del": []}
                (res if w[0] == "RESIdue" else pres)[w[1]] = cur
            elif w[0] == "END" and cur is not None:
                cur = None
            elif cur is not None:
                if w[0] == "ATOM":
                    cur["atoms"].append(w[1])
                    cur["types"][w[1]] = _type(w)
                elif w[0] in ("ADD", "MODIfy") and w[1] == "ATOM":
                    if w[0] == "ADD":
                        cur["atoms"].append(w[2][1:])
                    cur["types"][w[2][1:]] = _type(w)
                elif w[0] == "DELEte" and w[1] == "ATOM":
                    cur["del"].append(w[2][1:])
                elif w[0] == "BOND":
                    cur["bonds"].append((w[1], w[2]))
                elif w[0] == "ADD" and w[1] == "BOND":
                    cur["bonds"].append((w[2][1:], w[3][1:]))
    return res, pres


def _type(words):
    for x in words:
        if x.startswith("TYPE="):
            return x[5:]
    return None


def template(res, pres, name, first, last):
    """Atom names, bonds and atom types a residue has in the built structure, the terminal
    patches (Nxxx, Cxxx) applied when it is the first or last residue of its chain."""
    t = res[name]
    atoms, bonds, types = list(t["atoms"]), list(t["bonds"]), dict(t["types"])
    for flag, patch in ((first, "N" + name), (last, "C" + name)):
        if flag and patch in pres:
            p = pres[patch]
            atoms = [a for a in atoms if a not in p["del"]] + [a for a in p["atoms"] if a not in atoms]
            bonds = [b for b in bonds if not any(x in p["del"] for x in b)] + p["bonds"]
            types.update(p["types"])
    return atoms, bonds, {a: types.get(a) for a in atoms}


def read_parameters(path):
    """Equilibrium bond lengths and angles by atom types: {(t1, t2): b0}, {(t1, t2, t3): theta0}
    (both orders)."""
    bonds, angles = {}, {}
    with open(path) as f:
        for line in f:
            w = line.split("!", 1)[0].split()
            if len(w) >= 5 and w[0] == "BOND":
                bonds[(w[1], w[2])] = bonds[(w[2], w[1])] = float(w[4])
            elif len(w) >= 6 and w[0] == "ANGLe":
                angles[(w[1], w[2], w[3])] = angles[(w[3], w[2], w[1])] = float(w[5])
    return bonds, angles
