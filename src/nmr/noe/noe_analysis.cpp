// NOE analysis: the HIGH and 3DPO potentials, violation print-out, restraint output, distance updates, reclassification and prediction.
#include "nmr/noe/noe_analysis.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "geometry/point_cells.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "model/read_selection.hpp"
#include "services/fformat.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/sort.hpp"
#include "services/state.hpp"
#include "services/string.hpp"
#include "services/vfynum.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "store/pickc.hpp"

namespace zeb {
namespace {

// Serves as a lower limit in two units: on a distance in centre() and at the end of r6(), and on a
// squared distance inside the pair loops, where 1e-10 corresponds to a distance of 1e-5. Both uses
// keep later divisions finite when atoms or centres coincide.
constexpr double kFloor = 1e-10;
constexpr double kSqrt2 = 1.4142135623730951;

// Messages of the multidimensional potentials said once per evaluation call.
constexpr unsigned kSaidIncomplete = 1u, kSaidBounds = 2u;

// Cuts or blank-fills to exactly four characters, so that class names line up in the print-out:
// "NIL" becomes "NIL ".
std::string pad4(std::string_view s) {
  std::string t(s.substr(0, std::min<std::size_t>(s.size(), 4)));
  t.resize(4, ' ');
  return t;
}

// ---- HIGH and 3DPO ----

// One member restraint of a group: its distance and what its gradient needs.
struct Member {
  // Index of the selection pair in the store; gradient() uses it to find the same atoms that gave
  // r.
  std::int64_t pair = 0;
  double r = 0.0;
  double vx = 0.0, vy = 0.0, vz = 0.0;  // centre vector c_i - c_j
  bool r6 = false;                      // R-6 over the atom pairs (3DPO)
  // Filled by r6() alone, which counts up from this zero, so a Member has to be fresh when it is
  // passed in.
  double n = 0.0;                       // number of atom pairs
  // Set by the potential once the distances of the whole group are known, and before gradient() is
  // called.
  double F = 0.0;                       // dE/dr
};

// Lives for one group of one evaluation call and holds references only. Distances are computed
// first, then the energy, and the gradient last, because the force on one member depends on the
// distances of the others.
struct Group {
  NoeMultidCall& call;
  const NoeStore& s;

  // Atom numbers from the store start at 1 and the coordinate spans at 0, hence the shift by one
  // here and in add().
  double x(std::int64_t a) const { return call.atoms.r.x[static_cast<std::size_t>(a - 1)]; }
  double y(std::int64_t a) const { return call.atoms.r.y[static_cast<std::size_t>(a - 1)]; }
  double z(std::int64_t a) const { return call.atoms.r.z[static_cast<std::size_t>(a - 1)]; }
  // Accumulates, so atoms that occur in several members or sets collect all their contributions.
  void add(std::int64_t a, double fx, double fy, double fz) const {
    const auto k = static_cast<std::size_t>(a - 1);
    call.g.dx[k] += fx, call.g.dy[k] += fy, call.g.dz[k] += fz;
  }

  // Centre distance of restraint m's first pair, floored as the energy floors it.
  void centre(std::int64_t m, Member& mb) const {
    // Both sets must hold at least one atom, because the coordinate sums are divided by the set
    // sizes.
    mb.pair = s.first_pair(m);
    double ix = 0, iy = 0, iz = 0, jx = 0, jy = 0, jz = 0;
    const auto is = s.iset(mb.pair), js = s.jset(mb.pair);
    for (std::int64_t a : is) ix += x(a), iy += y(a), iz += z(a);
    for (std::int64_t b : js) jx += x(b), jy += y(b), jz += z(b);
    const double ni = static_cast<double>(is.size()), nj = static_cast<double>(js.size());
    mb.vx = ix / ni - jx / nj, mb.vy = iy / ni - jy / nj, mb.vz = iz / ni - jz / nj;
    // The floor matters for gradient(), which divides by r: two coinciding centres would otherwise
    // give 0/0 there.
    mb.r = std::max(std::sqrt(mb.vx * mb.vx + mb.vy * mb.vy + mb.vz * mb.vz), kFloor);
  }

  // (N / sum r_ab^-6)^(1/6) over the atom pairs of restraint m's first pair.
  void r6(std::int64_t m, Member& mb) const {
    // Because of the factor N this is a mean, not a sum: equal distances give back that distance.
    // Two pairs at 2 and 4 give sum = 1/64 + 1/4096 = 0.01587, N/sum = 126 and r = 2.24, close to
    // the shorter one.
    mb.pair = s.first_pair(m);
    mb.r6 = true;
    double sum = 0.0;
    for (std::int64_t a : s.iset(mb.pair)) {
      for (std::int64_t b : s.jset(mb.pair)) {
        const double ex = x(a) - x(b), ey = y(a) - y(b), ez = z(a) - z(b);
        const double inv = 1.0 / std::max(ex * ex + ey * ey + ez * ez, kFloor);
        sum += inv * inv * inv;
        mb.n += 1.0;
      }
    }
    // The sixth root is taken as the cube root of the square root.
    mb.r = std::max(std::cbrt(std::sqrt(mb.n / sum)), kFloor);
  }

  // Turns dE/dr of one member into Cartesian derivatives with the chain rule that fits the way r
  // was made, R-6 or centre. The parts added to the two sets cancel in total, so no net force
  // arises.
  void gradient(const Member& mb) const {
    if (mb.F == 0.0) return;
    const auto is = s.iset(mb.pair), js = s.jset(mb.pair);
    if (mb.r6) {
      // From r = (N / sum)^(1/6) follows dr/dx_a = r^7 / N * r_ab^-8 * (x_a - x_b). For a single
      // pair this reduces to (x_a - x_b) / r, the slope of a plain distance.
      const double f = mb.F * std::pow(mb.r, 7) / mb.n;
      for (std::int64_t a : is) {
        for (std::int64_t b : js) {
          const double ex = x(a) - x(b), ey = y(a) - y(b), ez = z(a) - z(b);
          // The same floor as in r6(), so that the slope uses the same pair distances as the
          // value.
          const double inv = 1.0 / std::max(ex * ex + ey * ey + ez * ez, kFloor);
          const double i4 = inv * inv;
          const double k = f * i4 * i4;
          add(a, k * ex, k * ey, k * ez);
          add(b, -k * ex, -k * ey, -k * ez);
        }
      }
      return;
    }
    // Moving one atom shifts the centre of its set by only 1/size of the step, and the vector
    // divided by r is the direction of the distance. Each set therefore has its own divisor.
    const double fi = mb.F / (static_cast<double>(is.size()) * mb.r);
    const double fj = mb.F / (static_cast<double>(js.size()) * mb.r);
    for (std::int64_t a : is) add(a, fi * mb.vx, fi * mb.vy, fi * mb.vz);
    for (std::int64_t b : js) add(b, -fj * mb.vx, -fj * mb.vy, -fj * mb.vz);
  }

