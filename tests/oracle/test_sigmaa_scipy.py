#!/usr/bin/env python3
"""SIGA and SIGACV on simulated normalised amplitudes, against the truth
and against scipy's minimisers of the same likelihood.

The unique set of P2(1)2(1)2(1) between 20 and 2 A (cctbx's build_set, with
its centric flags) is split into four equal-volume bins of about 2000
reflections; Ec follows the random-structure distributions (Rayleigh for
acentric, half-normal for centric reflections) and Eo is drawn from the
distribution of the observed amplitude given Ec and a known sigmaA per bin;
both are then normalised in each bin (<E^2> = 1, as NORM gives them: SIGA's
fixed point moves with the sample's <E^2>).  The true values stay at 0.5 and
above: below, the spread of any estimate from 2000 reflections nears 0.03.
zeb reads the file, runs SIGA, SIGACV and SIGACV[SIGMa=0.05] and writes the
results.  Checks, per bin:
  - all three within 0.03 of the truth;
  - SIGA meets its fixed-point condition, sigmaA = the weighted mean of
    m Eo Ec, to 1e-4;
  - SIGACV equals scipy's bounded one-dimensional minimisation of the minus
    log likelihood, and SIGACV[SIGMa] L-BFGS-B on the likelihood with the
    line restraint, to 2e-3;
  - the centric flags zeb derives agree with cctbx's;
  - mmtbx's sigmaa_estimation on the same data agrees with SIGACV to 0.05.
"""
import argparse
import os
import re
import subprocess
import sys
from pathlib import Path

try:
    import numpy as np
    from cctbx import crystal, miller
    from cctbx.array_family import flex
    from mmtbx.scaling import sigmaa_estimation
    from scipy import optimize, special
except ImportError:  # the Debian interpreter carries cctbx
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

CELL = (40.0, 50.0, 60.0, 90.0, 90.0, 90.0)
LOW, HIGH, NBINS = 20.0, 2.0, 4
TRUTH = [0.5, 0.62, 0.74, 0.86]  # bin 1 is the highest resolution
SIGMA_LINE = 0.05
SEED = 20261227

SCRIPT = f"""set message=normal echo=off end
xray
  a=40 b=50 c=60
  symmetry=(x,y,z) symmetry=(-x+1/2,-y,z+1/2) symmetry=(-x,y+1/2,-z+1/2) symmetry=(x+1/2,-y+1/2,-z)
  reflection @sim.hkl end
  declare name=sa domain=reciprocal type=real end
  declare name=sc domain=reciprocal type=real end
  declare name=sr domain=reciprocal type=real end
  declare name=ty domain=reciprocal type=real end
  bins={NBINS} binresolution={LOW} {HIGH}
  do (sa = 10000*siga(eo, ec)) (all)
  display siga $status
  do (sc = 10000*sigacv(eo, ec)) (all)
  display sigacv $status
  do (sr = 10000*sigacv[sigma={SIGMA_LINE}](eo, ec)) (all)
  display sigacv_line $status
  do (ty = type) (all)
  write reflection sa sc sr ty output=out.hkl end
end
stop
"""


def simulate(rng, centric, truth):
    n = len(centric)
    ec = np.where(centric, np.abs(rng.standard_normal(n)),
                  np.abs(rng.standard_normal(n) + 1j * rng.standard_normal(n)) / np.sqrt(2))
    sd = np.sqrt(1 - truth ** 2)
    phase = rng.uniform(0, 2 * np.pi, n)
    ac = truth * ec * np.exp(1j * phase) + sd * (rng.standard_normal(n) + 1j * rng.standard_normal(n)) / np.sqrt(2)
    ce = truth * ec * np.sign(rng.standard_normal(n)) + sd * rng.standard_normal(n)
    return np.where(centric, np.abs(ce), np.abs(ac)), ec


def minus_log(s, eo, ec, centric):
    j = 1 - s * s
    z = 2 * s * eo * ec / j
    w = np.where(centric, 1.0, 2.0)
    t = 0.5 * w * (np.log(j) + (eo ** 2 + s * s * ec ** 2) / j)
    half = z / 2
    logch = np.abs(half) + np.log1p(np.exp(-2 * np.abs(half))) - np.log(2)
    logi0 = np.log(special.i0e(z)) + np.abs(z)
    return np.sum(t - np.where(centric, logch, logi0))


