// Non-crystallographic symmetry: restraint groups of equivalent atom sets and the strict NCS operators (NCS).
#include "energy/ncs.hpp"

#include <algorithm>
#include <cmath>

#include "energy/energy.hpp"
#include "energy/nbonds.hpp"
#include "energy/pig.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "model/parmio.hpp"
#include "model/read_selection.hpp"
#include "model/rotlsq.hpp"
#include "selection/selsym.hpp"
#include "services/array.hpp"
#include "services/fformat.hpp"
#include "services/matrix.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

// Manages two kinds of non-crystallographic symmetry in one shared record: restraint groups of
// equivalent atom sets, and strict operators that generate related atoms. The NCS statement enters
// through ncspar, which hands over to one of two parsers. The restraint parser fills per-group
// atom lists, from which enencs later computes an energy and adds its gradient to the shared
// derivatives. The strict parser composes operators that ncsxyz applies to coordinates and that
// the selection code reads through callbacks. Groups, sets, atoms and operators are numbered from
// 1, while spans and heap arrays start at 0, so the index shifts matter throughout.
bool is_query() { return rdr().CURRENT_WORD == "?"; }

// Converts the type without shifting: z(1) is slot 1. The per-group and per-operator arrays are
// used from slot 1, whereas code indexing a span has to write z(i - 1).
std::size_t z(std::int64_t i) { return static_cast<std::size_t>(i); }

}  // namespace

Ncs& ncs() {
  static Ncs n;
  return n;
}

// There is no range check; k must lie in 1..NCS_NOP to name a defined operator.
const NcsOperator& ncs_operator(std::int64_t k) { return ncs().NCSOP[z(k)]; }

void ncsxyz(std::int64_t n, const Vec1<double>& x, const Vec1<double>& y, const Vec1<double>& z3, std::int64_t k,
            Vec1<double>& xn, Vec1<double>& yn, Vec1<double>& zn) {
  const NcsOperator& op = ncs_operator(k);
  const Mat3& r = op.rot;
  for (std::int64_t i = 1; i <= n; ++i) {
    // An atom without known coordinates is marked unknown in the result as well, instead of having
    // the placeholder value rotated into something that looks like a real position.
    if (!initia(i, x, y, z3)) {
      xn(i) = yn(i) = zn(i) = UNKNOWN_COORD;
      continue;
    }
    // All three inputs are read before an output is written, so the result arrays may be the input
    // arrays.
    const double a = x(i), b = y(i), c = z3(i);
    xn(i) = m3(r, 1, 1) * a + m3(r, 1, 2) * b + m3(r, 1, 3) * c + op.trans[0];
    yn(i) = m3(r, 2, 1) * a + m3(r, 2, 2) * b + m3(r, 2, 3) * c + op.trans[1];
    zn(i) = m3(r, 3, 1) * a + m3(r, 3, 2) * b + m3(r, 3, 3) * c + op.trans[2];
  }
}

// Forgets the restraint groups but leaves the strict operators alone; ncsins resets those.
// Per-group values such as NCS_NATOM may stay behind, because the loops over groups stop at
// NCS_NGROUP.
void ncsinr() {
  Ncs& s = ncs();
  s.NCS_RESTRAINTS = false;
  s.NCS_NGROUP = 0;
  // ncsfin has released the lists; one left over would only leak.
  for (auto& l : s.lists) l.reset();
}

// Releases the lists but leaves NCS_NGROUP unchanged, so ncsinr has to follow before the energy is
// computed again; otherwise enencs would index empty lists.
void ncsfin() {
  for (auto& l : ncs().lists) l.reset();
}

// Operator 1 is the identity and is included in both counts, so a count of 1 means that no
// relation is defined. The symbol NCS is declared with the same value as NCS_NXOP. The pair lists
// are not flagged here; the INIT branch of ncs_strict does that itself.
void ncsins() {
  Ncs& s = ncs();
  s.NCS_STRICT = false;
  s.NCS_NXOP = 1;
  declar_real("NCS", 1.0);
  s.NCS_NOP = 1;
  s.NCSOP[1] = NcsOperator{};
}