  void high(std::int64_t o, double& en) const;
  void dpo3(std::int64_t o, double& en) const;
};

// The penalty of HIGH: quadratic up to 0.1, then linear with the same slope.
double h(double x) { return x < 0.1 ? x * x : 0.01 + 0.2 * (x - 0.1); }
// Has to switch at the same point as h(). At 0.1 both branches give the value 0.01 and the slope
// 0.2, so energy and force are continuous; beyond it the force stays constant however large the
// deviation.
double hslope(double x) { return x < 0.1 ? 2.0 * x : 0.2; }

// A term of one member pair with its slopes with respect to r1 and r2.
struct Term {
  // Value and slopes are kept together so that a scale factor applied late reaches all three;
  // scaling v alone would make the gradient disagree with the energy.
  double v = 0.0, d1 = 0.0, d2 = 0.0;
  void scale(double f) { v *= f, d1 *= f, d2 *= f; }
};

// g(r; a, b): outside the range [a, b] the penalty of the distance to it.
Term range_term(double r, double a, double b, bool of_r1) {
  // A term depends on one distance only, so the slope for the other stays 0. With r = 5.3 and b =
  // 5.0 the excess 0.3 gives v = 0.01 + 0.2 * 0.2 = 0.05 and slope 0.2. Below a the slope is
  // negative, since a growing r reduces the penalty.
  Term t;
  double slope = 0.0;
  if (r > b) t.v = h(r - b), slope = hslope(r - b);
  else if (r < a) t.v = h(a - r), slope = -hslope(a - r);
  (of_r1 ? t.d1 : t.d2) = slope;
  return t;
}

// The band term: x along the diagonal, with dx/dr1 = s1 / sqrt 2 and dx/dr2 = -s1 / sqrt 2.
Term band_term(double x, double s1) {
  // Expects x >= 0: h() would take a negative x as quadratic and give a positive penalty. The
  // callers choose the branch so that x is above 0, and an untouched Term means the point lies
  // inside the band.
  Term t;
  if (x == 0.0) return t;
  t.v = h(x);
  const double sl = hslope(x) / kSqrt2;
  t.d1 = s1 * sl, t.d2 = -s1 * sl;
  return t;
}

// Takes the members two at a time and scores each two under both ways of giving the two ranges to
// the two distances. sa and sb sum these scores over the whole group and the energy is their
// product, so it vanishes as soon as one arrangement fits every two members.
void Group::high(std::int64_t o, double& en) const {
  const auto c = static_cast<std::size_t>(s.NOE_CLASS[o]);
  const std::int64_t ncou = s.NCOU[c];
  // These arrays limit the group to NOE_NCOU_MAX members. Their zero start matters, because the
  // slopes are accumulated.
  std::array<Member, NOE_NCOU_MAX> mb{};
  std::array<double, NOE_NCOU_MAX> dsa{}, dsb{};
  for (std::int64_t k = 0; k < ncou; ++k) {
    // The message does not stop the evaluation: the centre distance is used whatever averaging the
    // class asks for.
    if (s.AVER[c] != noe_code::CENT) wrout("%ENOE-ERR: averaging - check code");
    centre(o + k, mb[static_cast<std::size_t>(k)]);
  }
  double sa = 0.0, sb = 0.0;
  for (std::int64_t k = 0; k < (ncou + 1) / 2; ++k) {
    // For NCOU = 4 the members are o and o+1 in the first round, o+2 and o+3 in the second; kp and
    // kq are the matching places 0, 1 and 2, 3 in the local arrays.
    const std::int64_t P = o + 2 * k, Q = P + 1;
    const auto kp = static_cast<std::size_t>(2 * k), kq = kp + 1;
    // For this potential the store fields have another meaning than for a plain restraint:
    // NOE_DISTANCE and NOE_LOWER_ERROR are the lower and upper end of a range, and
    // NOE_HIGHER_ERROR is a limit of the band on the difference of the two distances.
    const double aP = s.NOE_DISTANCE[P], bP = s.NOE_LOWER_ERROR[P], cP = s.NOE_HIGHER_ERROR[P];
    const double aQ = s.NOE_DISTANCE[Q], bQ = s.NOE_LOWER_ERROR[Q], cQ = s.NOE_HIGHER_ERROR[Q];
    const double r1 = mb[kp].r, r2 = mb[kq].r;

    // Arrangement A: P in range P, Q in range Q; B swapped.
    Term A1 = range_term(r1, aP, bP, true), A2 = range_term(r2, aQ, bQ, false);
    Term B1 = range_term(r1, aQ, bQ, true), B2 = range_term(r2, aP, bP, false);
    Term DA, DB;
    // Arrangement A wants r2 - r1 between cP and cQ. With r1 = 3, r2 = 5, cP = 1 and cQ = 1.5 the
    // difference 2 is 0.5 too large, so the second branch gives x = 0.5 / 1.414 = 0.354, and its
    // sign -1 reflects that a larger r1 would help.
    if (r1 + cP > r2) DA = band_term((r1 + cP - r2) / kSqrt2, 1.0);
    else if (r2 > r1 + cQ) DA = band_term((r2 - cQ - r1) / kSqrt2, -1.0);
    // The swapped arrangement puts the same limits on r1 - r2 instead.
    if (r1 - cQ > r2) DB = band_term((r1 - cQ - r2) / kSqrt2, 1.0);
    else if (r2 > r1 - cP) DB = band_term((r2 + cP - r1) / kSqrt2, -1.0);

    // Scale L and the factor s of the nearer range, from the bounds alone.
    const double zz = std::abs(bQ - bP) + 0.1;
    // m repeats the gap between the upper ends plus 0.1, so it is at least 0.1 up to rounding. n
    // is the distance of the band from the diagonal, and is 0 when the relevant limit has the
    // other sign.
    double m, n;
    if (bQ > bP) {
      m = bQ + 0.1 - bP;
      n = cP > 0.0 ? cP / kSqrt2 : 0.0;
    } else {
      m = bP + 0.1 - bQ;
      n = cQ < 0.0 ? std::abs(cQ) / kSqrt2 : 0.0;
    }
    bool banded = false;
    double beta = 0.0, omega = 0.0;
    // Both limits positive means that the band lies wholly on one side of the diagonal. The last
    // condition is the same as omega >= 0.1, which keeps h(omega) at about 0.01 or more and so the
    // divisor of L above zero. beta is half the gap between the two ranges, 0 if they overlap.
    if (cP > 0.0 && cQ > 0.0 && cP * kSqrt2 >= 0.2) {
      banded = true, beta = std::max(0.0, (aQ - bP) / 2.0), omega = cP / kSqrt2;
    } else if (cP < 0.0 && cQ < 0.0 && std::abs(cQ) * kSqrt2 >= 0.2) {
      // Mirror case with both limits negative: the band is on the other side of the diagonal, so P
      // and Q change roles.
      banded = true, beta = std::max(0.0, (aP - bQ) / 2.0), omega = std::abs(cQ) / kSqrt2;
    }
    double L, sf;
    if (banded) {
      // Sets the height of the penalty from BHIG. With BHIG = 100, NCOU = 2, beta = 1 and omega =
      // 1, h is 0.19 for both, and L = 20 / (2 * 0.57) = 17.5. A larger group gets a smaller L per
      // two members, as its sums have more terms.
      L = 2.0 * std::sqrt(s.BHIG[c]) / (static_cast<double>(ncou) * (2.0 * h(beta) + h(omega)));
      // The constants 0.01 and 0.2 are value and slope of h() at 0.1, the point where it turns
      // linear; they must change together with h().
      const double u1 = L * h(m), u2 = L * hslope(m), u3 = L * h(n), u4 = 0.01 * L, u5 = 0.2 * L;
      const double K = u5 * (u1 + u3) + u4 * u2;
      // The larger root of (u1 + u3 + u4 * sf) * (u2 + u5 * sf) = zz, multiplied out to a
      // quadratic in sf with K as the linear coefficient. It is positive only while u2 * (u1 + u3)
      // is below zz.
      sf = (std::sqrt(K * K - 4.0 * u4 * u5 * (u2 * (u1 + u3) - zz)) - K) / (2.0 * u4 * u5);
      // Written as a negated comparison so that NaN is caught too. BHIG = 0, for example, makes L
      // and all of the u values 0 and the root 0/0.
      if (!(sf > 0.0)) sf = 0.0001;
    } else {
      sf = 1.0;
      // Without a separated band nothing is rescaled and L follows from the bounds alone. For
      // equal upper ends and n = 0, zz and m are both 0.1 and L = sqrt(0.1 / 0.008) = 3.54. Since
      // m is not below 0.1 except by rounding, the divisor stays positive.
      L = std::sqrt(zz / (0.2 * (0.4 * (m - 0.1) + 2.0 * n * n + 0.04)));
    }

    // Applies only when r1 lies below both ranges or above both. The term of the nearer range is
    // scaled: with bP = 4, bQ = 5 and r1 = 6, range Q is nearer and belongs to arrangement B for
    // r1, so B1 is scaled.
    if (aP > r1 && aQ > r1) (aP >= aQ ? B1 : A1).scale(sf);
    else if (r1 > bP && r1 > bQ) (bQ >= bP ? B1 : A1).scale(sf);
    // The same test for r2, where the arrangements are crossed: range Q belongs to A2 and range P
    // to B2.
    if (aP > r2 && aQ > r2) (aP >= aQ ? A2 : B2).scale(sf);
    else if (r2 > bP && r2 > bQ) (bQ >= bP ? A2 : B2).scale(sf);
    const double acP = std::abs(cP), acQ = std::abs(cQ);
    // When the two distances differ by more than both limits, the smaller of the two band
    // penalties is scaled; on a tie it is DB.
    if ((r2 > r1 + acQ && r2 > r1 + acP) || (r1 > r2 + acQ && r1 > r2 + acP)) (DA.v >= DB.v ? DB : DA).scale(sf);

    // The scaling above must be finished here, since the terms are now summed. The slopes below
    // carry the same factors L and 1.5 as the values.
    sa += L * (A1.v + A2.v + 1.5 * DA.v);
    sb += L * (B1.v + B2.v + 1.5 * DB.v);
    dsa[kp] += L * (A1.d1 + A2.d1 + 1.5 * DA.d1), dsa[kq] += L * (A1.d2 + A2.d2 + 1.5 * DA.d2);
    dsb[kp] += L * (B1.d1 + B2.d1 + 1.5 * DB.d1), dsb[kq] += L * (B1.d2 + B2.d2 + 1.5 * DB.d2);
  }
  // Scale and weight come from the first member alone; the weights of the other members have no
  // effect.
  const double U = s.SCAL[c] * s.NOE_WEIGHT[o];
  en += U * sa * sb;
  for (std::int64_t k = 0; k < ncou; ++k) {
    const auto j = static_cast<std::size_t>(k);
    // Product rule for sa * sb, which needs both complete sums and therefore a loop of its own
    // after the one above. When one arrangement is fully met its sum and its slopes are 0, so the
    // force vanishes together with the energy.
    mb[j].F = U * (dsa[j] * sb + dsb[j] * sa);
    gradient(mb[j]);
  }
}

// Restrains the geometric mean of the distances of restraints o and o+1 to an interval and
// penalises the deviation quadratically. The settings, the bounds and the weight are those of o.
void Group::dpo3(std::int64_t o, double& en) const {
  const auto c = static_cast<std::size_t>(s.NOE_CLASS[o]);
  std::array<Member, 2> mb{};
  for (std::int64_t k = 0; k < 2; ++k) {
    Member& m = mb[static_cast<std::size_t>(k)];
    if (s.AVER[c] == noe_code::R6) {
      r6(o + k, m);
    } else if (s.AVER[c] == noe_code::CENT) {
      centre(o + k, m);
    } else {
      wrout("%ENOE-ERR: averaging - check code");
      // Unlike in high(), an averaging code that does not fit ends the evaluation, so this group
      // adds neither energy nor gradient.
      return;
    }
  }
  // A writable name for the same store that s reads, so dm below sees the corrected value.
  NoeStore& st = call.s;
  const double X = s.RSWI[c], d = s.NOE_DISTANCE[o];
  // A lower error that reaches d would leave no positive base for the power below. The replacement
  // stays in the store after the evaluation: d = 2 with a lower error of 2 becomes 0.2 from then
  // on.
  if (st.NOE_LOWER_ERROR[o] >= d) st.NOE_LOWER_ERROR[o] = d / 10.0;
  const double dm = s.NOE_LOWER_ERROR[o], dp = s.NOE_HIGHER_ERROR[o];
  // NOE_DISTANCE is not a length here but enters as a quantity that falls with the twelfth power
  // of the distance. The smaller value d - dm therefore gives the upper bound: (d - dm) * X =
  // 1/4096 gives 2.
  const double upper = std::pow((d - dm) * X, -1.0 / 12.0), lower = std::pow(X * (d + dp), -1.0 / 12.0);
  // pow() gives infinity for a base of 0 and NaN for a negative one, which the finiteness tests
  // catch. The message appears once per evaluation call, but every group with such bounds is
  // skipped.
  if (d <= 0.0 || X <= 0.0 || !std::isfinite(upper) || !std::isfinite(lower)) {
    if (!(call.said & kSaidBounds)) wrout(" %ENOE-ERR: 3DPO bounds undefined");
    call.said |= kSaidBounds;
    return;
  }
  const double rho = std::sqrt(mb[0].r * mb[1].r);
  double delta = 0.0;
  if (rho > upper) delta = rho - upper;
  else if (rho < lower) delta = rho - lower;
  const double U = s.SCAL[c] * s.NOE_WEIGHT[o];
  en += U * delta * delta;
  for (Member& m : mb) {
    // d(rho)/dr = rho / (2 r), so the 2 of the squared deviation cancels. delta keeps its sign,
    // which gives the force its direction.
    m.F = U * delta * rho / m.r;
    gradient(m);
  }
}

// ---- Analysis of single restraints ----

struct Analysed {
  double R = 0.0, E = 0.0, delta = 0.0;  // distance used, energy, deviation field of the record
};

// The numbers are copied out at once because pickc() is shared and the next evaluation overwrites
// it.
Analysed analyse(std::int64_t r) {
  double en = 0.0;
  enoe(en, "ANAL", r);
  const Pickc& pk = pickc();
  return {pk(1), pk(2), pk(5)};
}

// Set 0: the working set; 1: the test set; any other: nothing.
bool in_set(const NoeStore& s, std::int64_t r, int set) {
  if (set == 0) return s.NOE_TEST[r] != s.NOE_CV_SET;
  if (set == 1) return s.NOE_TEST[r] == s.NOE_CV_SET;
  return false;
}

// Potentials that the routines below leave out class by class: each warns and goes on with the
// next class.
bool refused(std::int64_t pote) {
  return pote == noe_code::SYMM || pote == noe_code::HIGH || pote == noe_code::DPO3;
}

void print_line(const std::string& line) { put_line(units().PRINT_UNIT, line); }

// Nine blanks, then SEGID, RESID, RESNAME and NAME after a blank each.
std::string atom_line(std::int64_t a) {
  // The fields start at 10, 15, 20 and 25 and take up to four characters each, which fills the 29
  // exactly. Shorter names leave the blanks in place.
  const Mtf& m = mtf();
  std::string t(29, ' ');
  std::size_t at = 10;
  for (const std::string* f : {&m.SEGID(a), &m.RESID(a), &m.RESNAME(a), &m.NAME(a)}) {
    f->copy(t.data() + at, 4);
    at += 5;
  }
  return t;
}

void class_header(const NoeStore& s, std::size_t c) {
  // Both tables are indexed by the noe_code values, with a blank text at 0 for codes outside the
  // table. A new code needs an entry here and a wider range check below.
  static constexpr const char* kAver[] = {"      ", "R-6   ", "center", "sum   ", "R-3   "};
  static constexpr const char* kPote[] = {"           ", "biharmonic ", "square-well", "soft-square"};
  const std::int64_t av = s.AVER[c], po = s.POTE[c];
  print_line("");
  print_line(" " + std::string(78, '+'));
  print_line(" +++++++++++++++++++++++++++++++ CLASS " + pad4(s.NOE_CLASS_NAMES[c]) +
             " +++++++++++++++++++++++++++++++++++");
  print_line(" for this class: SCALe=" + ff::F(s.SCAL[c], 8, 3) + " AVERage=" + kAver[av >= 1 && av <= 4 ? av : 0] +
             " POTEntial=" + kPote[po >= 1 && po <= 3 ? po : 0]);
  const std::string square = "                 SQCOnstant=" + ff::F(s.SQCO[c], 8, 3) + " SQEXponent=" +
                             ff::I(s.SQEX[c], 5) + " SQOFfsets(+/-)=" + ff::F(s.SQOF[c], 8, 3) +
                             ff::F(s.SQMO[c], 8, 3);
  if (po == noe_code::BIHA) {
    print_line("                 TEMPerature=" + ff::F(s.TEMP, 8, 3));
  } else if (po == noe_code::SQUA) {
    print_line(square);
  } else if (po == noe_code::SOFT) {
    print_line(square);
    print_line("                 SOEXponent=" + ff::I(s.SOEX[c], 5) + " RSWItch=" + ff::F(s.RSWI[c], 8, 3) +
               " ASYMptote=" + ff::F(s.ASYM[c], 8, 3));
  }
  print_line(" ");
}

void restraint_block(const NoeStore& s, std::int64_t r, const Analysed& a) {
  // Shows the stored peak number, which need not equal the index r.
  print_line(" ========== restraint " + ff::I(s.NOE_PEAK[r], 5) + " ==========");
  for (std::int64_t p = s.first_pair(r); p <= s.last_pair(r); ++p) {
    print_line(" set-i-atoms");
    for (std::int64_t at : s.iset(p)) print_line(atom_line(at));
    print_line(" set-j-atoms");
    for (std::int64_t at : s.jset(p)) print_line(atom_line(at));
  }
  print_line(" R<average>=" + ff::F(a.R, 8, 3) + " NOE=" + ff::F(s.NOE_DISTANCE[r], 5, 2) + " (-" +
             ff::F(s.NOE_LOWER_ERROR[r], 5, 2) + "/+" + ff::F(s.NOE_HIGHER_ERROR[r], 5, 2) + ")" + " Delta=" +
             ff::F(a.delta, 8, 3) + "  E(NOE)=" + ff::F(a.E, 8, 3));
  const auto c = static_cast<std::size_t>(s.NOE_CLASS[r]);
  // The mark goes behind the average that the current analysis mode selects, if the class has that
  // average switched on; in other modes neither line gets it.
  const char* used = " (used in energy calculation)";
  if (s.NOE_RAVE_SWITCH[c] != "OFF")
    print_line(" running-averaged <R>=" + ff::F(s.NOE_RAVG[r], 8, 3) + (s.NOE_ANALYSE_MODE == "RAVE" ? used : ""));
  if (s.NOE_TAVE_SWITCH[c] != "OFF")
    print_line(" time-averaged <R>=" + ff::F(s.NOE_TAVG[r], 8, 3) + (s.NOE_ANALYSE_MODE == "TAVE" ? used : ""));
}

// One restraint as a line of ASSIgn: the first atoms of the i- and j-set of its first pair.
std::string assign_line(const NoeStore& s, std::int64_t r) {
  const Mtf& m = mtf();
  auto atom = [&](std::int64_t a) {
    return quote_name(m.SEGID(a)) + " " + quote_name(m.RESID(a)) + " " + quote_name(m.NAME(a));
  };
  // The numbers follow in the order distance, lower error, higher error. Both sets of the pair
  // need at least one atom, as their first entries are read.
  const std::int64_t p = s.first_pair(r);
  return " ASSIgn ( KNOWn and ATOM " + atom(s.iset(p)[0]) + " ) ( KNOWn and ATOM " + atom(s.jset(p)[0]) + " ) " +
         ff::F_wide(s.NOE_DISTANCE[r], 7, 4) + " " + ff::F_wide(s.NOE_LOWER_ERROR[r], 6, 3) + " " +
         ff::F_wide(s.NOE_HIGHER_ERROR[r], 6, 3);
}

}  // namespace

// Called for one restraint after another; the first of a group evaluates the whole group and the
// calls for the others only move the counter. The members must therefore be consecutive
// restraints, and the counter must last for the whole evaluation call.
void multid(NoeMultidCall& call, std::int64_t restraint, double& en) {
  const NoeStore& s = call.s;
  const std::int64_t o = restraint;
  if (s.last_pair(o) > s.first_pair(o)) {
    wrout("%ENOE-ERR: OR not allowed in MULTID");
    return;
  }
  const auto c = static_cast<std::size_t>(s.NOE_CLASS[o]);
  const bool high = s.POTE[c] == noe_code::HIGH;
  std::int64_t members = 0;
  if (high) {
    // With NCOU = 4 the counter runs 0, 1, 2, 3 and back to 0; only the step from 0 sets members
    // and so leads to an evaluation. For 3DPO it just alternates between 0 and 1.
    const std::int64_t t = call.counter + 1;
    if (call.counter == 0) call.counter = 1, members = s.NCOU[c];
    else call.counter = t == s.NCOU[c] ? 0 : t;
  } else {
    if (call.counter == 0) call.counter = 1, members = 2;
    else call.counter = call.counter == 1 ? 0 : call.counter + 1;
  }
  if (members == 0) return;
  // Keeps the group from reading beyond the last restraint: with 7 restraints, a group of 4 that
  // starts at 6 would need number 9.
  if (o + members - 1 > s.NOE_COUNT) {
    if (!(call.said & kSaidIncomplete)) wrout(" %ENOE-ERR: incomplete multidimensional group");
    call.said |= kSaidIncomplete;
    return;
  }
  const Group g{call, s};
  if (high) g.high(o, en);
  else g.dpo3(o, en);
}

void noepri(double threshold, int set) {
  const NoeStore& s = noe_store();
  // Nothing is declared in this case, so the result symbols of an earlier call keep their values.
  if (s.NOE_COUNT < 1) return;
  if (s.NOE_CV_SET > 0) {
    if (set == 0) print_line(" $$$$$$$$$$$$$$$$$$ working set $$$$$$$$$$$$$$$$$$$$$$$$$$$$$$");
    else print_line(" $$$$$$$$$$$$$$$$$$$$ test set (TEST=" + ff::I(s.NOE_CV_SET, 5) + ")  $$$$$$$$$$$$$$$$$$$$$$");
  }
  std::int64_t N = 0, V = 0;
  double S = 0.0;
  NoeClassArray<std::int64_t> count{}, viol{};
  NoeClassArray<double> sum{};
  // Classes form the outer loop so that each class prints under a single heading; the price is one
  // pass over all restraints per class.
  for (std::int64_t ci = 1; ci <= s.NOE_CLASS_COUNT; ++ci) {
    const auto c = static_cast<std::size_t>(ci);
    if (refused(s.POTE[c])) {
      wrndie(-5, "NOEPRI", "PRINt not possible with POTEntial set to SYMM, HIGH, or 3DPO");
      // A class skipped here counts in neither N nor the RMS value.
      continue;
    }
    bool header = false;
    for (std::int64_t r = 1; r <= s.NOE_COUNT; ++r) {
      if (s.NOE_CLASS[r] != ci || !in_set(s, r, set)) continue;
      const Analysed a = analyse(r);
      const double d2 = a.delta * a.delta;
      N += 1, count[c] += 1, S += d2, sum[c] += d2;
      // The comparison is strict, so a deviation equal to the threshold is no violation. It still
      // enters the RMS sums above, as do restraints without deviation.
      if (std::abs(a.delta) > threshold) {
        V += 1, viol[c] += 1;
        // The heading is delayed until the first violation, so classes without one print none.
        if (!header) class_header(s, c);
        header = true;
        restraint_block(s, r, a);
      }
    }
  }
  // A set without restraints reports 0, not 0/0.
  const double rms = N > 0 ? std::sqrt(S / static_cast<double>(N)) : 0.0;
  print_line("");
  print_line(" NOEPRI: RMS diff. =" + ff::F(rms, 8, 3) + ",  #(violat.>" + ff::F(threshold, 4, 1) + ")=" +
             ff::I(V, 6) + " of " + ff::I(N, 6) + " NOEs");
  if (set == 0) {
    declar_real("VIOLATIONS", static_cast<double>(V));
    declar_real("RESULT", rms);
    declar_real("RMS", rms);
    declar_real("NUMBER", static_cast<double>(N));
  } else {
    // The test set has its own symbols and leaves RESULT, RMS and NUMBER alone, so scripts can
    // print both sets and still read the working values.
    declar_real("TEST_VIOLATIONS", static_cast<double>(V));
    declar_real("TEST_RMS", rms);
  }
  for (std::int64_t ci = 1; ci <= s.NOE_CLASS_COUNT; ++ci) {
    const auto c = static_cast<std::size_t>(ci);
    // Prevents a division by zero, and also leaves out the classes refused above, whose count
    // stayed 0.
    if (count[c] < 1) continue;
    print_line(" NOEPRI: RMS diff. class " + pad4(s.NOE_CLASS_NAMES[c]) + " =" +
               ff::F(std::sqrt(sum[c] / static_cast<double>(count[c])), 8, 3) + ",  #(viol.>" +
               ff::F(threshold, 4, 1) + ")=" + ff::I(viol[c], 6) + " of " + ff::I(count[c], 6) + " NOEs");
  }
}

// Counts any deviation other than 0 as a violation and looks at the whole class, test set
// included.
void countv(std::int64_t cls) {
  const NoeStore& s = noe_store();
  double smallest = 9999.0;
  std::int64_t violated = 0, analysed = 0;
  for (std::int64_t r = 1; r <= s.NOE_COUNT; ++r) {
    if (s.NOE_CLASS[r] != cls) continue;
    const double d = std::abs(analyse(r).delta);
    analysed += 1;
    if (d > 0.0) violated += 1, smallest = std::min(smallest, d);
  }
  if (violated == 0) smallest = 0.0;
  // Has to follow the line above, because an empty class has no violations either. Scripts can
  // thus tell apart -1 (nothing analysed), 0 (no violation) and a positive smallest deviation.
  if (analysed == 0) smallest = -1.0;
  wrout(" COUNTV:" + ff::I(violated, 5) + " violations in class " + pad4(s.NOE_CLASS_NAMES[static_cast<std::size_t>(cls)]));
  declar_real("RESULT", smallest);
  declar_real("MIN_VIOLATIONS", smallest);
  if (violated >= 1) wrout("        smallest violation=" + ff::F(smallest, 8, 3));
}

void noeout(int set) {
  const NoeStore& s = noe_store();
  if (s.NOE_COUNT < 1 || s.NOE_CLASS_COUNT < 1) return;
  // The lines come out sorted by class and then by number, so a reread restraint may get another
  // index than it had.
  for (std::int64_t c = 1; c <= s.NOE_CLASS_COUNT; ++c) {
    if (refused(s.POTE[static_cast<std::size_t>(c)])) {
      wrndie(-5, "NOEPRI", "DENOut not possible with POTEntial set to SYMM, HIGH, or 3DPO");
      continue;
    }
    for (std::int64_t r = 1; r <= s.NOE_COUNT; ++r)
      if (s.NOE_CLASS[r] == c && in_set(s, r, set)) print_line(assign_line(s, r));
  }
}

// Mode INIT stores the present distances as references; any other mode shifts the targets towards
// a mix of the present and the reference distance. INIT has to run first, as the update reads the
// references.
void noeden(std::string_view mode, double gamma, double kappa, int set) {
  NoeStore& s = noe_store();
  if (s.NOE_COUNT < 1 || s.NOE_CLASS_COUNT < 1) return;
  const bool init = mode.substr(0, 4) == "INIT";
  for (std::int64_t c = 1; c <= s.NOE_CLASS_COUNT; ++c) {
    if (refused(s.POTE[static_cast<std::size_t>(c)])) {
      wrndie(-5, "NOEPRI", "DEN not possible with POTEntial set to SYMM, HIGH, or 3DPO");
      continue;
    }
    for (std::int64_t r = 1; r <= s.NOE_COUNT; ++r) {
      if (s.NOE_CLASS[r] != c || !in_set(s, r, set)) continue;
      const double R = analyse(r).R;
      if (init) {
        s.NOE_DENREF[r] = R;
      } else {
        const double d = s.NOE_DISTANCE[r], d0 = s.NOE_DENREF[r];
        // gamma divides the pull between the present and the reference distance, kappa is the
        // step. With d = 4, R = 5, d0 = 3, gamma = 0.8 and kappa = 0.1 the new target is 4 + 0.1 *
        // (0.8 - 0.2) = 4.06; kappa = 0 changes nothing.
        s.NOE_DISTANCE[r] = d + kappa * (gamma * (R - d) + (1.0 - gamma) * (d0 - d));
      }
    }
  }
}

// Sorts the restraints of two classes by deviation, in both directions: below sw they end in c1,
// otherwise in c2. A restraint exactly at sw belongs to c2.
void disnoe(std::int64_t c1, std::int64_t c2, double sw) {
  NoeStore& s = noe_store();
  if (s.NOE_COUNT < 1) return;
  std::int64_t moved = 0, total1 = 0, total2 = 0;
  for (std::int64_t r = 1; r <= s.NOE_COUNT; ++r) {
    // Taken before the class changes, so the deviation is the one under the old class. Each
    // restraint is looked at once and not tested again in its new class.
    const double d = std::abs(analyse(r).delta);
    if (s.NOE_CLASS[r] == c1) {
      if (d >= sw) s.NOE_CLASS[r] = c2, moved += 1, total2 += 1;
      else total1 += 1;
    } else if (s.NOE_CLASS[r] == c2) {
      if (d < sw) s.NOE_CLASS[r] = c1, moved += 1, total1 += 1;
      else total2 += 1;
    }
  }
  wrout(" DISNOE:" + ff::I(moved, 5) + " restraints reclassified");
  wrout("         " + ff::I(total1, 5) + " restraints in class " + pad4(s.NOE_CLASS_NAMES[static_cast<std::size_t>(c1)]));
  wrout("         " + ff::I(total2, 5) + " restraints in class " + pad4(s.NOE_CLASS_NAMES[static_cast<std::size_t>(c2)]));
}

// ---- PREDict ----

namespace {

// Whether the group pairs of TOPO may be found through cells: with a lower
// cut-off of 0 or more a listed pair has R above 0, so some pair of its atoms
// counts and R, an average of the counted atom-pair distances with weights of
// 0 or more, is at least their shortest; no pair whose atoms all lie at the
// upper cut-off or further can be listed.
bool topo_by_cells(double cuton, double cutoff) { return cuton >= 0.0 && std::isfinite(cutoff); }

// Every group pair (g1 with TO atoms outer, g2 with FROM atoms inner, both
// ascending) with a TO atom of g1 and a FROM atom of g2 within a little over
// the upper cut-off (the margin takes the rounding of the average).
template <class F>
void topo_candidates(const Mtf& m, const std::vector<std::int64_t>& to_ptr, const std::vector<std::int64_t>& to_atoms,
                     const std::vector<std::int64_t>& from_atoms, const Coord& xyz, double cutoff, F&& f) {
  // Maps an atom number to its group; entry 0 is unused because atoms count from 1.
  std::vector<std::int64_t> group(static_cast<std::size_t>(m.NATOM) + 1, 0);
  for (std::int64_t g = 1; g <= m.NGRP; ++g)
    for (std::int64_t a = m.GROUP_BASE(g) + 1; a <= m.GROUP_BASE(g + 1); ++a) group[static_cast<std::size_t>(a)] = g;
  std::vector<double> fx, fy, fz;
  for (std::int64_t a : from_atoms) fx.push_back(xyz.X(a)), fy.push_back(xyz.Y(a)), fz.push_back(xyz.Z(a));
  PointCells cells;
  // For a cut-off of 10 the radius is 10.000011. The added 1e-6 also keeps it above zero when the
  // cut-off is 0 or negative.
  cells.build(fx, fy, fz, std::max(cutoff, 0.0) * (1.0 + 1e-6) + 1e-6);
  std::vector<std::int64_t> partners;
  for (std::int64_t g1 = 1; g1 <= m.NGRP; ++g1) {
    const auto b = static_cast<std::size_t>(to_ptr[static_cast<std::size_t>(g1 - 1)]);
    const auto e = static_cast<std::size_t>(to_ptr[static_cast<std::size_t>(g1)]);
    if (b == e) continue;
    partners.clear();
    for (std::size_t k = b; k < e; ++k) {
      const std::int64_t a = to_atoms[k];
      cells.near(xyz.X(a), xyz.Y(a), xyz.Z(a), [&](std::int64_t j, double) {
        // The cell search reports positions in the list it was built from, which start at 0, so
        // they are turned into atom numbers before the group is looked up.
        partners.push_back(group[static_cast<std::size_t>(from_atoms[static_cast<std::size_t>(j)])]);
      });
    }
    // Several atoms can lead to the same partner group. Sorting and removing duplicates gives each
    // pair once and in the order of the full scan, so both ways of searching print the same
    // sequence.
    std::sort(partners.begin(), partners.end());
    partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
    for (std::int64_t g2 : partners) f(g1, g2);
  }
}

}  // namespace


// Uses the restraint store as a workbench: it empties the store, sets up a single restraint,
// refills its atom sets for one group pair after another and evaluates it. Existing restraints are
// lost, and the store is reset again at the end.
void noepre(std::span<const std::int64_t> to, std::span<const std::int64_t> from, double cuton, double cutoff,
            NoePairSearch search) {
  NoeStore& s = noe_store();
  const Mtf& m = mtf();
  const auto nto = static_cast<std::int64_t>(std::count(to.begin(), to.end(), 1));
  const auto nfrom = static_cast<std::int64_t>(std::count(from.begin(), from.end(), 1));
  if (s.NOE_COUNT > 0) wrout(" NOEPRD-warning: NOE restraints database erased.");
  // Entry 0 of the pointer arrays besides the atoms of the larger side, and
  // restraint 1 even when neither side has an atom.
  noehp(std::max<std::int64_t>({nto, nfrom, 1}) + 1);
  {
    const auto w = s.NOE_WEIGHT.span();
    std::fill(w.begin(), w.end(), 1.0);
  }
  // Class 1 serves the search. The R-6 averaging is what the printed heading of the result names.
  s.AVER[1] = noe_code::R6, s.POTE[1] = noe_code::BIHA, s.MONO[1] = 1, s.SCAL[1] = 1.0;
  s.TAU[1] = 1000, s.TAVE_EXPO[1] = 3, s.RAVE_EXPO[1] = 3;
  s.NOE_TAVE_SWITCH[1] = "OFF", s.NOE_RAVE_SWITCH[1] = "OFF", s.NOE_TAVE_FORCE[1] = "CONS";

  // The TO and FROM atoms of every group, in atom order.
  const std::int64_t ngrp = m.NGRP;
  // Group g owns the entries from ptr[g-1] up to but not including ptr[g]. Groups with 2, 0 and 3
  // chosen atoms give 0, 2, 2, 5, so an empty group shows as two equal neighbours.
  std::vector<std::int64_t> to_ptr(static_cast<std::size_t>(ngrp + 1), 0), from_ptr = to_ptr;
  std::vector<std::int64_t> to_atoms, from_atoms;
  for (std::int64_t g = 1; g <= ngrp; ++g) {
    for (std::int64_t a = m.GROUP_BASE(g) + 1; a <= m.GROUP_BASE(g + 1); ++a) {
      if (to[static_cast<std::size_t>(a - 1)] == 1) to_atoms.push_back(a);
      if (from[static_cast<std::size_t>(a - 1)] == 1) from_atoms.push_back(a);
    }
    to_ptr[static_cast<std::size_t>(g)] = static_cast<std::int64_t>(to_atoms.size());
    from_ptr[static_cast<std::size_t>(g)] = static_cast<std::int64_t>(from_atoms.size());
  }
  auto range = [](const std::vector<std::int64_t>& ptr, const std::vector<std::int64_t>& atoms, std::int64_t g) {
    const auto b = static_cast<std::size_t>(ptr[static_cast<std::size_t>(g - 1)]);
    const auto e = static_cast<std::size_t>(ptr[static_cast<std::size_t>(g)]);
    return std::span<const std::int64_t>(atoms.data() + b, e - b);
  };

  // One set of scratch blocks for the whole search, as large as the largest
  // sets make NOE_SCRATCH; the analysis itself is enoe's.
  std::size_t largest = 0;
  for (std::int64_t g = 1; g <= ngrp; ++g)
    largest = std::max({largest, range(to_ptr, to_atoms, g).size(), range(from_ptr, from_atoms, g).size()});
  // pair() later raises NOE_SCRATCH to the sizes of its sets, which cannot exceed this value, so
  // the blocks stay large enough throughout.
  const std::int64_t scratch = std::max(s.NOE_SCRATCH, static_cast<std::int64_t>(largest));
  HeapArray<double> wx(scratch * scratch), wy(scratch * scratch), wz(scratch * scratch);
  const std::size_t na = static_cast<std::size_t>(m.NATOM);
  const Coord& xyz = coord();
  Deriv& der = deriv();
  const NoeAtoms atoms{Positions{{xyz.X.data(), na}, {xyz.Y.data(), na}, {xyz.Z.data(), na}},
                       {xyz.Q.data(), na},
                       {m.SEGID.data(), na}};
  const Gradient grad{{der.DX.data(), na}, {der.DY.data(), na}, {der.DZ.data(), na}};
  const NoeScratch work{wx.span(), wy.span(), wz.span()};

  s.NOE_COUNT = 1, s.NOE_PAIR_COUNT = 1;
  // Fixes one restraint with one selection pair. The zero starts stay as they are, and pair()
  // changes only the end entries and the lists.
  s.NOE_PAIRPTR[0] = 0, s.NOE_PAIRPTR[1] = 1;
  s.NOE_IPTR[0] = 0, s.NOE_JPTR[0] = 0;
  s.NOE_DISTANCE[1] = s.NOE_LOWER_ERROR[1] = s.NOE_HIGHER_ERROR[1] = 1.0;
  s.NOE_CLASS[1] = 1, s.NOE_RAVN[1] = 0, s.NOE_TEST[1] = -1, s.NOE_PEAK[1] = 0;
  s.NOE_TAVG[1] = s.NOE_RAVG[1] = 1.0;
  // Each unordered pair of groups holding both kinds once, no group with itself.
  auto visited = [&](std::int64_t g1, std::int64_t g2) {
    const bool g1_from = !range(from_ptr, from_atoms, g1).empty();
    return !(g1_from && g2 <= g1 && !range(to_ptr, to_atoms, g2).empty());
  };
  auto pair = [&](std::int64_t g1, std::int64_t g2) {
    const auto ti = range(to_ptr, to_atoms, g1), fj = range(from_ptr, from_atoms, g2);
    for (std::size_t k = 0; k < ti.size(); ++k) s.NOE_ILIST[static_cast<std::int64_t>(k) + 1] = ti[k];
    for (std::size_t k = 0; k < fj.size(); ++k) s.NOE_JLIST[static_cast<std::int64_t>(k) + 1] = fj[k];
    // The pointers start at 0, so the end entry equals the number of atoms; leftovers of a larger
    // earlier set beyond it are not read.
    s.NOE_IPTR[1] = static_cast<std::int64_t>(ti.size());
    s.NOE_JPTR[1] = static_cast<std::int64_t>(fj.size());
    s.NOE_SCRATCH = std::max({s.NOE_SCRATCH, s.NOE_IPTR[1], s.NOE_JPTR[1]});
    Pickc& pk = pickc();
    enoe2(s, "ANAL", 1, atoms, grad, work, pk);
    const double R = pk(1);
    // Both limits are exclusive, and the negated form also drops a distance that is NaN.
    if (!(cuton < R && R < cutoff)) return;
    print_line(" ========================================");
    print_line(" set-i-atoms");
    for (std::int64_t a : ti) print_line(atom_line(a));
    print_line(" set-j-atoms");
    for (std::int64_t a : fj) print_line(atom_line(a));
    print_line(" ( ( <R^-6> )^-1/6 )        =        " + ff::F(R, 8, 3));
  };
  if (search == NoePairSearch::Cells && topo_by_cells(cuton, cutoff)) {
    topo_candidates(m, to_ptr, to_atoms, from_atoms, xyz, cutoff, [&](std::int64_t g1, std::int64_t g2) {
      if (visited(g1, g2)) pair(g1, g2);
    });
  } else {
    for (std::int64_t g1 = 1; g1 <= ngrp; ++g1) {
      if (range(to_ptr, to_atoms, g1).empty()) continue;
      for (std::int64_t g2 = 1; g2 <= ngrp; ++g2)
        if (!range(from_ptr, from_atoms, g2).empty() && visited(g1, g2)) pair(g1, g2);
    }
  }
  wz.reset();
  wy.reset();
  wx.reset();
  // Removes the working restraint and the class settings made above, so nothing of the search is
  // left as if it were real input.
  noeres();
}

// Replaces the targets of the working-set restraints by ones derived from the present distances,
// and collects them as ASSIgn statements if lines is given. The store is updated whether or not
// there is output.
void noepd2(NoePredict& p, std::vector<std::string>* lines) {
  NoeStore& s = noe_store();
  const Mtf& m = mtf();
  std::vector<double>& b = p.bounds;
  const auto n = static_cast<std::int64_t>(b.size());
  // The order is needed further down, where h + 1 has to be the next larger bound whatever order
  // the bounds were entered in.
  sort(n, exchr{b, 1}, ordrrr{b});
  wrout(" The following bounds will be used:");
  std::string list = " ";
  for (double v : b) list += ff::F(v, 8, 3);
  wrout(list);
  wrout(" SCRAmbling=" + ff::F(p.scramble, 8, 3) + "  UNIQue=" + ff::L(p.unique, 1) + "  BYPAss=" +
        ff::L(p.bypass, 1) + " BSYMMetry_error=" + ff::F(p.bsymm, 8, 3) + " BUNSYMetry_error=" + ff::F(p.bunsym, 8, 3));
  auto atom = [&](const char* lead, std::int64_t a, bool last) {
    return std::string(lead) + quote_name(m.SEGID(a)) + " and resid " + quote_name(m.RESID(a)) + " and name " +
           quote_name(m.NAME(a)) + (last ? "))" : ")");
  };
  for (std::int64_t c = 1; c <= s.NOE_CLASS_COUNT; ++c) {
    if (refused(s.POTE[static_cast<std::size_t>(c)])) {
      wrndie(-5, "NOEPD2", "PREDict not possible with POTEntial=SYMM, HIGH, or 3DPO");
      continue;
    }
    for (std::int64_t i = 1; i <= s.NOE_COUNT; ++i) {
      if (s.NOE_CLASS[i] != c || s.in_test_set(i)) continue;
      double R = analyse(i).R;
      const std::int64_t p1 = s.first_pair(i);
      // True for a restraint with one atom on either side and no alternatives; UNIQue limits the
      // change of targets to these, while the others keep theirs and are still written.
      const bool single = s.last_pair(i) == p1 && s.iset(p1).size() == 1 && s.jset(p1).size() == 1;
      if (!p.bypass && (!p.unique || single)) {
        double d, dm, dp;
        if (p.bsymm > 0.0) {
          // Distances below 1.6 are raised to it, and R is changed too so that the comment in the
          // output shows the value used. This case takes precedence when both error options are
          // given.
          R = d = std::max(1.6, R);
          dm = dp = p.bsymm * d;
        } else if (p.bunsym > 0.0) {
          R = d = std::max(1.6, R);
          dp = p.bunsym * d;
          // The lower error is cut so that the range does not go below 1.6. With R = 1.8 and
          // bunsym = 0.25 the upper error is 0.45, while 1.35 would be too low, so the lower error
          // becomes 0.2.
          dm = d - p.bunsym * d < 1.6 ? d - 1.6 : p.bunsym * d;
        } else {
          std::int64_t h = 1;  // the nearest bound, the first of equally near ones
          for (std::int64_t k = 2; k <= n; ++k)
            if (std::abs(R - b[static_cast<std::size_t>(k - 1)]) < std::abs(R - b[static_cast<std::size_t>(h - 1)]))
              h = k;
          const double l = std::abs(R - b[static_cast<std::size_t>(h - 1)]);
          const double delta = R - b[static_cast<std::size_t>(h - 1)];
          // With bounds 2, 3, 4, 5 and no scrambling, R = 3.2 is nearest to 3 but above it and
          // moves up to 4, while R = 2.8 stays at 3. If the bound is closer than the scrambling
          // width, a drawn number decides between it and the next. Above the last bound, min()
          // keeps the last one.
          if (p.scramble > l) {
            if (ggubfs() >= 0.5) h = std::min(h + 1, n);
          } else if (delta >= 0.0) {
            h = std::min(h + 1, n);
          }
          const double v = b[static_cast<std::size_t>(h - 1)];
          // Target minus lower error is 0 and target plus upper error is v, so the bound acts as
          // an upper limit only: v = 4 gives 2, 2, 2.
          d = dm = v / 2.0;
          dp = v - v / 2.0;
        }
        s.NOE_DISTANCE[i] = d, s.NOE_LOWER_ERROR[i] = dm, s.NOE_HIGHER_ERROR[i] = dp;
      }
      if (!lines) continue;
      lines->push_back(" ");
      // Only the atoms of the first selection pair are written, joined by OR within each set.
      const auto is = s.iset(p1), js = s.jset(p1);
      for (std::size_t k = 0; k < is.size(); ++k)
        lines->push_back(atom(k == 0 ? " ASSIgn ((segid " : "      OR (segid ", is[k], k + 1 == is.size()));
      for (std::size_t k = 0; k < js.size(); ++k)
        lines->push_back(atom(k == 0 ? "        ((segid " : "      OR (segid ", js[k], k + 1 == js.size()));
      lines->push_back("    " + ff::F_wide(s.NOE_DISTANCE[i], 10, 4) + ff::F_wide(s.NOE_LOWER_ERROR[i], 10, 4) +
                       ff::F_wide(s.NOE_HIGHER_ERROR[i], 10, 4) + " { unchanged } { R=" + ff::F_wide(R, 10, 4) + "}");
    }
  }
}

namespace {

// A selection into zeroed flags (they may hold an index list of ASSIgn);
// `whole` turns false when it is refused.
void select_into(std::span<std::int64_t> flags, bool& whole) {
  std::fill(flags.begin(), flags.end(), 0);
  std::int64_t count = 0;
  read_atom_selection("PREDict", flags, count).note(whole);
}

// Values of practically zero are ignored, since a bound of 0 would allow no distance at all. Once
// the list is full, a further value replaces the last one instead of being added.
void add_bound(NoePredict& p, double v) {
  if (std::abs(v) < 1e-10) return;
  if (p.bounds.size() >= NoePredict::kMaxBounds) {
    wrndie(-5, "NOEPRD>", "maximum number of bounds (MBOUNDS) exceeded.");
    p.bounds.back() = v;
    return;
  }
  p.bounds.push_back(v);
}

}  // namespace

// Reads the whole option block first and only then acts, so the order of the options does not
// matter and a refused selection leaves the store as it was.
void noeprd(std::span<std::int64_t> to, std::span<std::int64_t> from) {
  NoePredict p;
  bool whole = true;
  // Without TO or FROM the whole molecule counts as selected on that side; select_into() clears
  // this default first.
  std::fill(to.begin(), to.end(), 1);
  std::fill(from.begin(), from.end(), 1);
  parse_block("PREDict>", [&] {
    if (word_key(4) == "HELP") {
      zebhelp("zeb-noe-predict");
    } else if (word_is("TO")) {
      select_into(to, whole);
    } else if (word_key(4) == "FROM") {
      select_into(from, whole);
    } else if (word_key(5) == "CUTON") {
      nextf("CUTON=", p.cuton);
    } else if (word_key(5) == "CUTOF") {
      nextf("CUTOFf=", p.cutoff);
    } else if (word_key(4) == "MODE") {
      std::string w = "TOPO";
      nexta4("MODE=", w);
      p.mode = w;
    } else if (word_key(5) == "BSYMM") {
      nextf("BSYMMetry=", p.bsymm);
    } else if (word_key(6) == "BUNSYM") {
      nextf("BUNSYMetry=", p.bunsym);
    } else if (word_key(4) == "BOUN") {
      double v = 0.0;
      nextf("BOUNdary=", v);
      add_bound(p, v);
    } else if (word_key(4) == "SCRA") {
      nextf("SCRAmble=", p.scramble);
    } else if (word_key(4) == "UNIQ") {
      nextlo("UNIQue=", p.unique);
    } else if (word_key(4) == "BYPA") {
      nextlo("BYPAss=", p.bypass);
    } else if (word_key(4) == "OUTP") {
      nextfi("OUTPut=", p.output, 132);
    } else {
      return false;
    }
    return true;
  });
  if (!whole) return selection_refused("NOE PREDict", "nothing predicted");
  if (p.mode == "TOPO") {
    noepre(to, from, p.cuton, p.cutoff);
    return;
  }
  std::int64_t unit = 0;
  bool error = false;
  // A name of blanks only counts as no file; the targets are then updated without written output.
  const bool to_file = p.output.find_first_not_of(' ') != std::string::npos;
  if (to_file) {
    assfil(p.output, unit, "WRITE", "FORMATTED", error);
    // If the file cannot be opened, the run continues as if none had been asked for: noepd2()
    // still changes the targets.
    if (error) unit = 0;
  }
  std::vector<std::string> lines;
  noepd2(p, unit != 0 ? &lines : nullptr);
  if (unit == 0) return;
  bool ok = true;
  // After the first failed write the remaining lines are skipped, and the incomplete file is
  // deleted on closing.
  for (const std::string& l : lines)
    if (ok && !wrline(unit, l)) ok = false;
  if (!ok) wrout(" %NOEPRD-ERR: error while writing " + p.output);
  // Closed here, so that the same run can read the restraints back.
  bool cerr = false;
  vclose(unit, ok ? "KEEP" : "DELETE", cerr);
}

// Fills the hook table that the NOE statement and the energy call through, so they need not refer
// to these functions directly. Print-out is registered in the general dispatch table as well.
void install_noe_analysis() {
  NoeAnalysisHooks& h = noe_analysis_hooks();
  h.multid = multid;
  h.reclassify = disnoe;
  h.count_violations = countv;
  h.noepri = noepri;
  h.noeout = noeout;
  h.noeden = noeden;
  h.noeprd = noeprd;
  dispatch_hooks().noepri = noepri;
}

namespace {
// Initialising this constant runs the installation at program start, so no caller has to do it;
// its value is of no interest.
const bool installed = (install_noe_analysis(), true);
}  // namespace

}  // namespace zeb