def naybrs(usable, i):
    n = len(usable)
    up = [k for k in range(i + 1, n + 1) if usable[k - 1]][:2]
    down = [k for k in range(i - 1, 0, -1) if usable[k - 1]][:2]
    if up:
        return up[0], (down[0] if down else up[1])
    return down[0], down[1]


def restrained(sig, bins, weight, abscissa, usable):
    f = sum(minus_log(sig[b - 1], *bins[b]) for b in range(1, NBINS + 1))
    for F in range(1, NBINS + 1):
        G, H = naybrs(usable, F)
        t = (abscissa[H - 1] - abscissa[F - 1]) / (abscissa[H - 1] - abscissa[G - 1])
        if F < G and F < H and sig[G - 1] > sig[H - 1]:
            t = 1.0
        p = np.clip(sig[G - 1] * t + sig[H - 1] * (1 - t), 0.001, 0.999)
        om = weight / 4 if (G - F) * (H - F) > 0 else weight
        f += om * (sig[F - 1] - p) ** 2
    return f


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    work = Path(a.work)
    work.mkdir(parents=True, exist_ok=True)
    sym = crystal.symmetry(unit_cell=CELL, space_group_symbol="P 21 21 21")
    ms = miller.build_set(sym, anomalous_flag=False, d_min=HIGH, d_max=LOW)
    idx = list(ms.indices())
    centric = np.array(ms.centric_flags().data())
    s2 = np.array([sym.unit_cell().d_star_sq(h) for h in idx])
    lo, hi = 1 / LOW - 1e-10, 1 / HIGH + 1e-10
    shell = np.cbrt(hi ** 3 + np.arange(NBINS + 1) * (lo ** 3 - hi ** 3) / NBINS) ** 2
    shell[0] += 1e-10
    shell[NBINS] -= 1e-10
    b = np.zeros(len(s2), int)
    for k in range(NBINS, 0, -1):
        b[(s2 <= shell[k - 1]) & (s2 >= shell[k])] = k
    rng = np.random.default_rng(SEED)
    truth = np.array([TRUTH[k - 1] if k else 0.5 for k in b])
    eo, ec = simulate(rng, centric, truth)
    # Normalised in each bin as NORM normalises (<E^2> = 1, acentric weight 2).
    w = np.where(centric, 1.0, 2.0)
    for k in range(1, NBINS + 1):
        for e in (eo, ec):
            e[b == k] /= np.sqrt(np.sum(w[b == k] * e[b == k] ** 2) / np.sum(w[b == k]))
    lines = [" NREFlection=%9d" % len(idx), " ANOMalous=FALSe",
             " DECLare NAME=EO DOMAin=RECIprocal TYPE=REAL END", " DECLare NAME=EC DOMAin=RECIprocal TYPE=REAL END"]
    lines += [" INDE %4d %4d %4d EO= %.9f EC= %.9f" % (h + (x, y)) for h, x, y in zip(idx, eo, ec)]
    (work / "sim.hkl").write_text("\n".join(lines) + "\n")
    out = work / "out.hkl"
    if out.exists():
        out.unlink()
    run = subprocess.run([a.zeb], input=SCRIPT, capture_output=True, text=True, cwd=work, timeout=120)
    status = dict(re.findall(r"^(siga|sigacv|sigacv_line) (\S+)$", run.stdout, re.M))
    if run.returncode != 0 or not out.exists():
        sys.exit("zeb failed\n" + run.stdout[-3000:])
    got = {}
    for line in out.read_text().splitlines():
        w = line.split()
        if w and w[0] == "INDE":
            v = dict(re.findall(r"(\w+)=\s*(\S+)", line))
            got[tuple(int(x) for x in w[1:4])] = {k: float(x) for k, x in v.items()}
    failures = []
    if status.get("siga") != "COMPLETE":
        failures.append("SIGA $STATUS %s" % status.get("siga"))
    zc = np.array([got[h]["TY"] < 1 for h in idx])
    if (zc != centric).any():
        failures.append("%d centric flags differ from cctbx's" % int((zc != centric).sum()))
    per = {}
    for name in ("SA", "SC", "SR"):
        vals = np.array([got[h][name] for h in idx]) / 10000  # written with 3 decimals
        per[name] = []
        for k in range(1, NBINS + 1):
            v = vals[b == k]
            if np.ptp(v) > 1e-7:
                failures.append("%s bin %d: the values differ within the bin" % (name, k))
            per[name].append(float(v.mean()))
    bins = {k: (eo[b == k], ec[b == k], centric[b == k]) for k in range(1, NBINS + 1)}
    for k in range(1, NBINS + 1):
        for name in ("SA", "SC", "SR"):
            if abs(per[name][k - 1] - TRUTH[k - 1]) > 0.03:
                failures.append("%s bin %d: %.4f, truth %.2f" % (name, k, per[name][k - 1], TRUTH[k - 1]))
        x, y, c = bins[k]
        s = per["SA"][k - 1]
        z = 2 * s * x * y / (1 - s * s)
        m = np.where(c, np.tanh(z / 2), special.i1e(z) / special.i0e(z))
        w = np.where(c, 1.0, 2.0)
        fixed = np.sum(w * m * x * y) / np.sum(w)
        if abs(fixed - s) > 1e-4:
            failures.append("SIGA bin %d: %.6f, weighted mean of m Eo Ec %.6f" % (k, s, fixed))
        best = optimize.minimize_scalar(lambda q: minus_log(q, x, y, c), bounds=(0.001, 0.999), method="bounded",
                                        options={"xatol": 1e-8})
        if abs(best.x - per["SC"][k - 1]) > 2e-3:
            failures.append("SIGACV bin %d: %.5f, scipy %.5f" % (k, per["SC"][k - 1], best.x))
    # The line restraint over the bins' abscissae (mean S^2 / 4).
    abscissa = [np.mean(s2[b == k]) / 4 for k in range(1, NBINS + 1)]
    usable = [True] * NBINS
    res = optimize.minimize(lambda q: restrained(q, bins, 1 / SIGMA_LINE ** 2, abscissa, usable),
                            np.array(per["SC"]), method="L-BFGS-B", bounds=[(0.001, 0.999)] * NBINS,
                            options={"ftol": 1e-14, "gtol": 1e-9})
    for k in range(1, NBINS + 1):
        if abs(res.x[k - 1] - per["SR"][k - 1]) > 2e-3:
            failures.append("SIGACV[SIGMa] bin %d: %.5f, L-BFGS-B %.5f" % (k, per["SR"][k - 1], res.x[k - 1]))
    # Second opinion: mmtbx's estimate (a smooth curve in resolution over
    # kernel-normalised data), averaged over each bin.
    fo = ms.array(data=flex.double(list(eo))).set_observation_type_xray_amplitude()
    fc = ms.array(data=flex.complex_double([complex(v, 0) for v in ec]))
    est = sigmaa_estimation.sigmaa_estimator(fo, fc, ms.array(data=flex.bool(len(idx), True)),
                                             kernel_width_free_reflections=400).sigmaa()
    ms2, mv = np.array(est.d_star_sq().data()), np.array(est.data())
    mm = []
    for k in range(1, NBINS + 1):
        mm.append(float(mv[(ms2 <= shell[k - 1]) & (ms2 >= shell[k])].mean()))
        if abs(mm[-1] - per["SC"][k - 1]) > 0.05:
            failures.append("SIGACV bin %d: %.4f, mmtbx %.4f" % (k, per["SC"][k - 1], mm[-1]))
    print("truth  ", " ".join("%.4f" % t for t in TRUTH))
    for name in ("SA", "SC", "SR"):
        print("%-7s" % name, " ".join("%.4f" % v for v in per[name]))
    print("scipy  ", " ".join("%.4f" % v for v in res.x), "(restrained)")
    print("mmtbx  ", " ".join("%.4f" % v for v in mm))
    print("status", status)
    if failures:
        sys.exit("\n".join(failures))
    print("ok")


if __name__ == "__main__":
    main()