// ---- Energy ----

double enencs_group(std::span<const std::int64_t> list, std::int64_t n, std::int64_t q, double w, const Positions& r,
                    const Gradient& g) {
  // Superposes sets 2 to q onto set 1, averages the q superposed copies atom by atom, and returns
  // w times the summed squared distances from those averages. An empty group or a single set has
  // nothing to compare and gives 0 without touching the gradient.
  if (n <= 0 || q <= 1) return 0.0;
  const std::int64_t nq = n * q;
  HeapArray<double> rx(n), ry(n), rz(n), ax(n), ay(n), az(n), fx(nq), fy(nq), fz(nq), rot(9 * q);
  // Entry (a, m), a from 0, is atom a of set m.
  auto idx = [&](std::int64_t a, std::int64_t m) { return static_cast<std::size_t>(list[z((m - 1) * n + a)] - 1); };
  for (std::int64_t a = 0; a < n; ++a) {
    const std::size_t i = idx(a, 1);
    // Set 1 is stored twice: rx, ry, rz are the fixed target of the fits, and the first slice of
    // fx, fy, fz enters the average like the other sets.
    rx[a] = fx[a] = r.x[i];
    ry[a] = fy[a] = r.y[i];
    rz[a] = fz[a] = r.z[i];
  }
  // Set 1 is not rotated, so its matrix is the identity; this lets the gradient loop treat all
  // sets alike.
  const Mat3 one = mat3_identity();
  std::copy(one.begin(), one.end(), rot.data());
  for (std::int64_t m = 2; m <= q; ++m) {
    const std::int64_t o = (m - 1) * n;
    for (std::int64_t a = 0; a < n; ++a) {
      // With n = 4, atom a = 1 of set m = 2 is entry (2 - 1) * 4 + 1 = 5 of the list. The entry is
      // an atom number from 1, and idx subtracts 1 for the spans.
      const std::size_t i = idx(a, m);
      fx[o + a] = r.x[i], fy[o + a] = r.y[i], fz[o + a] = r.z[i];
    }
    // The averaging below relies on rotate leaving the superposed coordinates in these slices; u
    // is kept for turning the gradient back.
    Mat3 u{};
    rotate(rx.span(), ry.span(), rz.span(), n, fx.span().subspan(z(o), z(n)), fy.span().subspan(z(o), z(n)),
           fz.span().subspan(z(o), z(n)), u, false, 1, m);
    std::copy(u.begin(), u.end(), rot.data() + 9 * (m - 1));
  }
  const double inv = 1.0 / static_cast<double>(q);
  for (std::int64_t a = 0; a < n; ++a) {
    double sx = 0, sy = 0, sz = 0;
    for (std::int64_t m = 0; m < q; ++m) sx += fx[m * n + a], sy += fy[m * n + a], sz += fz[m * n + a];
    ax[a] = sx * inv, ay[a] = sy * inv, az[a] = sz * inv;
  }
  double sum = 0.0;
  for (std::int64_t m = 1; m <= q; ++m) {
    const double* u = rot.data() + 9 * (m - 1);  // by columns
    const std::int64_t o = (m - 1) * n;
    for (std::int64_t a = 0; a < n; ++a) {
      // For q = 2 and w = 300, superposed x values of 1.0 and 1.2 average to 1.1. The deviations
      // are -0.1 and 0.1, the squares sum to 0.02, and the energy is 6.
      const double dx = fx[o + a] - ax[a], dy = fy[o + a] - ay[a], dz = fz[o + a] - az[a];
      sum += dx * dx + dy * dy + dz * dz;
      // U^T d: row j of U^T is column j of U.
      const std::size_t i = idx(a, m);
      // The deviation is expressed in the frame of set 1, but the gradient belongs to the atom's
      // own coordinates, hence the back-rotation. The average adds no term of its own, because an
      // atom's deviations over the q sets sum to zero; the fitted rotations are treated as
      // constants.
      const double w2 = 2.0 * w;
      g.dx[i] += w2 * (u[0] * dx + u[1] * dy + u[2] * dz);
      g.dy[i] += w2 * (u[3] * dx + u[4] * dy + u[5] * dz);
      g.dz[i] += w2 * (u[6] * dx + u[7] * dy + u[8] * dz);
    }
  }
  return w * sum;
}

