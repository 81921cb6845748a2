"""SEARch DIREct against gemmi and numpy, in one zeb process: the coiled
coil's data in P1 (FOBS from the model turned by (20 30 20)), a scan of 27
rotations with METHod=DIREct and TARGet=( F2F2(FOBS,FCALC) ); every value
(all 27 come back as cluster heads with EPSIlon=0, in $symbols at full
precision) equals 1 - F2F2 computed by numpy from gemmi's direct structure
factors of the model turned by that rotation (IT92, the factors the script
gives zeb), to 1e-6; the values of the rotation-function file in grid order
and its mean, sigma, maximum and minimum (the maximum from -1, the minimum
from +1) equal numpy's."""
import argparse
import math
import os
import re
import subprocess
import sys
from pathlib import Path

try:
    import gemmi
    import numpy as np
except ImportError:
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

DEG = 0.017453292519943334
ap = argparse.ArgumentParser()
ap.add_argument("--zeb", required=True)
ap.add_argument("--root", required=True)
ap.add_argument("--work", required=True)
args = ap.parse_args()
args.zeb = os.path.abspath(args.zeb)
work = Path(args.work)
work.mkdir(parents=True, exist_ok=True)
root = Path(args.root)
failures = []


def euler(t1, t2, t3):
    s1, c1, s2, c2, s3, c3 = (f(t * DEG) for t in (t1, t2, t3) for f in (math.sin, math.cos))
    return np.array([[c1 * c3 - s1 * c2 * s3, s1 * c3 + c1 * c2 * s3, s2 * s3],
                     [-c1 * s3 - s1 * c2 * c3, c1 * c2 * c3 - s1 * s3, s2 * c3],
                     [s1 * s2, -c1 * s2, c2]])


CELL = (45.0, 40.0, 38.0)
grid = [(t1, t2, t3) for t2 in (10, 30, 50) for t3 in (0, 20, 40) for t1 in (0, 20, 40)]
nr = len(grid)
shows = "\n".join("display V%d $o_rfvalue_%d[F22.16]" % (k, k) for k in range(1, nr + 1))
script = f"""set echo=off end
topology @{root}/data/forcefield/amber99sb-ildn.top end
parameter @{root}/data/forcefield/amber99sb-ildn.par end
segment chain @{root}/data/forcefield/amber99sb-ildn-chain.inp coordinates @{root}/data/proteins/3al1.pdb end end
coordinates @{root}/data/proteins/3al1.pdb
write coordinates output=model.pdb selection=( not hydrogen ) end
coordinate copy end
coordinate rotate euler=( 20 30 20 ) center=( 0 0 0 ) end
xray
  a={CELL[0]} b={CELL[1]} c={CELL[2]} alpha=90 beta=90 gamma=90
  method=direct
  scatter ( name C* ) 2.31 20.8439 1.02 10.2075 1.5886 0.5687 0.865 51.6512 0.2156
  scatter ( name N* ) 12.2126 0.0057 3.1322 9.8933 2.0125 28.9975 1.1663 0.5826 -11.529
  scatter ( name O* ) 3.0485 13.2771 2.2868 5.7011 1.5463 0.3239 0.867 32.9089 0.2508
  scatter ( name S* ) 6.9053 1.4679 5.2034 22.2151 1.4379 0.2536 1.5863 56.172 0.8669
  associate=fcalc ( not hydrogen )
  declare name=fobs domain=reciprocal type=real end
  declare name=fcalc domain=reciprocal type=complex end
  declare name=fmodel domain=reciprocal type=complex end
  declare name=m domain=reciprocal type=real end
  generate 10 4
  predict mode=reciprocal to=fmodel atom=( not hydrogen ) end
  do (fobs = amplitude(fmodel)) (all)
  do (m = mult) (all)
  target=( f2f2(fobs, fcalc) )
  monitor=()
end
coordinate swap end
xray
  search direct t1min=0 t1max=40 t2min=10 t2max=50 t3min=0 t3max=40 delta=20
    epsilon=0 symbol=o output=scan.rf end
  write reflection output=data.star
    star label="h" object=h end  star label="k" object=k end  star label="l" object=l end
    star label="fobs" object=fobs value=real end  star label="m" object=m value=real end
  end
end
display NLIST $o_nlist
{shows}
stop
"""
r = subprocess.run([args.zeb], input=script, capture_output=True, text=True, cwd=work)
log = r.stdout
(work / "zeb.log").write_text(log)
if r.returncode != 0 or "-ERR" in log:
    sys.exit("zeb failed (status %d), log in %s" % (r.returncode, work / "zeb.log"))

text = (work / "data.star").read_text().split()
at = text.index("loop_") + 1
labels = []
while not re.match(r"^-?\d", text[at]):
    labels.append(text[at])
    at += 1
vals = np.array(text[at:], float).reshape(-1, len(labels))
col = {name.lstrip("_").split(".")[-1]: vals[:, i] for i, name in enumerate(labels)}
hkl = np.stack([col["h"], col["k"], col["l"]], axis=1).astype(int)
fobs, mult = col["fobs"], col["m"]

st = gemmi.read_structure(str(work / "model.pdb"))
st.setup_entities()
model = st[0]
xyz0 = np.array([[a.pos.x, a.pos.y, a.pos.z] for ch in model for res in ch for a in res])
calc = gemmi.StructureFactorCalculatorX(gemmi.UnitCell(*CELL, 90, 90, 90))


def value(rot):
    k = 0
    for ch in model:
        for res in ch:
            for a in res:
                p = rot @ xyz0[k]
                a.pos = gemmi.Position(*p)
                k += 1
    fc = np.array([calc.calculate_sf_from_model(model, [int(h), int(kk), int(l)]) for h, kk, l in hkl])
    x, y = fobs**2, np.abs(fc) ** 2
    w = mult
    sw = w.sum()
    cxx = (w * x * x).sum() - (w * x).sum() ** 2 / sw
    cyy = (w * y * y).sum() - (w * y).sum() ** 2 / sw
    cxy = (w * x * y).sum() - (w * x).sum() * (w * y).sum() / sw
    target = 1.0 - cxy / math.sqrt(cxx * cyy)
    return 1.0 - target


want = np.array([value(euler(*t)) for t in grid])
got = np.array([float(v) for v in re.findall(r"^V\d+\s+(\S+)", log, re.M)])
if re.search(r"^NLIST (\d+)", log, re.M).group(1) != str(nr) or got.size != nr:
    failures.append("%d cluster heads, want %d" % (got.size, nr))
elif np.abs(np.sort(got)[::-1] - np.sort(want)[::-1]).max() > 1e-6:
    failures.append("values %r, numpy %r" % (np.sort(got), np.sort(want)))

rf = (work / "scan.rf").read_text()
head = dict(re.findall(r"(\w+)=\s*([-\d.]+);", rf))
filed = np.array(re.findall(r"-?\d+\.\d{4}", rf[rf.index("rf={"):]), float)
if filed.size != nr or np.abs(filed - want).max() > 6e-5:
    failures.append("file values %r, numpy %r" % (filed, want))
mean = want.mean()
sigma = math.sqrt(max(0.0, (want**2).mean() - mean**2))
for name, v in (("rave", mean), ("rsigma", sigma), ("rmax", max(-1.0, want.max())), ("rmin", min(1.0, want.min()))):
    if abs(float(head[name]) - v) > 6e-5:
        failures.append("%s %s, numpy %.6f" % (name, head[name], v))
print("largest value difference %.2e over %d rotations" % (np.abs(np.sort(got) - np.sort(want)).max(), nr))
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
