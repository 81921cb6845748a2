// Start values of new atoms, erasure of atom-numbered databases, and small atom look-ups.
#include "store/initia.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "services/heap.hpp"
#include "services/output.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "store/stores.hpp"

namespace zeb {
namespace {

// Runs the start-up and tear-down of data tied to atom numbers, and answers small questions about
// single atoms. Subsystems put hooks into one process-wide registry, indexed by ScratcStep; scratc
// later walks the slots through run_step, and atmini calls the membership hook after filling the
// ordinary records. Registration therefore has to come before the calls that rely on it, because
// an empty slot is passed over silently. The look-ups read the shared structure through const
// references, so they do not count as name changes.
struct Registry {
  std::array<ScratcHooks, kScratcSteps> slot;
  std::array<bool, kScratcSteps> used{};
  std::function<void(std::int64_t, std::int64_t)> membership;
};
Registry& registry() {
  static Registry r;
  return r;
}

// The warning of each slot that scratc prints itself; empty: none.
constexpr std::array<const char*, kScratcSteps> kWarning = {
    "",
    " SCRATC-warning: XRAY SCATter database erased.",
    " SCRATC-warning: Pairs of Interacting Groups erased.",
    " SCRATC-warning: RESTraints DIHEdral database erased.",
    " SCRATC-warning: NOE restraints database erased.",
    " SCRATC-warning: distance geometry bounds matrix erased.",
    " SCRATC-warning: PARAmeter LEARn selection erased.",
    " SCRATC-warning: WRITe TRAJectory selection erased.",
    " SCRATC-warning: NCS RESTraints database erased.",
    " SCRATC-warning: RESTraints PLANar database erased.",
    "",
    "", "", "", "", "", "", "", "",
};

// The existence test and its warning come before the erase, since afterwards exists could no
// longer tell that there had been anything to erase.
void run_step(ScratcStep step) {
  const auto k = static_cast<std::size_t>(step);
  Registry& r = registry();
  if (!r.used[k]) return;
  // This refers into the registry itself, so a hook must not replace its own slot or reset the
  // registry while it runs.
  const ScratcHooks& h = r.slot[k];
  if (kWarning[k][0] != '\0' && h.exists) {
    // The interaction-group line is written at every message level.
    const bool level_ok = step == ScratcStep::InteractionGroups || timer().MESSAGE_LEVEL >= 5;
    if (level_ok && h.exists()) wrout(kWarning[k]);
  }
  if (h.erase) h.erase();
}

// A 4-character field as compared: cut to 4, trailing blanks dropped.
std::string_view field4(std::string_view s) {
  // "CA  " and "CA" both become "CA", and "ABCDE" becomes "ABCD"; leading blanks stay significant.
  // The result is a view of the caller's characters and must not outlive them.
  s = s.substr(0, std::min<std::size_t>(s.size(), 4));
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

void atmini(std::int64_t first, std::int64_t last) {
  first = std::max<std::int64_t>(first, 1);
  if (last < first) return;
  Mtf& m = mtf();
  // Growing comes first because the loop writes by index. It also extends the coordinate, gradient
  // and restraint records, but leaves NATOM to the caller.
  m.reserve_atoms(last);
  Coord& c = coord();
  CoordC& cc = coordc();
  Cnstd& k = cnstd();
  Deriv& d = deriv();
  for (std::int64_t i = first; i <= last; ++i) {
    // Freshly grown entries hold 0.0, which initia would accept as a known position, so the marker
    // must be written explicitly.
    c.X(i) = c.Y(i) = c.Z(i) = UNKNOWN_COORD;
    cc.XCOMP(i) = cc.YCOMP(i) = cc.ZCOMP(i) = UNKNOWN_COORD;
    k.REFX(i) = k.REFY(i) = k.REFZ(i) = UNKNOWN_COORD;
    c.B(i) = cc.BCOMP(i) = 0.0;
    c.Q(i) = cc.QCOMP(i) = 1.0;
    k.HARMONIC(i) = k.ZHARMONIC(i) = k.FBETA(i) = k.RMSD(i) = 0.0;
    d.DX(i) = d.DY(i) = d.DZ(i) = 0.0;
    d.VX(i) = d.VY(i) = d.VZ(i) = 0.0;
    m.FIXED(i) = 0;
  }
  // The hook gets the clamped range, once, and is not called for an empty one.
  if (registry().membership) registry().membership(first, last);
}

// Both ends are clipped to the span: with 5 entries, a request for 0..9 clears 1..5.
void atmin2(std::span<std::int64_t> array, std::int64_t first, std::int64_t last) {
  first = std::max<std::int64_t>(first, 1);
  last = std::min<std::int64_t>(last, static_cast<std::int64_t>(array.size()));
  for (std::int64_t i = first; i <= last; ++i) array[static_cast<std::size_t>(i - 1)] = 0;
}

bool initia(std::int64_t i, const Vec1<double>& x, const Vec1<double>& y, const Vec1<double>& z) {
  // Atoms beyond the arrays have no position (not checked against NATOM).
  if (i < 1 || i > x.size() || i > y.size() || i > z.size()) return false;
  // The margin of 0.1 below the 9999.0 marker avoids an exact floating-point comparison. One
  // coordinate at or above it makes the whole atom unknown, and so does a NaN.
  constexpr double known = 9998.9;
  return x(i) < known && y(i) < known && z(i) < known;
}

bool hydrog(std::int64_t i) {
  const Mtf& m = mtf();
  if (i < 1 || i > m.NATOM || i > m.MASS.size()) return false;
  // A mass of 1.008 passes and 12.011 does not; an entry still at its initial 0.0 passes too.
  return m.MASS(i) < 3.5;
}

void atomid(std::int64_t i, std::string& segid, std::string& resid, std::string& resname, std::string& name) {
  const Mtf& m = mtf();
  if (i <= 0 || i > m.NATOM) {
    segid = resid = resname = name = "x??x";
    return;
  }
  segid = m.SEGID(i);
  resid = m.RESID(i);
  resname = m.RESNAME(i);
  name = m.NAME(i);
}

std::int64_t getatn(std::string_view segid, std::string_view resid, std::string_view resname, std::string_view name,
                    std::int64_t notfound) {
  const Mtf& m = mtf();
  const std::string_view s = field4(segid), r = field4(resid), rn = field4(resname), n = field4(name);
  // A linear scan on every call, so looking up many atoms costs NATOM steps for each. With
  // duplicate identifiers the lowest atom number wins.
  for (std::int64_t i = 1; i <= m.NATOM; ++i) {
    if (field4(m.NAME(i)) == n && field4(m.RESID(i)) == r && field4(m.SEGID(i)) == s &&
        field4(m.RESNAME(i)) == rn)
      return i;
  }
  return notfound;
}

void register_scratc(ScratcStep step, ScratcHooks hooks) {
  const auto k = static_cast<std::size_t>(step);
  // A second registration for the same step replaces the first; hooks are not chained.
  registry().slot[k] = std::move(hooks);
  registry().used[k] = true;
}

void register_atmini_membership(std::function<void(std::int64_t, std::int64_t)> reset) {
  registry().membership = std::move(reset);
}

// This drops the membership hook as well as the eraser slots.
void reset_scratc_registrations() { registry() = Registry{}; }

void scratc() {
  LookupFlags& f = upcod();
  f.bonds = f.angles = f.dihedrals = f.impropers = true;

  // The steps are listed by hand, so a new ScratcStep needs an entry here or in the second list,
  // or its eraser never runs. It also needs its place in kWarning, which is indexed by the same
  // number.
  for (ScratcStep s : {ScratcStep::NonbondedLists, ScratcStep::Xray, ScratcStep::InteractionGroups,
                       ScratcStep::DihedralRestraints, ScratcStep::Noe, ScratcStep::DistanceGeometry,
                       ScratcStep::Learn, ScratcStep::Trajectory, ScratcStep::Ncs, ScratcStep::Planes,
                       ScratcStep::Torsion}) {
    run_step(s);
  }

  StoreArrays& st = STORE_ARRAYS();
  bool released = false;
  for (std::size_t k = 0; k < st.index.size(); ++k) {
    if (st.index[k] != 0) {
      // The length is still needed for the release, so both fields are cleared only afterwards.
      // The zero index then keeps a second scratc from releasing the same store again.
      frehp(st.index[k], ireal8(st.length[k]));
      released = true;
    }
    st.index[k] = 0;
    st.length[k] = 0;
  }
  // One line covers however many stores were released; the flag is needed because the indices are
  // already zero here.
  if (released && timer().MESSAGE_LEVEL >= 5) wrout(" SCRATC-warning: STORe selections erased.");

  for (ScratcStep s : {ScratcStep::CarbonShifts, ScratcStep::ProtonShifts, ScratcStep::JCoupling,
                       ScratcStep::OneBond, ScratcStep::Rama, ScratcStep::AngleDb, ScratcStep::DAnisotropy,
                       ScratcStep::SAnisotropy}) {
    run_step(s);
  }
}

}  // namespace zeb
