#!/usr/bin/env python3
"""Reflection expressions against Python's own parser.

10,000 random well-formed expressions (the binary operators + - * / ^,
leading signs, implicit products, parentheses, functions of fixed and of
any arity, constants, comparisons, chained comparisons, AND, OR and NOT)
are compiled by zeb into a target slot, all in one process (the xray unit
binary's ExpressionOracle.Dump).  Each must give, command by command, the
post-order walk of ast.parse of the same text: ^ written as **, an implicit
product written with *, = and # as == and !=, AND, OR and NOT in Python's
spelling.  Two rules of the language are applied to Python's tree, as the
language states them:
  - a leading sign belongs to the whole first term of its sum (-A*B is
    -(A*B)), where Python binds it to the first factor; a sign that stands
    at the start of the term chain (same column) is moved up to the chain;
  - A < B < C is A B < RECALL C < AND: the middle operand recalled.
Every command's word, operand count and result level, the constants and
each expression's depth must agree.
"""
import argparse
import ast
import os
import random
import re
import subprocess
import sys
from pathlib import Path

COUNT = 10000
SEED = 29

REAL = ["FA", "FB", "FC", "FD"]
COMP = ["ZA", "ZB", "ZC"]
ZERO = {"H": "H", "K": "K", "L": "L", "S": "S", "D": "D", "MULT": "MULT", "TYPE": "TYPE", "EPSILON": "EPSI"}
NUMBERS = ["2", "3", "0.5", "10", "1.5E-2", "2E3", ".25", "7", "100", "4.75"]
DP, DC = "DP", "DC"
NUM = (DP, DC)
SAME = "same"
# script name, command word, operand types (a tuple: any of them), result
FUNCS = [
    ("SIN", "SIN", [(DP,)], DP), ("COS", "COS", [(DP,)], DP), ("ATAN", "ATAN", [(DP,)], DP),
    ("SIGN", "SIGN", [(DP,)], DP), ("HEAVY", "STEP", [(DP,)], DP), ("INT", "INTEGER", [(DP,)], DP),
    ("GAUSS", "GAUSSIAN", [(DP,)], DP), ("I1OVERI0", "I1OVERI0", [(DP,)], DP),
    ("EXP", "EXP", [NUM], SAME), ("LOG", "LOG", [NUM], SAME), ("SQRT", "SQRT", [NUM], SAME),
    ("CONJUGATE", "CONJUGATE", [NUM], SAME),
    ("ABS", "ABS", [NUM], DP), ("AMPLITUDE", "AMPLITUDE", [NUM], DP), ("PHASE", "PHASE", [NUM], DP),
    ("REAL", "REAL", [NUM], DP), ("IMAG", "IMAG", [NUM], DP),
    ("MOD", "MOD", [(DP,), (DP,)], DP), ("COMPLEX", "COMPLEX", [(DP,), (DP,)], DC),
    ("COMBINE", "COMBINE", [(DP,), (DP,)], DC),
    ("RESI", "RESI", [(DP,), (DC,), (DP,)], DP), ("DRESI", "DRESI", [(DP,), (DC,), (DP,)], DC),
    ("VECTOR", "VECTOR", [(DC,), (DC,), (DP,)], DP),
    ("GET_FOM", "GET_FOM", [(DP,)] * 4, DC), ("GET_NORM", "GET_NORM", [(DP,)] * 4, DP),
    ("MLF", "MLF", [(DP,), (DP,), (DC,), (DP,), (DP,)], DP), ("DMLI", "DMLI", [(DP,), (DP,), (DC,), (DP,), (DP,)], DC),
]
VARIADIC = ["MIN", "MAX"]
COMMAND = {f[0]: f[1] for f in FUNCS}
COMMAND.update({v: v for v in VARIADIC})
LIMIT = 96  # parser entries a primary may need (the compiler has 100)


