"""Reads a tagged structure file into plain lists (shared by the .check scripts here)."""


def loops(path):
    """{'atom': [row, ...], 'bond': ..., 'exclusion.inb': ..., 'exclusion.iblo': ..., 'group': ...}"""
    text = open(path).read().splitlines()
    out = {}
    i = 0
    while i < len(text):
        if text[i].strip() != "loop_":
            i += 1
            continue
        i += 1
        tags = []
        while i < len(text) and text[i].startswith("_"):
            tags.append(text[i].strip())
            i += 1
        name = tags[0][len("_zeb_mtf_"):]
        if name.startswith("explicit_nonbonded_exclusion"):
            name = "exclusion." + name.split(".")[1]
        else:
            name = name.split(".")[0].replace("_linked_list", "")
        rows = []
        while i < len(text):
            row = text[i].split()
            i += 1
            if not row:
                continue
            if row[0] == "-1":
                break
            rows.append(row)
        out[name] = rows
    return out


def atoms(path):
    """[(segid, resid, resname, name)] in atom order, quotes removed."""
    return [tuple(f.strip("'") for f in r[1:5]) for r in loops(path)["atom"]]


def terms(path, kind):
    return [tuple(int(x) for x in r) for r in loops(path)[kind]]
