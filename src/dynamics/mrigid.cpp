// Rigid-body minimisation (MINImize RIGId): groups of atoms move as rigid bodies about their centres under zxcgr.
#include "dynamics/mrigid.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "dynamics/powell.hpp"
#include "energy/energy.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "model/read_selection.hpp"
#include "services/array.hpp"
#include "services/constants.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

using Mat3 = std::array<std::array<double, 3>, 3>;

// R = Rz(-a) Ry(b) Rx(-c) and its derivatives by a, b and c.
struct Rotation {
  // r is the matrix itself; da, db and dc are its element-by-element derivatives, per radian.
  Mat3 r{}, da{}, db{}, dc{};
  Rotation(double a, double b, double c) {
    const double sa = std::sin(a), ca = std::cos(a), sb = std::sin(b), cb = std::cos(b), sc = std::sin(c),
                 cc = std::cos(c);
    // With all angles zero this is the identity. With a = 90 degrees and b = c = 0 the rows are
    // (0, 1, 0), (-1, 0, 0), (0, 0, 1), so the point (1, 0, 0) goes to (0, -1, 0).
    r = {{{ca * cb, sa * cc - ca * sb * sc, sa * sc + ca * sb * cc},
          {-sa * cb, ca * cc + sa * sb * sc, ca * sc - sa * sb * cc},
          {-sb, -cb * sc, cb * cc}}};
    // The first row equals the second row of r and the second row is minus the first row of r, a
    // quick check after any change to the matrix.
    da = {{{-sa * cb, ca * cc + sa * sb * sc, ca * sc - sa * sb * cc},
           {-ca * cb, -sa * cc + ca * sb * sc, -sa * sc - ca * sb * cc},
           {0.0, 0.0, 0.0}}};
    db = {{{-ca * sb, -ca * cb * sc, ca * cb * cc}, {sa * sb, sa * cb * sc, -sa * cb * cc}, {-cb, sb * sc, -sb * cc}}};
    // The first column of r does not contain c, so it vanishes here; the second column is minus
    // r's third and the third is r's second.
    dc = {{{0.0, -sa * sc - ca * sb * cc, sa * cc - ca * sb * sc},
           {0.0, -ca * sc + sa * sb * cc, ca * cc + sa * sb * sc},
           {0.0, -cb * cc, -cb * sc}}};
  }
};

// (M v) . w
double apply_dot(const Mat3& m, const std::array<double, 3>& v, const std::array<double, 3>& w) {
  // With M a derivative of the rotation, v an atom's offset from its centre and w its energy
  // gradient, this is the atom's share of the derivative by that angle.
  double s = 0.0;
  for (int i = 0; i < 3; ++i) s += (m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2]) * w[i];
  return s;
}

// Cuts or fills to exactly four characters so that the columns of atom labels line up.
std::string pad4(const std::string& s) {
  std::string t = s.substr(0, std::min<std::size_t>(s.size(), 4));
  t.resize(4, ' ');
  return t;
}

std::string atom_label(std::int64_t i) {
  const Mtf& m = mtf();
  return pad4(m.SEGID(i)) + " " + pad4(m.RESID(i)) + " " + pad4(m.RESNAME(i)) + " " + pad4(m.NAME(i));
}

// The group arrays of the running statement, for rtfunc.
struct ActiveGroups {
  // Views only: the storage belongs to mrigid(), which clears them before it returns. They are
  // kept here because the minimiser's callback carries just the variables, the value and the
  // gradient.
  std::span<const std::int64_t> atoms, ends;
};
ActiveGroups& active() {
  static ActiveGroups a;
  return a;
}

// Positions past the end of v print as 0.0, so a line always holds six numbers.
std::string six_f(std::span<const double> v, std::size_t first, int w, int d) {
  std::string s;
  for (std::size_t k = first; k < first + 6; ++k) s += ff::F(k < v.size() ? v[k] : 0.0, w, d);
  return s;
}

}  // namespace

Mrigi& mrigi() {
  static Mrigi r;
  return r;
}

Lmrig& lmrig() {
  static Lmrig r;
  return r;
}