class Gen:
    """Random expressions as pairs (zeb text, Python text)."""

    def __init__(self, rng):
        self.r = rng
        self.left = 0  # leaves still to spend on the expression being made

    def expression(self, logical):
        self.left = self.r.randint(1, 60)
        return self.logical(8, 0) if logical else self.sum(self.r.choice(NUM), 8, 0)

    def leaf(self, want):
        r = self.r
        self.left -= 1
        if want == DC:
            return ("I", "I") if r.random() < 0.15 else (r.choice(COMP),) * 2
        x = r.random()
        if x < 0.35:
            n = r.choice(NUMBERS)
            return n, n
        if x < 0.75:
            return (r.choice(REAL),) * 2
        if x < 0.95:
            return (r.choice(list(ZERO)),) * 2
        return "INFINITY", "INFINITY"

    def call(self, want, cost, depth):
        r = self.r
        if r.random() < 0.12 and want == DP:
            n = r.randint(1, 4)
            args = [self.sum(DP, cost + 7, depth + 1) for _ in range(n)]
            name = r.choice(VARIADIC)
        else:
            options = [f for f in FUNCS if f[3] == want or (f[3] == SAME and want in f[2][0])]
            name, _, types, result = r.choice(options)
            args = [self.sum(want if result == SAME else r.choice(t), cost + 7, depth + 1) for t in types]
        sep = r.choice([",", ", ", " , "])
        return (name + r.choice(["", " "]) + "(" + sep.join(a[0] for a in args) + ")",
                name + "(" + ", ".join(a[1] for a in args) + ")")

    def primary(self, want, cost, depth):
        r = self.r
        if self.left <= 0 or depth >= 4 or cost + 7 > LIMIT or r.random() < 0.5:
            return self.leaf(want)
        if r.random() < 0.4:
            z, p = self.sum(want, cost + 7, depth + 1)
            return "(" + z + ")", "(" + p + ")"
        return self.call(want, cost, depth)

    def power(self, want, cost, depth):
        r = self.r
        if r.random() < 0.15 and cost + 1 <= LIMIT:
            lt, rt = (DP, DP) if want == DP else r.choice([(DC, DP), (DP, DC), (DC, DC)])
            a = self.primary(lt, cost, depth)
            b = self.power(rt, cost + 1, depth)
            return a[0] + "^" + b[0], a[1] + "**" + b[1]
        return self.primary(want, cost, depth)

    def operand_types(self, want, n):
        if want == DP:
            return [DP] * n
        t = [self.r.choice(NUM) for _ in range(n)]
        t[self.r.randrange(n)] = DC
        return t

    def term(self, want, cost, depth):
        r = self.r
        n = r.choice([1, 1, 1, 2, 2, 3]) if self.left > 0 else 1
        z, p = "", ""
        for k, t in enumerate(self.operand_types(want, n)):
            fz, fp = self.power(t, cost, depth)
            if k == 0:
                z, p = fz, fp
                continue
            op = r.choice(["*", "/", "implicit", "implicit"])
            if op == "implicit" and re.match(r"[A-Z0-9_.]*", fz).group(0) == "I":
                op = "*"  # the constant I is no implicit factor: 2 I is not a product
            if op == "implicit":
                z, p = z + " " + fz, p + "*" + fp
            else:
                sp = r.choice(["", " "])
                z, p = z + sp + op + sp + fz, p + op + fp
        return z, p

    def sum(self, want, cost, depth):
        r = self.r
        sign = r.choices(["", "-", "+"], [0.75, 0.2, 0.05])[0]
        n = r.choice([1, 1, 2, 2, 3]) if self.left > 0 else 1
        z, p = sign, sign
        for k, t in enumerate(self.operand_types(want, n)):
            tz, tp = self.term(t, cost, depth)
            if k == 0:
                z, p = z + tz, p + tp
            else:
                op = r.choice(["+", "-"])
                sp = r.choice(["", " "])
                z, p = z + sp + op + sp + tz, p + op + tp
        return z, p

    def relation(self, cost, depth):
        r = self.r
        x = r.random()
        if x < 0.15 and cost + 5 <= LIMIT:
            z, p = self.relation(cost + 5, depth)
            return "NOT " + z, "not " + p
        if x < 0.25:
            w = r.choice(["CENTRIC", "ACENTRIC", "TRUE", "ALL", "FALSE", "NONE"])
            return w, w
        if x < 0.32 and depth < 3 and cost + 7 <= LIMIT:
            z, p = self.logical(cost + 7, depth + 1)
            return "(" + z + ")", "(" + p + ")"
        if r.random() < 0.3:  # = and # take complex values too
            a, b = self.sum(r.choice(NUM), cost, depth), self.sum(r.choice(NUM), cost, depth)
            op = r.choice(["=", "#"])
            return a[0] + " " + op + " " + b[0], a[1] + {"=": " == ", "#": " != "}[op] + b[1]
        ops = [("<", "<"), (">", ">"), ("<=", "<="), (">=", ">="), ("< =", "<="), ("=", "=="), ("#", "!=")]
        parts = [self.sum(DP, cost, depth) for _ in range(r.choice([2, 2, 3]))]
        z, p = parts[0]
        for q in parts[1:]:
            o = r.choice(ops)
            z, p = z + " " + o[0] + " " + q[0], p + " " + o[1] + " " + q[1]
        return z, p

    def logical(self, cost, depth):
        r = self.r
        ors = []
        for _ in range(r.choice([1, 1, 2, 3]) if self.left > 0 else 1):
            ands = [self.relation(cost, depth) for _ in range(r.choice([1, 1, 2, 3]) if self.left > 0 else 1)]
            ors.append((" AND ".join(a[0] for a in ands), " and ".join(a[1] for a in ands)))
        return " OR ".join(o[0] for o in ors), " or ".join(o[1] for o in ors)