// The energy is set afresh, but the gradient is added to what deriv() already holds, so the caller
// must clear the derivatives before the first energy term.
void enencs(double& energy) {
  Ncs& s = ncs();
  energy = 0.0;
  const std::size_t na = static_cast<std::size_t>(mtf().NATOM);
  const Coord& c = coord();
  Deriv& d = deriv();
  const Positions r{{c.X.data(), na}, {c.Y.data(), na}, {c.Z.data(), na}};
  const Gradient g{{d.DX.data(), na}, {d.DY.data(), na}, {d.DZ.data(), na}};
  for (std::int64_t grp = 1; grp <= s.NCS_NGROUP; ++grp) {
    energy += enencs_group(s.lists[z(grp)].span(), s.NCS_NATOM[z(grp)], s.NCS_NEQUIV[z(grp)], s.NCS_WEIGHT[z(grp)],
                           r, g);
  }
}

// ---- Restraint groups ----

namespace {

// One EQUIvalence of group g; `acc` holds the sets appended so far (`used`
// entries).  A set that fails the size or name checks is not appended.
// A refused selection appends nothing and turns `whole` false.
void equivalence(std::int64_t g, std::span<std::int64_t> flags, std::span<std::int64_t> acc, std::int64_t& used,
                 bool& group_error, bool& whole) {
  Ncs& s = ncs();
  const Mtf& mt = mtf();
  const Coord& c = coord();
  const std::int64_t natom = mt.NATOM;
  std::int64_t count = 0;
  std::fill(flags.begin(), flags.end(), 0);  // no stale index list as PREVious
  if (!read_atom_selection("NCS-restraints", flags, count)) {
    whole = false;
    return;
  }
  // The set is counted before it is checked, so that the messages can give its number; a set that
  // fails is uncounted again further down.
  const std::int64_t m = ++s.NCS_NEQUIV[z(g)];
  bool removed = false;
  // Has to come before makind, while flags still holds one 0 or 1 per atom.
  for (std::int64_t i = 1; i <= natom; ++i) {
    if (flags[z(i - 1)] == 1 && !initia(i, c.X, c.Y, c.Z)) {
      flags[z(i - 1)] = 0;
      --count;
      removed = true;
    }
  }
  if (removed) {
    wrout(" NCS-WRN: Unknown atoms present in equivalence selection.");
    wrout(" NCS-WRN: These atoms have been de-seleced.");
    wrout(" NCS-WRN" + ff::I(count, 7) + " atoms have now been selected out of" + ff::I(natom, 7));
  }
  // From here on the first `count` entries of flags are atom numbers, no longer per-atom marks.
  count = makind(flags);
  // The first set fixes the number, order and names of the atoms that later sets must match. If it
  // is empty, `used` stays 0 and ncs_group drops the group.
  if (m == 1) {
    s.NCS_NATOM[z(g)] = count;
    group_error = false;
    std::copy_n(flags.begin(), count, acc.begin());
    used = count;
    return;
  }
  const std::int64_t n = s.NCS_NATOM[z(g)];
  bool bad = false;
  if (count == 0) {
    wrout(" %NCS-WRN: Zero atoms in equivalence selection: ");
    wrout(" empty equivalence set " + ff::I(m, 6) + " in group " + ff::I(g, 6));
  }
  // acc has room for natom entries, and this test keeps the copy at the end within it. With 100
  // atoms and sets of 40, a third set would need 120 entries and is refused.
  if (count == n && n * m > natom) {
    wrout(" %NCS-ERR: Too many equivalence specified: ");
    wrout(" number of equiv. (" + ff::I(m, 6) + ") x  number of unique atoms (" + ff::I(n, 6) +
          ") > number of atoms in molecule");
    bad = true;
  }
  if (count != n) {
    wrout(" %NCS-ERR: For NCS group " + ff::I(g, 2) + " number of atoms does not match:");
    wrout(" # atoms in equivalence set " + ff::I(m, 2) + " = " + ff::I(count, 6) + " # atoms in equivalence set 1 = " +
          ff::I(n, 6) + " !!!");
    bad = true;
  }
  // Sets are paired by position, so atom a must agree in residue name and atom name with atom a of
  // set 1. Segment and residue numbers are not compared. With unequal counts only the common part
  // is checked.
  for (std::int64_t a = 1; a <= std::min(n, count); ++a) {
    const std::int64_t i = flags[z(a - 1)], i1 = acc[z(a - 1)];
    const bool res_differs = mt.RESNAME(i) != mt.RESNAME(i1);
    if (!res_differs && mt.NAME(i) == mt.NAME(i1)) continue;
    wrout(" %NCS-ERR: For NCS group " + ff::I(g, 2) + ", equivalence set " + ff::I(m, 2) + ", atom " + ff::I(a, 5) +
          " :");
    if (res_differs)
      wrout(" RES = " + pad4(mt.RESNAME(i)) + ", while RES from set 1 = " + pad4(mt.RESNAME(i1)));
    else
      wrout(" TYPE = " + pad4(mt.NAME(i)) + ", while TYPE from set 1 = " + pad4(mt.NAME(i1)));
    bad = true;
  }
  // The error state lasts for the rest of the group: after one bad set, later sets raise the
  // warning too. Whether a set is appended depends on its own checks alone.
  group_error = group_error || bad;
  if (group_error) wrndie(-1, "NCS-restraints", "Improperly defined non-crystallographic symmetry");
  if (bad) {
    // Not appended: its entries would not pair with set 1.
    --s.NCS_NEQUIV[z(g)];
    return;
  }
  std::copy_n(flags.begin(), n, acc.begin() + used);
  used += n;
}

// Takes the next group slot, collects its sets in the scratch array acc, and at the end copies
// them into a list of exact size. A group that turns out unusable gives its slot back by lowering
// NCS_NGROUP.
void ncs_group(std::span<std::int64_t> flags, std::span<std::int64_t> acc) {
  Ncs& s = ncs();
  s.NCS_RESTRAINTS = true;
  if (s.NCS_NGROUP < MAXNGR) {
    ++s.NCS_NGROUP;
  } else {
    wrndie(-5, "NCS-restraints", "MAXNGR (max. no. of NCS groups) exceeded");
  }
  const std::int64_t g = s.NCS_NGROUP;
  // A group read into the last slot replaces it from the start.
  s.lists[z(g)].reset();
  s.NCS_NEQUIV[z(g)] = 0;
  s.NCS_NATOM[z(g)] = 0;
  s.NCS_WEIGHT[z(g)] = 300.0;
  s.NCS_SIGB[z(g)] = 2.0;
  std::int64_t used = 0;
  bool group_error = false, whole = true;
  parse_block("NCS-restraints-group>", [&] {
    const std::string key = word_key(4);
    if (key == "HELP") zebhelp("zeb-ncs-restraints-group");
    else if (key == "EQUI") equivalence(g, flags, acc, used, group_error, whole);
    else if (key == "WEIG") nextf("WEIGht-ncs=", s.NCS_WEIGHT[z(g)]);
    else if (key == "SIGB") nextf("SIGB-ncs=", s.NCS_SIGB[z(g)]);
    else return false;
    return true;
  });
  if (!whole) {
    // A group with a refused selection is not defined.
    selection_refused("NCS GROUp", "no group defined");
    s.NCS_NEQUIV[z(g)] = 0;
    s.NCS_NATOM[z(g)] = 0;
    --s.NCS_NGROUP;
  } else if (used >= 1) {
    // Rejected sets were uncounted, so this product equals `used`. The sets lie back to back,
    // which is the layout enencs_group indexes.
    HeapArray<std::int64_t> l(s.NCS_NEQUIV[z(g)] * s.NCS_NATOM[z(g)]);
    std::copy_n(acc.begin(), l.size(), l.data());
    s.lists[z(g)] = std::move(l);
  } else {
    // No atoms were collected, so the slot is free for the next GROUp.
    --s.NCS_NGROUP;
  }
}

// Repeats the superposition of the energy routine on copies of the current coordinates, this time
// for printing; neither atoms nor gradient change.
void ncs_listing() {
  Ncs& s = ncs();
  if (s.NCS_NGROUP == 0) {
    wrout(" No NCS equivalences are defined!!!");
    return;
  }
  wrout(" NOTE: The first EQUIvalence set defined in a GROUp is taken as the reference!");
  const Coord& c = coord();
  const Mat3 one = mat3_identity();
  for (std::int64_t g = 1; g <= s.NCS_NGROUP; ++g) {
    const std::int64_t n = s.NCS_NATOM[z(g)], q = s.NCS_NEQUIV[z(g)];
    wrout(" NCS group " + ff::I(g, 2) + " has " + ff::I(q, 2) + " sets of equivalent atoms:");
    HeapArray<double> rx(n), ry(n), rz(n), mx(n), my(n), mz(n);
    for (std::int64_t a = 1; a <= n; ++a) {
      const std::int64_t i = s.atom(g, a, 1);
      rx[a - 1] = c.X(i), ry[a - 1] = c.Y(i), rz[a - 1] = c.Z(i);
    }
    // The loop below starts at set 2, so the identity of the reference set is declared here as
    // entry 1.
    opsdcl("ROT_" + std::to_string(g), one, 0.0, 0.0, 0.0, 0.0, 1);
    opsdcl("ROTINV_" + std::to_string(g), one, 0.0, 0.0, 0.0, 0.0, 1);
    for (std::int64_t m = 2; m <= q; ++m) {
      wrout("");
      wrout("");
      wrout("  Equivalence set " + ff::I(m, 2) + " :");
      wrout("");
      for (std::int64_t a = 1; a <= n; ++a) {
        const std::int64_t i = s.atom(g, a, m);
        mx[a - 1] = c.X(i), my[a - 1] = c.Y(i), mz[a - 1] = c.Z(i);
      }
      Mat3 u{};
      rotate(rx.span(), ry.span(), rz.span(), n, mx.span(), my.span(), mz.span(), u, true, g, m);
    }
  }
  for (std::int64_t g = 1; g <= s.NCS_NGROUP; ++g) {
    wrout("");
    wrout(" NCS GROUP NO. " + ff::I(g, 2) + ":");
    wrout(" Effective force constant for NCS positional restraints =" + ff::F(s.NCS_WEIGHT[z(g)], 10, 2) +
          " Kcal/mol-A**2");
    wrout(" Target deviation of NCS related B factors from average = " + ff::F(s.NCS_SIGB[z(g)], 8, 3) + " A**2");
    wrout("");
  }
}

void ncs_restraints() {
  const std::int64_t natom = mtf().NATOM;
  // Scratch shared by all groups of the statement, one entry per atom. It is enough for acc
  // because equivalence refuses sets that would exceed natom entries.
  HeapArray<std::int64_t> flags(natom), acc(natom);
  parse_block("NCS-restraints>", [&] {
    const std::string key = word_key(4);
    if (key == "HELP") {
      zebhelp("zeb-ncs-restraints");
    } else if (key == "INIT") {
      ncsfin();
      ncsinr();
    } else if (key == "GROU") {
      ncs_group(flags.span(), acc.span());
    } else if (is_query()) {
      ncs_listing();
    } else {
      return false;
    }
    return true;
  });
}

// ---- Strict operators ----

std::string row_f126(const Mat3& a, int i) {
  return std::string(10, ' ') + ff::F(m3(a, i, 1), 12, 6) + ff::F(m3(a, i, 2), 12, 6) + ff::F(m3(a, i, 3), 12, 6);
}

std::string translation_line(const Vec3& t) {
  return " Translation vector = (" + ff::F(t[0], 10, 4) + ff::F(t[1], 10, 4) + ff::F(t[2], 10, 4) + ")";
}

bool is_rotation_keyword(const std::string& key) {
  return key == "MATR" || key == "EULE" || key == "LATT" || key == "SPHE" || key == "AXIS";
}

// The SKEW> and XNCS> sub-statements: a matrix and a translation.
void matrix_block(const char* prompt, const char* help, Mat3& rot, Vec3& trans) {
  // rot and trans must hold starting values on entry: a sub-statement that gives only a
  // translation leaves the matrix as it was, and the reverse.
  parse_block(prompt, [&] {
    const std::string key = word_key(4);
    if (key == "HELP") {
      zebhelp(help);
    } else if (key == "TRAN") {
      double v[3] = {trans[0], trans[1], trans[2]};
      nextvf("TRANslation= ", v);
      trans = {v[0], v[1], v[2]};
    } else if (is_rotation_keyword(key)) {
      matpar(key, rot);
    } else if (is_query()) {
      matpri(rot);
      wrout(translation_line(trans));
      wrout("");
    } else {
      return false;
    }
    return true;
  });
}

// Lives for one NCS-strict statement. A skew therefore applies to the relations that follow it in
// the same block; operators already composed do not change, and the next block starts from the
// identity again.
struct StrictState {
  Mat3 skew = mat3_identity();
  Mat3 skew_inverse = mat3_identity();
  Vec3 skew_vector{};
  bool skew_given = false;
  bool skew_singular = false;
};

// The image lists depend on the operators, so a change of operators makes them out of date. At
// least pair 1 is flagged, even when no interaction-group pair is defined yet.
void mark_pair_lists() { nbd_rebuild_all(1, std::max<std::int64_t>(igroups().NPIG, 1)); }

void read_skew(StrictState& st) {
  st.skew_given = true;
  matrix_block("SKEW>", "zeb-ncs-strict-skew", st.skew, st.skew_vector);
  for (int i = 1; i <= 3; ++i) wrout(row_f126(st.skew, i));
  // minvv works in place, so it gets a copy and the skew matrix itself survives for
  // compose_relation.
  std::array<double, 9> a = st.skew;
  std::array<std::int64_t, 3> l{}, m{};
  double det = 0.0;
  (void)minvv(a, 3, det, l, m);  // a singular matrix shows as the determinant 0 printed below
  st.skew_inverse = a;
  wrout(" Determinant of skew matrix = " + ff::F(det, 12, 6));
  wrout("");
  // Just an exact zero counts as singular. The flag makes read_relation refuse relations until
  // another SKEW yields a non-zero determinant.
  st.skew_singular = det == 0.0;
  if (st.skew_singular) {
    wrndie(-1, "NCS-strict", " Skew matrix is singular!!");
  } else {
    wrout(" INVERSE OF SKEW MATRIX:");
    for (int i = 1; i <= 3; ++i) wrout(row_f126(st.skew_inverse, i));
  }
  wrout(" SKEW VECTOR:");
  wrout(std::string(10, ' ') + ff::F(st.skew_vector[0], 12, 6) + ff::F(st.skew_vector[1], 12, 6) +
        ff::F(st.skew_vector[2], 12, 6));
}

void read_relation(StrictState& st, bool xncs) {
  Ncs& s = ncs();
  Mat3 rot = mat3_identity();
  Vec3 trans{};
  if (st.skew_singular) {
    // No inverse to compose with: the relation is read and dropped.
    wrndie(-1, "NCS-strict", "relation refused while the skew matrix is singular");
    // The sub-statement is still read to its end, so that its words are not taken for words of the
    // enclosing block.
    matrix_block("XNCS>", "zeb-ncs-strict-ncsrelation", rot, trans);
    return;
  }
  s.NCS_STRICT = true;
  if (!st.skew_given) wrout(" SKEW TRANSFORMATION HAS NOT BEEN GIVEN, ASSUMING IDENTITY");
  matrix_block("XNCS>", "zeb-ncs-strict-ncsrelation", rot, trans);
  // An identity relation would duplicate operator 1, so it is not stored. The comparison is exact:
  // a matrix that differs by rounding is kept as an operator of its own.
  if (rot == mat3_identity() && trans == Vec3{0.0, 0.0, 0.0}) return;
  if (s.NCS_NOP < MNCSYM) {
    // NCS_NXOP is a count of leading operators, not a mark on single ones, so XNCS relations have
    // to come before NCSR ones. After one NCSR and then one XNCS the counts are NOP = 3 and NXOP =
    // 2, and the first two would be the identity and the NCSR relation.
    ++s.NCS_NOP;
    if (xncs) ++s.NCS_NXOP;
    declar_real("NCS", static_cast<double>(s.NCS_NXOP));
  } else {
    wrndie(-5, "NCS", "exceeded MNCSYM parameter --> recompile program");
  }
  s.NCSOP[z(s.NCS_NOP)] = compose_relation(st.skew, st.skew_inverse, st.skew_vector, rot, trans);
}

void strict_listing() {
  const Ncs& s = ncs();
  if (s.NCS_NOP == 1) {
    wrout(" No NCS strict symmetry operators are defined.");
    return;
  }
  wrout("");
  wrout(" THERE ARE " + ff::I(s.NCS_NOP, 2) + " NCS RELATIONS DEFINED, INCLUDING IDENTITY");
  wrout(" The first " + ff::I(s.NCS_NXOP, 2) + " will be used for structure factor calculations;");
  wrout("     all will be used for non-bonded interactions.");
  wrout(" The operators give the NCS related atoms in the");
  wrout(" same frame as the input coordinates:");
  for (std::int64_t k = 1; k <= s.NCS_NOP; ++k) {
    wrout("");
    wrout("");
    wrout(" RELATION NO. " + ff::I(k, 2) + ":");
    matpri(s.NCSOP[z(k)].rot);
    wrout(translation_line(s.NCSOP[z(k)].trans));
    wrout("");
  }
}

void ncs_strict() {
  Ncs& s = ncs();
  StrictState st;
  parse_block("NCS-strict>", [&] {
    const std::string key = word_key(4);
    if (key == "HELP") {
      zebhelp("zeb-ncs-strict");
    } else if (key == "INIT") {
      // The branches that can change operators flag the pair lists themselves; the query leaves
      // them valid.
      mark_pair_lists();
      ncsins();
    } else if (key == "SKEW") {
      mark_pair_lists();
      read_skew(st);
    } else if (key == "XNCS") {
      mark_pair_lists();
      read_relation(st, true);
    } else if (key == "NCSR") {
      mark_pair_lists();
      read_relation(st, false);
    } else if (is_query()) {
      strict_listing();
    } else {
      return false;
    }
    return true;
  });
  // Runs after the whole block, so the declared symbols show the final set of operators, the
  // identity included as entry 1.
  for (std::int64_t k = 1; k <= s.NCS_NOP; ++k) {
    const NcsOperator& op = s.NCSOP[z(k)];
    opsdcl("NCSOP", op.rot, op.trans[0], op.trans[1], op.trans[2], 0.0, k);
  }
}

}  // namespace