// All zeros mean no rotation and no shift, so the minimisation starts from the current main
// coordinates.
void rgdini(std::span<double> params, std::int64_t groups) {
  std::fill_n(params.begin(), static_cast<std::size_t>(kRigidParameters * groups), 0.0);
}

// Moves every group by its six parameters (three angles in degrees, three shifts), evaluates the
// energy there and converts the atomic gradient to the parameters. The parameters are measured
// from the main coordinates as they stand on entry, not from the previous trial. With ncalc > 0
// those coordinates are therefore put back before returning; with ncalc = 0 the moved ones stay.
void rtfun2(std::int64_t ncalc, std::span<const double> params, double& f, std::span<double> g,
            std::span<const std::int64_t> group_atoms, std::span<const std::int64_t> group_end, std::int64_t groups,
            std::span<double> xc, std::span<double> yc, std::span<double> zc, bool print, std::int64_t& call_count,
            std::int64_t print_frequency, bool translate) {
  Coord& c = coord();
  const Deriv& dv = deriv();
  const std::int64_t natom = mtf().NATOM;
  // Entries beyond the minimiser's variables (the last group's translations
  // when TRANSLATE is off) are zero.
  auto p = [&](std::int64_t k) {
    const auto u = static_cast<std::size_t>(k);
    return u < params.size() ? params[u] : 0.0;
  };
  HeapArray<double> sx, sy, sz;
  if (ncalc > 0) {
    sx = HeapArray<double>(natom), sy = HeapArray<double>(natom), sz = HeapArray<double>(natom);
    std::copy_n(c.X.data(), natom, sx.data());
    std::copy_n(c.Y.data(), natom, sy.data());
    std::copy_n(c.Z.data(), natom, sz.data());
  }
  // Entry grp - 1 is where the group starts and entry grp is one past its end. With ends 0, 5, 8
  // the second group holds list positions 5 to 7.
  auto atoms_of = [&](std::int64_t grp) {
    const std::int64_t lo = group_end[static_cast<std::size_t>(grp - 1)];
    const std::int64_t hi = group_end[static_cast<std::size_t>(grp)];
    return group_atoms.subspan(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo));
  };
  for (std::int64_t grp = 1; grp <= groups; ++grp) {
    const std::int64_t b = kRigidParameters * (grp - 1);
    const Rotation rot(DEGRAD * p(b), DEGRAD * p(b + 1), DEGRAD * p(b + 2));
    const auto atoms = atoms_of(grp);
    // The centre is the plain average of the positions, without masses. An empty group keeps the
    // origin and avoids a division by zero.
    double cx = 0, cy = 0, cz = 0;
    for (const std::int64_t i : atoms) cx += c.X(i), cy += c.Y(i), cz += c.Z(i);
    if (!atoms.empty()) {
      const double inv = 1.0 / static_cast<double>(atoms.size());
      cx *= inv, cy *= inv, cz *= inv;
    }
    const std::size_t gi = static_cast<std::size_t>(grp - 1);
    // Stored for the gradient loop, which must measure its offsets from the same centre.
    xc[gi] = cx, yc[gi] = cy, zc[gi] = cz;
    // With TRANSLATE off the last group stays in place as the reference for the others. The test
    // is needed besides the zero fill in p, because the debug test passes a full-length parameter
    // array.
    const bool shift = translate || grp != groups;
    const double tx = shift ? p(b + 3) : 0.0, ty = shift ? p(b + 4) : 0.0, tz = shift ? p(b + 5) : 0.0;
    const Mat3& R = rot.r;
    for (const std::int64_t i : atoms) {
      // All three offsets are taken before the first coordinate is overwritten, since each new
      // coordinate depends on all of them.
      const double rx = c.X(i) - cx, ry = c.Y(i) - cy, rz = c.Z(i) - cz;
      c.X(i) = R[0][0] * rx + R[0][1] * ry + R[0][2] * rz + cx + tx;
      c.Y(i) = R[1][0] * rx + R[1][1] * ry + R[1][2] * rz + cy + ty;
      c.Z(i) = R[2][0] * rx + R[2][1] * ry + R[2][2] * rz + cz + tz;
    }
  }
  // Must run while the moved coordinates are in the main store: it leaves the energy in RENR and
  // the atomic derivatives that dv refers to.
  energy();
  f = dener().RENR[slot::ENER];
  // The restore comes before the gradient loop because the matrix derivatives act on the unrotated
  // offsets, while dv still holds the forces at the moved positions.
  if (ncalc > 0) {
    std::copy_n(sx.data(), natom, c.X.data());
    std::copy_n(sy.data(), natom, c.Y.data());
    std::copy_n(sz.data(), natom, c.Z.data());
  }
  for (std::int64_t grp = 1; grp <= groups; ++grp) {
    const std::int64_t b = kRigidParameters * (grp - 1);
    std::array<double, kRigidParameters> e{};
    const Rotation rot(DEGRAD * p(b), DEGRAD * p(b + 1), DEGRAD * p(b + 2));
    const std::size_t gi = static_cast<std::size_t>(grp - 1);
    for (const std::int64_t i : atoms_of(grp)) {
      const std::array<double, 3> r{c.X(i) - xc[gi], c.Y(i) - yc[gi], c.Z(i) - zc[gi]};
      const std::array<double, 3> d{dv.DX(i), dv.DY(i), dv.DZ(i)};
      // Chain rule: a moved atom is R r + centre + t, so an angle contributes (dR r) . dE/dx and a
      // shift contributes dE/dx itself, summed over the atoms of the group.
      e[0] += apply_dot(rot.da, r, d);
      e[1] += apply_dot(rot.db, r, d);
      e[2] += apply_dot(rot.dc, r, d);
      e[3] += d[0], e[4] += d[1], e[5] += d[2];
    }
    // The rotation derivatives are per radian but the variables are in degrees, so one more factor
    // is due.
    for (int k = 0; k < 3; ++k) e[static_cast<std::size_t>(k)] *= DEGRAD;
    if (!translate && grp == groups) e[3] = e[4] = e[5] = 0.0;
    // g may be three entries short, when the last group's translations are no variables: with two
    // groups it holds 9 values, and entries 9 to 11 are skipped.
    for (std::int64_t k = 0; k < kRigidParameters; ++k)
      if (static_cast<std::size_t>(b + k) < g.size())
        g[static_cast<std::size_t>(b + k)] = e[static_cast<std::size_t>(k)];
  }
  if (!print) return;
  // Only printing calls are counted, so the evaluations of the debug test do not move the cycle
  // number.
  ++call_count;
  // A frequency of 10 prints cycles 10, 20 and so on; zero or less prints none and never reaches
  // the modulo.
  if (print_frequency <= 0 || call_count % print_frequency != 0) return;
  wrout("");
  wrout(" --------------- cycle=" + ff::I(call_count, 6) + " --------------------------------------------------");
  if (timer().MESSAGE_LEVEL >= 5) {
    for (std::int64_t grp = 1; grp <= groups; ++grp) {
      std::string line = " | group=" + ff::I(grp, 5) + " rot/tran=(";
      for (std::int64_t k = 0; k < kRigidParameters; ++k) line += ff::F(p(kRigidParameters * (grp - 1) + k), 8, 2);
      wrout(line + ")     |");
    }
  }
  printe(dener().RENR);
  wrout(" " + std::string(79, '-'));
}

