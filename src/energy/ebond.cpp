// Bond energy: the harmonic bond kernel over spans, and the driver that looks parameters up and runs it on the structure.
#include "energy/ebond.hpp"

#include <algorithm>
#include <cmath>

#include "energy/codes.hpp"
#include "energy/ebond_block.hpp"
#include "services/cpu_unit.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

// The wide build takes whole groups of four terms; returns where the plain code goes on.
std::size_t block_wide(BondBlock& b, std::size_t n, double w) {
#if defined(ZEB_ISA_UNITS)
  if (cpu_unit() == CpuUnit::Avx2) return ebond_block_avx2(b, n, w);
#else
  (void)b, (void)n, (void)w;
#endif
  // Zero leaves the whole block to the plain loop.
  return 0;
}

}  // namespace

double ebond2(const BondTerms& t, std::span<const std::int64_t> membership, double w, const Positions& r,
              const Gradient& g, Pickc* anal) {
  const std::size_t n = t.I.size();
  std::size_t idx[kTermBlock];
  BondBlock blk;
  double *rx = blk.rx, *ry = blk.ry, *rz = blk.rz, *kb = blk.kb, *b0 = blk.b0, *e = blk.e, *f = blk.f, *d = blk.d;
  double sum = 0.0, last_d = 0.0, last_dev = 0.0;
  bool any = false;
  std::size_t next = 0;
  while (next < n) {
    std::size_t cnt = 0;
    // Analysis takes every term and never reads membership, so that span may be empty here.
    if (anal) {
      while (next < n && cnt < kTermBlock) idx[cnt++] = next++;
    } else {
      while (next < n && cnt < kTermBlock) {
        const std::size_t a = static_cast<std::size_t>(t.I[next] - 1), b = static_cast<std::size_t>(t.J[next] - 1);
        // Two atoms pass when their codes sum to -1, 0 or 1: codes 1 and -1 give 0 and pass, 1 and
        // 1 give 2 and are skipped.
        if (pair_accepts(membership[a] + membership[b], 2)) idx[cnt] = next, ++cnt;
        ++next;
      }
    }
    for (std::size_t k = 0; k < cnt; ++k) {
      const std::size_t a = static_cast<std::size_t>(t.I[idx[k]] - 1), b = static_cast<std::size_t>(t.J[idx[k]] - 1);
      rx[k] = r.x[a] - r.x[b];
      ry[k] = r.y[a] - r.y[b];
      rz[k] = r.z[a] - r.z[b];
      kb[k] = t.kb[idx[k]];
      b0[k] = t.b0[idx[k]];
    }
    // With cnt = 10 the wide build does terms 0 to 7 and this loop does 8 and 9; without it the
    // loop starts at 0.
    for (std::size_t k = block_wide(blk, cnt, w); k < cnt; ++k) {
      // The floor keeps the length at 1e-5 or more, so the division by dd below stays finite when
      // two atoms coincide.
      const double dd = std::sqrt(std::max(rx[k] * rx[k] + ry[k] * ry[k] + rz[k] * rz[k], 1e-10));
      const double del = dd - b0[k];
      d[k] = dd;
      e[k] = kb[k] * del * del;
      f[k] = 2.0 * w * kb[k] * del / dd;
    }
    // Scattering stays one term at a time because bonds in a block can share an atom, and their
    // contributions must add up.
    for (std::size_t k = 0; k < cnt; ++k) {
      sum += e[k];
      const std::size_t a = static_cast<std::size_t>(t.I[idx[k]] - 1), b = static_cast<std::size_t>(t.J[idx[k]] - 1);
      const double fx = f[k] * rx[k], fy = f[k] * ry[k], fz = f[k] * rz[k];
      g.dx[a] += fx, g.dy[a] += fy, g.dz[a] += fz;
      g.dx[b] -= fx, g.dy[b] -= fy, g.dz[b] -= fz;
    }
    // A block is empty when the filter rejects all remaining terms; the values of the block before
    // it then stand.
    if (cnt > 0) {
      any = true;
      last_d = d[cnt - 1];
      last_dev = d[cnt - 1] - b0[cnt - 1];
    }
  }
  // The e[k] are unweighted, whereas f[k] already carries w, so the weight enters here once.
  const double energy = w * sum;
  if (anal) {
    Pickc& p = *anal;
    p(1) = any ? last_d : 0.0;
    p(2) = energy;
    // These come from the first term, but positions 1 and 5 from the last, so they describe one
    // bond only for a list of one. An empty list leaves 3 and 4 untouched.
    if (n > 0) p(3) = t.b0[0], p(4) = t.kb[0];
    p(5) = any ? last_dev : 0.0;
  }
  return energy;
}

void ebond(double& energy, std::span<const std::int64_t> membership, std::string_view mode, double w) {
  Mtf& m = mtf();
  if (upcod().bonds) {
    codbon();
    upcod().bonds = false;
  }
  const std::size_t nb = static_cast<std::size_t>(m.NBOND), na = static_cast<std::size_t>(m.NATOM);
  const BondTerms t{{m.BOND_I.data(), nb}, {m.BOND_J.data(), nb}, {m.BOND_ENERGY_CONSTANT.data(), nb},
                    {m.BOND_MINIMUM_DISTANCE.data(), nb}};
  const Coord& c = coord();
  Deriv& d = deriv();
  const Positions r{{c.X.data(), na}, {c.Y.data(), na}, {c.Z.data(), na}};
  const Gradient g{{d.DX.data(), na}, {d.DY.data(), na}, {d.DZ.data(), na}};
  // The energy is overwritten, while the gradient adds to what DX, DY and DZ already hold.
  energy = ebond2(t, membership, w, r, g, mode == "ANAL" ? &pickc() : nullptr);
}

}  // namespace zeb