def hoist(node):
    """A sign at the start of a term chain (the same column as the chain) applies to the whole chain."""
    for field, value in ast.iter_fields(node):
        if isinstance(value, ast.AST):
            setattr(node, field, hoist(value))
        elif isinstance(value, list):
            setattr(node, field, [hoist(v) if isinstance(v, ast.AST) else v for v in value])
    if isinstance(node, ast.BinOp) and isinstance(node.op, (ast.Mult, ast.Div)):
        left = node.left
        if isinstance(left, ast.UnaryOp) and isinstance(left.op, (ast.USub, ast.UAdd)) and \
                left.col_offset == node.col_offset:
            inner = ast.BinOp(left=left.operand, op=node.op, right=node.right)
            out = ast.UnaryOp(op=left.op, operand=inner)
            out.col_offset = node.col_offset
            return out
    return node


BINARY = {ast.Add: "+", ast.Sub: "-", ast.Mult: "*", ast.Div: "/", ast.Pow: "^"}
COMPARE = {ast.Lt: "<", ast.Gt: ">", ast.LtE: "<=", ast.GtE: ">=", ast.Eq: "=", ast.NotEq: "#"}


def postfix(text):
    """(word, nargs, level, constant) of each command, and the depth."""
    items = []
    level = [0, 0]  # current, highest

    def emit(word, nargs=0, pop=0, push=1, value=0j):
        level[0] += push - pop
        level[1] = max(level)
        items.append((word, nargs, level[0], value))

    def walk(n):
        if isinstance(n, ast.Expression):
            walk(n.body)
        elif isinstance(n, ast.BoolOp):
            word = "AND" if isinstance(n.op, ast.And) else "OR"
            walk(n.values[0])
            for v in n.values[1:]:
                walk(v)
                emit(word, pop=2)
        elif isinstance(n, ast.UnaryOp):
            walk(n.operand)
            if isinstance(n.op, ast.Not):
                emit("NOT", pop=1)
            elif isinstance(n.op, ast.USub):
                emit("CHS", pop=1)
        elif isinstance(n, ast.BinOp):
            walk(n.left)
            walk(n.right)
            emit(BINARY[type(n.op)], pop=2)
        elif isinstance(n, ast.Compare):
            walk(n.left)
            walk(n.comparators[0])
            emit(COMPARE[type(n.ops[0])], pop=2)
            if len(n.ops) == 2:
                emit("RECALL")
                walk(n.comparators[1])
                emit(COMPARE[type(n.ops[1])], pop=2)
                emit("AND", pop=2)
            assert len(n.ops) <= 2
        elif isinstance(n, ast.Call):
            for a in n.args:
                walk(a)
            emit(COMMAND[n.func.id], nargs=len(n.args), pop=len(n.args))
        elif isinstance(n, ast.Constant):
            emit("CONS", value=complex(n.value))
        elif isinstance(n, ast.Name):
            i = n.id
            if i == "INFINITY":
                emit("CONS", value=1e10 + 0j)
            elif i == "I":
                emit("CONS", value=1j)
            elif i in ("TRUE", "ALL"):
                emit("TRUE")
            elif i in ("FALSE", "NONE"):
                emit("FALSE")
            else:
                emit(ZERO.get(i, i))
        else:
            raise ValueError("unexpected node %s" % ast.dump(n))

    walk(hoist(ast.parse(text, mode="eval")))
    return items, level[1]