// Adapts rtfun2 to the minimiser: group lists come from active(), options from the shared records.
// n is passed on as ncalc and is positive there, so every trial starts again from the same main
// coordinates.
void rtfunc(std::int64_t n, std::span<const double> params, double& f, std::span<double> g) {
  Mrigi& r = mrigi();
  const std::int64_t k = std::max<std::int64_t>(r.GROUP_COUNT, 1);
  HeapArray<double> xc(k), yc(k), zc(k);
  rtfun2(n, params, f, g, active().atoms, active().ends, r.GROUP_COUNT, xc.span(), yc.span(), zc.span(),
         lmrig().PRINT_CYCLES, r.CALL_COUNT, r.PRINT_FREQUENCY, lmrig().TRANSLATE);
}

// Reads the RIGId block, then minimises. The three buffers belong to mrigid(): flags and
// group_atoms have one entry per atom, group_end one more than the group capacity. GROUp and DEBUg
// act as soon as they are read, so their order in the block matters, while the minimisation waits
// for the end of the block.
void mrigi2(std::span<std::int64_t> flags, std::span<std::int64_t> group_atoms, std::span<std::int64_t> group_end) {
  Mrigi& rec = mrigi();
  Lmrig& lrec = lmrig();
  const Mtf& m = mtf();
  const Coord& c = coord();
  const std::int64_t natom = m.NATOM;
  active() = {group_atoms, group_end};

  rec.GROUP_COUNT = 1;
  lrec.TRANSLATE = true;
  lrec.PRINT_CYCLES = false;
  rec.PRINT_FREQUENCY = 1;
  rec.CALL_COUNT = 0;
  std::int64_t nstep = 50;
  double drop = 1.0, tolerance = 0.01;
  bool debug_ran = false, grouped = false, whole = true;
  {
    std::int64_t k = 0;
    // The default group takes the free atoms with known coordinates. Fixed atoms are left out
    // here, unlike in a group given by GROUp.
    for (std::int64_t i = 1; i <= natom; ++i)
      if (m.FIXED(i) == 0 && initia(i, c.X, c.Y, c.Z)) group_atoms[static_cast<std::size_t>(k++)] = i;
    group_end[0] = 0;
    group_end[1] = k;
  }
  auto end_of = [&](std::int64_t grp) -> std::int64_t& { return group_end[static_cast<std::size_t>(grp)]; };

  auto define_group = [&] {
    std::int64_t count = 0;
    if (!read_atom_selection("RIGID", flags.first(static_cast<std::size_t>(natom)), count)) {
      whole = false;  // no group; the minimisation is refused
      return;
    }
    // Happens once, and only after a selection was read. With the count at 0 the overlap loop
    // below runs over nothing, as entry 0 of group_end is 0.
    if (!grouped) rec.GROUP_COUNT = 0;  // the default group is dropped
    grouped = true;
    for (std::int64_t a = 0; a < end_of(rec.GROUP_COUNT); ++a) {
      const std::int64_t i = group_atoms[static_cast<std::size_t>(a)];
      if (flags[static_cast<std::size_t>(i - 1)] != 1) continue;
      wrout(" MRIGID-ERR: selection overlap for atom " + pad4(m.SEGID(i)) + " " + pad4(m.RESID(i)) + " " +
            pad4(m.RESNAME(i)) + " " + pad4(m.NAME(i)));
      wrout(" The GROUp statements select at least one atom to be ");
      wrout(" in two or more groups.  Please check your GROUp ");
      wrout(" selections with respect to overlapping definitions.");
      wrndie(-1, "MRIGID", "GROUp definition overlap --> change GROUp selections");
      // The atom remains in the earlier group, so no atom is ever moved by two sets of parameters.
      flags[static_cast<std::size_t>(i - 1)] = 0;
    }
    // Fixed atoms stay: inside a group they move with it.
    for (std::int64_t i = 1; i <= natom; ++i)
      if (!initia(i, c.X, c.Y, c.Z)) flags[static_cast<std::size_t>(i - 1)] = 0;
    // From here on the front of flags holds n atom numbers instead of 0/1 marks.
    const std::int64_t n = makind(flags.first(static_cast<std::size_t>(natom)));
    if (n == 0) return;
    if (rec.GROUP_COUNT >= rec.GROUP_CAPACITY) {
      wrndie(-5, "MRIGID", "MAXNGR (max. no. of groups) exceeded");
      return;
    }
    ++rec.GROUP_COUNT;
    const std::int64_t start = end_of(rec.GROUP_COUNT - 1);
    // Groups share no atoms, so the list cannot outgrow its one entry per atom.
    std::copy_n(flags.begin(), n, group_atoms.begin() + start);
    end_of(rec.GROUP_COUNT) = start + n;
  };

  // Compares the analytic gradient with central differences for the groups defined so far, at
  // parameter values read from the input. It costs two energy evaluations per parameter plus one
  // for the analytic gradient, and leaves the main coordinates as they were.
  auto debug_test = [&] {
    debug_ran = true;
    lrec.PRINT_CYCLES = false;
    const std::int64_t k = rec.GROUP_COUNT;
    const std::int64_t np = kRigidParameters * k;
    HeapArray<double> params(np), analytic(np), fd(np);
    std::fill_n(params.data(), np, 0.0);
    std::fill_n(analytic.data(), np, 0.0);
    wrout(" List of group selections");
    for (std::int64_t grp = 1; grp <= k; ++grp) {
      wrout(" ------ GROUP " + ff::I(grp, 5) + " -----------");
      for (std::int64_t a = end_of(grp - 1); a < end_of(grp); ++a)
        wrout(" " + atom_label(group_atoms[static_cast<std::size_t>(a)]));
    }
    wrout(" Performing finite difference test");
    static const char* const kNames[kRigidParameters] = {"thetaz=", "thetay=", "thetax=",
                                                         "transx=", "transy=", "transz="};
    for (std::int64_t grp = 1; grp <= k; ++grp) {
      // The last group's shifts are not asked for when TRANslate is off; they keep their zeros.
      const bool shift = lrec.TRANSLATE || grp != k;
      for (std::int64_t q = 0; q < (shift ? kRigidParameters : 3); ++q)
        nextf(kNames[q], params[kRigidParameters * (grp - 1) + q]);
    }
    double delta = 0.0;
    nextf("delta=", delta);
    std::int64_t unused = 0;
    const std::int64_t kc = std::max<std::int64_t>(k, 1);
    HeapArray<double> xc(kc), yc(kc), zc(kc);
    HeapArray<double> scratch(np);
    for (std::int64_t q = 0; q < np; ++q) {
      double fplus = 0, fminus = 0;
      // The parameter goes up by delta, down by twice that, then back. From 1.0 with delta 0.01
      // the energies are taken at 1.01 and 0.99 and their difference is divided by 0.02.
      params[q] += delta;
      rtfun2(np, params.span(), fplus, scratch.span(), group_atoms, group_end, k, xc.span(), yc.span(), zc.span(),
             false, unused, rec.PRINT_FREQUENCY, lrec.TRANSLATE);
      params[q] -= 2.0 * delta;
      rtfun2(np, params.span(), fminus, scratch.span(), group_atoms, group_end, k, xc.span(), yc.span(), zc.span(),
             false, unused, rec.PRINT_FREQUENCY, lrec.TRANSLATE);
      params[q] += delta;
      fd[q] = (fplus - fminus) / (2.0 * delta);
    }
    double f0 = 0.0;
    // Runs after the loop has put every parameter back, so the analytic gradient belongs to the
    // midpoint of the differences.
    rtfun2(np, params.span(), f0, analytic.span(), group_atoms, group_end, k, xc.span(), yc.span(), zc.span(), false,
           unused, rec.PRINT_FREQUENCY, lrec.TRANSLATE);
    for (std::int64_t grp = 1; grp <= k; ++grp) {
      const std::size_t b = static_cast<std::size_t>(kRigidParameters * (grp - 1));
      wrout(" Group " + ff::I(grp, 6));
      wrout(" fin.dif.=" + six_f(fd.span(), b, 11, 4));
      wrout(" analyt. =" + six_f(analytic.span(), b, 11, 4));
    }
  };

  Reader& r = rdr();
  parse_block("RIGID>", [&] {
    const std::string key = word_key(4);
    if (key == "HELP") {
      zebhelp("zeb-minimize-rigid");
    } else if (r.CURRENT_WORD == "?") {
      wrout(" NSTEp=" + ff::I(nstep, 6) + " DROP=" + ff::G(drop, 12, 4) + " TOLErance=" + ff::G(tolerance, 12, 4));
      wrout(" Number of rigid groups=" + ff::I(rec.GROUP_COUNT, 5));
    } else if (key == "NSTE") {
      nexti("NSTEp=", nstep);
    } else if (key == "NPRI") {
      nexti("NPRInt=", rec.PRINT_FREQUENCY);
    } else if (key == "STEP" || key == "DROP") {
      nextf("DROP=", drop);
    } else if (key == "TOLE") {
      nextf("TOLErance=", tolerance);
    } else if (key == "TRAN") {
      nextlo("TRANslate=", lrec.TRANSLATE);
    } else if (key == "GROU") {
      define_group();
    } else if (key == "DEBU") {
      debug_test();
    } else {
      // Tells parse_block that the word is none of this block's own.
      return false;
    }
    return true;
  });

  if (!whole) {
    selection_refused("MINImize RIGId", "no step taken");
    return;
  }
  const std::int64_t k = rec.GROUP_COUNT;
  // Without any atom in a group there is nothing to move, and a block that ran the debug test is
  // taken as a test only.
  if (end_of(k) == 0 || debug_ran) return;
  // The minimiser always makes one call; NSTEp=0 asks for no step at all.
  if (nstep <= 0) {
    wrout(" RIGID: NSTEp=" + ff::I(nstep, 7) + ". No step performed");
    return;
  }
  lrec.PRINT_CYCLES = true;
  const std::int64_t full = kRigidParameters * k;
  // The last group's shifts are the final three parameters, so leaving them out just shortens the
  // vector: two groups give 12 variables, or 9 with TRANslate off.
  const std::int64_t n = lrec.TRANSLATE ? full : full - 3;
  HeapArray<double> x(full), g(full), work(6 * full);
  rgdini(x.span(), k);
  std::fill_n(g.data(), full, 0.0);
  double f = 0.0;
  const CgFunction fun = [](std::int64_t nv, std::span<double> xs, double& fv, std::span<double> gs) {
    rtfunc(nv, xs, fv, gs);
  };
  // The threshold goes with the square of TOLErance: the default 0.01 gives 6 * 0.0001 = 0.0006,
  // whatever the number of groups.
  const std::int64_t code = zxcgr(fun, n, 6.0 * tolerance * tolerance, nstep, drop, x.span().first(n),
                                  g.span().first(n), f, work.span());
  switch (code) {
    case cgcode::CONVERGED: wrout(" ZXCGR: gradient converged"); break;
    case cgcode::LINE_SEARCH: wrout(" ZXCGR: Line search terminated"); break;
    case cgcode::UPHILL: wrout(" %ZXCGR-ERR: Search direction uphill"); break;
    case cgcode::CALL_LIMIT: wrout(" ZXCGR: NSTEP limit reached"); break;
    case cgcode::NO_REDUCTION: wrout(" %ZXCGR-ERR: failure to reduce E"); break;
    default: break;
  }
  // After the other outcomes the main coordinates keep their values from before the minimisation,
  // because each trial restored them.
  if (code == cgcode::CONVERGED || code == cgcode::LINE_SEARCH || code == cgcode::CALL_LIMIT) {
    // After the call limit x is the last trial; the minimiser's best point
    // (its fifth work block) is the one to keep.
    const std::size_t nv = static_cast<std::size_t>(n);
    // The work blocks are nv long, not full: with 9 variables the best point is entries 36 to 44.
    const std::span<const double> best =
        code == cgcode::CALL_LIMIT ? work.span().subspan(4 * nv, nv) : x.span().first(nv);
    HeapArray<double> xc(k), yc(k), zc(k);
    // ncalc = 0 is what makes the result permanent, since rtfun2 then leaves the moved atoms in
    // the main store.
    rtfun2(0, best, f, g.span(), group_atoms, group_end, k, xc.span(), yc.span(), zc.span(), lrec.PRINT_CYCLES,
           rec.CALL_COUNT, rec.PRINT_FREQUENCY, lrec.TRANSLATE);
    wrout(" RIGID: main coordinates set to best minimum");
  }
}

// Owns the group storage for one statement. The capacity is one group per atom, which suffices
// because stored groups are neither empty nor overlapping; ends has one entry more for the leading
// zero.
void mrigid() {
  Mrigi& rec = mrigi();
  const std::int64_t natom = mtf().NATOM;
  rec.GROUP_CAPACITY = std::max<std::int64_t>(natom, 1);
  HeapArray<std::int64_t> ends(rec.GROUP_CAPACITY + 1), atoms(natom), flags(natom);
  rec.GROUP_END_INDEX = ends.index();
  rec.GROUP_ATOMS_INDEX = atoms.index();
  std::fill_n(ends.data(), rec.GROUP_CAPACITY + 1, 0);
  mrigi2(flags.span(), atoms.span(), ends.span());
  // The arrays are freed on return, so the views and the recorded indices are cleared first and
  // nothing refers to them afterwards.
  active() = {};
  rec.GROUP_END_INDEX = rec.GROUP_ATOMS_INDEX = 0;
}

}  // namespace zeb