// Expresses a relation given in the skewed frame in the frame of the input coordinates: x' = S (R
// S^-1 (x - v) + t) + v, with S the skew matrix and v the skew vector. Multiplied out, the
// rotation is S R S^-1 and the translation S t + v - (S R S^-1) v. Without a skew, rot and trans
// come back unchanged.
NcsOperator compose_relation(const Mat3& skew, const Mat3& skew_inverse, const Vec3& skew_vector, const Mat3& rot,
                             const Vec3& trans) {
  auto mul = [](const Mat3& a, const Mat3& b) {
    Mat3 c{};
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) {
        double v = 0.0;
        for (int k = 1; k <= 3; ++k) v += m3(a, i, k) * m3(b, k, j);
        m3(c, i, j) = v;
      }
    return c;
  };
  auto apply = [](const Mat3& a, const Vec3& v) {
    Vec3 r{};
    for (int i = 1; i <= 3; ++i) r[z(i - 1)] = m3(a, i, 1) * v[0] + m3(a, i, 2) * v[1] + m3(a, i, 3) * v[2];
    return r;
  };
  NcsOperator op;
  op.rot = mul(mul(skew, rot), skew_inverse);
  const Vec3 st = apply(skew, trans), ms = apply(op.rot, skew_vector);
  // Take S as the identity, t = 0, v = (10, 0, 0) and a half turn about z. The rotated v is (-10,
  // 0, 0), so the translation is (20, 0, 0), and a point at x = 12 goes to -12 + 20 = 8, its
  // counterpart about the axis through x = 10.
  for (std::size_t i = 0; i < 3; ++i) op.trans[i] = st[i] + skew_vector[i] - ms[i];
  return op;
}