def wrap(text, width=180):
    """Lines of at most `width` characters, broken at blanks (words never span lines)."""
    lines, line = [], ""
    for w in text.split(" "):
        if line and len(line) + 1 + len(w) > width:
            lines.append(line)
            line = w
        else:
            line = (line + " " + w) if line else w
    lines.append(line)
    return lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    unit = Path(a.zeb).resolve().parent.parent / "tests" / "zeb_unit_xray"
    if not unit.exists():
        sys.exit("unit test binary not found: %s" % unit)
    work = Path(a.work)
    work.mkdir(parents=True, exist_ok=True)

    gen = Gen(random.Random(SEED))
    cases = []
    for k in range(COUNT):
        mode = "S" if k % 3 == 2 else "E"
        z, p = gen.expression(mode == "S")
        cases.append((mode, z, p, postfix(p)))
    stream = []
    for mode, z, _, _ in cases:
        stream += wrap(mode + " ( " + z + " )")
    inp, dump = work / "expressions.inp", work / "expressions.dat"
    inp.write_text("\n".join(stream) + "\n")
    env = dict(os.environ, ZEB_EXPR_INPUT=str(inp), ZEB_EXPR_DUMP=str(dump))
    run = subprocess.run([str(unit), "--gtest_filter=ExpressionOracle.Dump"], env=env, capture_output=True, text=True)
    if run.returncode != 0 or not dump.exists():
        print(run.stdout[-4000:], run.stderr[-4000:])
        sys.exit("the dump failed")

    got = []
    for line in dump.read_text().splitlines():
        w = line.split()
        if w[0] == "EXPR":
            got.append((int(w[1]), int(w[2]), []))
        else:
            got[-1][2].append((w[0], int(w[1]), int(w[2]), complex(float(w[3]), float(w[4]))))
    bad = []
    if len(got) != len(cases):
        bad.append("%d expressions compiled for %d written" % (len(got), len(cases)))
    items_checked = 0
    for (mode, z, p, (want, depth)), (count, gdepth, have) in zip(cases, got):
        problem = None
        if count != len(want):
            problem = "%d commands, %d expected" % (count, len(want))
        elif gdepth != depth:
            problem = "depth %d, %d expected" % (gdepth, depth)
        else:
            for k, (w, h) in enumerate(zip(want, have)):
                same = w[:3] == h[:3] and (w[0] != "CONS" or abs(w[3] - h[3]) <= 1e-14 * max(1.0, abs(w[3])))
                if not same:
                    problem = "command %d is %s, %s expected" % (k + 1, h, w)
                    break
            items_checked += len(want)
        if problem:
            bad.append("%s ( %s )\n    python: %s\n    %s" % (mode, z, p, problem))
    for b in bad[:10]:
        print(b)
    if bad:
        print("(%d of %d expressions differ; zeb's reports in %s.log)" % (len(bad), len(cases), dump))
        sys.exit(1)
    print("%d expressions, %d commands: zeb's postfix equals the walk of Python's parse" % (len(cases), items_checked))


if __name__ == "__main__":
    main()