void ncspar() {
  nextwd("NCS-qualifier=");
  const std::string key = word_key(4);
  if (key == "HELP") zebhelp("zeb-ncs");
  else if (key == "REST") ncs_restraints();
  else if (key == "STRI") ncs_strict();
  else dsperr("NCS", "unknown qualifier");
}

namespace {
const bool registered = [] {
  register_global_term(slot::NCS, [](double& e) { enencs(e); });
  // ncsfin must run before ncsinr here too: first the lists go, then the group count.
  register_scratc(ScratcStep::Ncs, {[] { return ncs().NCS_LIST(1) != 0; }, [] {
                                      ncsfin();
                                      ncsinr();
                                    }});
  // The selections by distance to images (SAROund) see the strict operators
  // (row-major matrices).
  SelectionCrystal& s = selection_crystal();
  // Without strict symmetry the answer is 1, so a caller looping over the operators still handles
  // the identity.
  s.nncsop = [] { return ncs().NCS_STRICT ? ncs().NCS_NOP : std::int64_t{1}; };
  s.ncsop = [](std::int64_t k, Mat3& rot, Vec3& trans) {
    // Operators are stored by columns and the receiver expects rows, so this copy transposes. Row
    // 1, column 2 (i = 0, j = 1) is read from position 3 and written to position 1.
    const NcsOperator& o = ncs_operator(k);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j)
        rot[static_cast<std::size_t>(3 * i + j)] = o.rot[static_cast<std::size_t>(i + 3 * j)];
      trans[static_cast<std::size_t>(i)] = o.trans[static_cast<std::size_t>(i)];
    }
  };
  return true;
}();
// These objects register the statement and the routines when they are constructed, during static
// initialisation.
const StatementRegistrar ncs_stmt("NCS", [] { ncspar(); });
const RoutineRegistrar ncsinr_routine("ncsinr", [] { ncsinr(); });
const RoutineRegistrar ncsins_routine("ncsins", [] { ncsins(); });
const RoutineRegistrar ncsfin_routine("ncsfin", [] { ncsfin(); });
}  // namespace

}  // namespace zeb
