// The postfix evaluator over reflections with its element-wise library, loaders, comparisons and assignment, and the DO statement.
#include "xray/expressions/xdo.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "services/constants.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "services/vfynum.hpp"
#include "xray/database/xfunct.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"

namespace zeb {

using Cx = std::complex<double>;

// Both buffers take their size from the clamped members, not from the raw arguments: a negative
// block gives empty buffers, and a depth of 0 still gives one level. The memory is taken once and
// shared by the stacks handed out later.
XdoStacks::XdoStacks(std::int64_t block, std::int64_t depth)
    : block_(std::max<std::int64_t>(block, 0)), depth_(std::max<std::int64_t>(depth, 1)),
      value_(block_ * depth_), logical_(block_ * depth_) {}

// The result is a view into the shared buffers, so a second call reuses the memory of the first
// and its contents must be finished with by then. n is held to 0..block_; with block 500, depth 4
// and n = 120 the view covers the first 480 elements. The level is left to xdoeval, which starts
// it at 0.
XdoStack XdoStacks::stack(std::int64_t n) {
  n = std::clamp<std::int64_t>(n, 0, block_);
  XdoStack s;
  s.value = value_.span().first(static_cast<std::size_t>(n * depth_));
  s.logical = logical_.span().first(static_cast<std::size_t>(n * depth_));
  s.n = n;
  s.depth = depth_;
  return s;
}

namespace {

// One part of the quotient (a + ib) / (c + id) with |d| <= |c|, r = d/c and
// q = c + d r: the real part as given, the imaginary part with (b, -a).
// Where b r underflows to 0 the order of the products keeps b's share.  The
// divisions by q stand where the published form multiplies by 1/q: the
// program flushes subnormal results to zero, and 1/q is subnormal for
// |q| above 4.5e307.
double smith_part(double a, double b, double c, double d, double r, double q) {
  // r is 0 when d is 0, but also when d / c underflows. In the second case the last line still
  // brings in d's share, through the product d * (b / c).
  if (r != 0.0) {
    const double br = b * r;
    return br != 0.0 ? (a + br) / q : a / q + (b / q) * r;
  }
  return (a + d * (b / c)) / q;
}

}  // namespace

// Smith's division after both operands are brought into a middle range. scale collects the factor
// that the result is owed for those changes and is applied once at the end.
Cx complex_quotient_scaled(Cx num, Cx den) {
  double a = num.real(), b = num.imag(), c = den.real(), d = den.imag();
  const double ab = std::max(std::abs(a), std::abs(b)), cd = std::max(std::abs(c), std::abs(d));
  constexpr double kHuge = std::numeric_limits<double>::max();
  constexpr double kTiny = std::numeric_limits<double>::min();
  constexpr double kEps = std::numeric_limits<double>::epsilon();
  // This is 2 to the power 105. Being a power of two, it changes the exponent alone, so scaling up
  // loses no digits.
  constexpr double kBe = 2.0 / (kEps * kEps);
  double scale = 1.0;
  // The four tests use the sizes measured before any scaling, so an operand is halved or enlarged
  // but not both. A numerator of 1.2e308 is halved to 6e307 and scale becomes 2; halving the
  // denominator makes scale 0.5 instead, because a smaller divisor enlarges the quotient.
  if (ab >= 0.5 * kHuge) a *= 0.5, b *= 0.5, scale *= 2.0;
  if (cd >= 0.5 * kHuge) c *= 0.5, d *= 0.5, scale *= 0.5;
  if (ab <= kTiny * 2.0 / kEps) a *= kBe, b *= kBe, scale /= kBe;
  if (cd <= kTiny * 2.0 / kEps) c *= kBe, d *= kBe, scale *= kBe;
  double e = 0.0, f = 0.0;
  // The larger part of the denominator is the divisor, which keeps |r| at 1 or less. For (1 + 2i)
  // / (3 + 4i) the second branch runs: r = 0.75, q = 6.25, e = 2.75 / 6.25 = 0.44 and f = 0.5 /
  // 6.25 = 0.08.
  if (std::abs(d) <= std::abs(c)) {
    const double r = d / c, q = c + d * r;
    e = smith_part(a, b, c, d, r, q);
    f = smith_part(b, -a, c, d, r, q);
  } else {
    // (b + ia) / (d + ic) is the conjugate of the quotient, and its |c| <= |d|.
    const double r = c / d, q = d + c * r;
    e = smith_part(b, a, d, c, r, q);
    f = -smith_part(a, -b, d, c, r, q);
  }
  return {e * scale, f * scale};
}

// The index, multiplicity and type spans point into the database's own arrays, so a view must be
// taken again after those arrays are reallocated. store may be empty; the STORE command then
// refuses to run.
ReflView refl_view(std::span<Cx> store) {
  const XCrystI& x = ixcryst();
  ReflView v;
  v.frac = dxcryst().ORTHTOFRAC;
  v.h = x.HKLPTR[0].span();
  v.k = x.HKLPTR[1].span();
  v.l = x.HKLPTR[2].span();
  v.mult = x.REFLMULT.span();
  v.type = x.REFLTYPE.span();
  v.store = store;
  v.nsym = x.NSYMOP;
  v.symmop = x.SYMMOP;
  v.hermitian = lxcryst().HERMFLAG;
  return v;
}

namespace {

constexpr double kHalfPi = 1.5707963267949;
constexpr double kThreeHalfPi = 4.7123889803847;
// An absolute tolerance, whatever the size of the operands: 1 equals 1.000000005, and 1e-9 equals
// 5e-9.
constexpr double kTolerance = 1e-8;
constexpr double kLn10 = 2.302585092994046;

// Reflection numbers count from 1 and array elements from 0. r must be 1 or more, since 0 would
// wrap round to a huge unsigned index.
std::size_t at(std::int64_t r) { return static_cast<std::size_t>(r - 1); }

// ---- Element-wise arithmetic and functions ----

template <class F>
void unary(XdoStack& s, F f) {
  for (Cx& e : s.v(s.level)) e = f(e);
}
// The result replaces the left operand one level down, and lowering the level drops the right
// operand. The spans are taken first because they depend on the level before it changes.
template <class F>
void binary(XdoStack& s, F f) {
  const auto a = s.v(s.level - 1), b = s.v(s.level);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = f(a[i], b[i]);
  --s.level;
}
// A unary function that leaves an element outside its domain unchanged and
// reports once after the whole level.
template <class Ok, class F>
void checked(XdoStack& s, Ok ok, F f, std::string_view routine, std::string_view message) {
  bool bad = false;
  for (Cx& e : s.v(s.level)) {
    if (ok(e)) e = f(e);
    else bad = true;
  }
  if (bad) wrndie(-5, routine, message);
}

Cx real_of(double v) { return {v, 0.0}; }
// |z| without overflow: the square root of the sum of squares where that
// stays in range, hypot (several times the cost) only beyond it.
double modulus(Cx z) {
  const double q = std::norm(z);
  // Outside this range the squares may have overflowed or lost digits. A q of 0 or NaN also fails
  // the test and is settled by hypot.
  return q > 0x1p-1000 && q < 0x1p1000 ? std::sqrt(q) : std::hypot(z.real(), z.imag());
}
double deg_to_rad(double x) { return x * PI / 180.0; }
double rad_to_deg(double x) { return x * 180.0 / PI; }

// An element with a zero divisor keeps its numerator as the result while the others are divided.
// The fault is reported once, after the level has been lowered, so the stack is already consistent
// when wrndie is called.
void xdodivi(XdoStack& s) {
  const auto a = s.v(s.level - 1), b = s.v(s.level);
  bool bad = false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double c = b[i].real(), d = b[i].imag();
    if (c == 0.0 && d == 0.0) {
      bad = true;
      continue;
    }
    a[i] = complex_quotient(a[i], b[i]);
  }
  --s.level;
  if (bad) wrndie(-5, "XDODIVI", "Divide by zero attempted.");
}

// Phase in degrees from 0 up to 360. Adding a full turn makes the negative angles of atan2
// positive: 1 - i gives -45 + 360 = 315. The added 1e-10 folds an angle that rounding left just
// under a full turn back to about 0.
double phase_degrees(Cx z) {
  const double x = z.real(), y = z.imag();
  double phi = 0.0;
  // Two parts below 1e-10 in size count as zero, whose phase is set to 0, so rounding noise does
  // not produce an arbitrary angle.
  if (std::abs(x) < 1e-10 && std::abs(y) < 1e-10) phi = 0.0;
  else if (x != 0.0) phi = std::atan2(y, x) + TWOPI;
  else phi = y > 0.0 ? kHalfPi : kThreeHalfPi;
  return std::fmod(phi + 1e-10, TWOPI) * 180.0 / PI;
}

// Folds the top n levels into the lowest of them: n = 3 at level 5 compares levels 3 to 5 and
// leaves the result at level 3. Real parts alone are compared and the imaginary part becomes 0,
// except that a single argument is left untouched. A NaN in the first argument stays, while one in
// a later argument is passed over.
void extreme(XdoStack& s, std::int64_t n, bool largest) {
  if (n <= 1) return;
  const std::int64_t base = s.level - n + 1;
  const auto out = s.v(base);
  for (std::size_t i = 0; i < out.size(); ++i) {
    double m = out[i].real();
    for (std::int64_t k = base + 1; k <= s.level; ++k) {
      const double x = s.v(k)[i].real();
      if (largest ? x > m : x < m) m = x;
    }
    out[i] = {m, 0.0};
  }
  s.level = base;
}

// ---- Comparisons and logic ----

template <class F>
void compare(XdoStack& s, F f) {
  // Operands come from the value stack and the answer goes to the logical stack, at the level of
  // the left operand. The two stacks share one level counter, so a level holds either values or
  // flags for the next command to read.
  const auto a = s.v(s.level - 1), b = s.v(s.level);
  const auto out = s.lg(s.level - 1);
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = f(a[i], b[i]) ? LOGICAL_TRUE : 0;
  --s.level;
}
// Both parts must agree within the tolerance. A NaN part fails the test, so such an element is
// unequal even to itself.
bool equal(Cx a, Cx b) {
  return std::abs(a.real() - b.real()) <= kTolerance && std::abs(a.imag() - b.imag()) <= kTolerance;
}

// ---- Loaders ----

// A new level of values from f(reflection number).
template <class F>
void load(XdoEval& e, F f) {
  // Room for the new level is not checked here. xdo_step checks it for the built-in commands and
  // load_object for the object columns before they come this far.
  ++e.st.level;
  const auto out = e.st.v(e.st.level);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = f(e.list[i]);
}

// Length of the scattering vector from the indices and the view's matrix. The S command returns it
// as it is and D returns its reciprocal.
double s_length(const ReflView& v, std::int64_t r) {
  const auto h = static_cast<double>(v.h[at(r)]), k = static_cast<double>(v.k[at(r)]),
             l = static_cast<double>(v.l[at(r)]);
  const CellMatrix& m = v.frac;
  const double s1 = m[0] * h + m[1] * k + m[2] * l;
  const double s2 = m[3] * h + m[4] * k + m[5] * l;
  const double s3 = m[6] * h + m[7] * k + m[8] * l;
  return std::sqrt(s1 * s1 + s2 * s2 + s3 * s3);
}

// The reduction left no multiplicity: no weight can be formed for it.
void no_multiplicity(const ReflView& v, std::int64_t r, std::string_view word) {
  wrndie(-5, "XDOEVAL",
         std::string(word) + ": reflection " + std::to_string(v.h[at(r)]) + " " + std::to_string(v.k[at(r)]) + " " +
             std::to_string(v.l[at(r)]) + " has no multiplicity (the reflections were not reduced).");
}

// The stored multiplicity also counts operators that repeat the 3 by 3 part of the first operator,
// so it is divided by their number c. With c = 2 a stored 8 gives MULT 4.
void xdodimu(XdoEval& e) {
  const ReflView& v = e.view;
  std::int64_t c = 0;
  for (std::int64_t s = 1; s <= v.nsym; ++s) {
    bool same = true;
    for (std::int64_t i = 1; i <= 3 && same; ++i)
      for (std::int64_t k = 1; k <= 3 && same; ++k)
        same = v.symmop[static_cast<std::size_t>((s - 1) + XRMSYM * ((i - 1) + 3 * (k - 1)))] ==
               v.symmop[static_cast<std::size_t>(XRMSYM * ((i - 1) + 3 * (k - 1)))];
    // Operator 1 is compared with itself too, so c is at least 1 whenever there is an operator;
    // the max below covers an empty operator list.
    if (same) ++c;
  }
  std::int64_t zero = 0;
  load(e, [&](std::int64_t r) {
    const std::int64_t m = v.mult[at(r)];
    // Keeps the first reflection without a multiplicity for one report after the loop. 0 can stand
    // for none because reflections count from 1.
    if (m == 0 && zero == 0) zero = r;
    return real_of(static_cast<double>(m / std::max<std::int64_t>(c, 1)));
  });
  if (zero != 0) no_multiplicity(v, zero, "MULT");
}

// Divides the number of operators by the multiplicity, the operators counting twice for an
// acentric reflection (type 1 or more) when Friedel mates are merged. With 4 operators an acentric
// reflection of multiplicity 8 gives 8 / 8 = 1, and a centric one of multiplicity 2 gives 4 / 2 =
// 2.
void xdodeps(XdoEval& e) {
  const ReflView& v = e.view;
  std::int64_t zero = 0;
  load(e, [&](std::int64_t r) {
    const std::int64_t m = v.mult[at(r)];
    // Returns before the integer division below, which would otherwise divide by zero.
    if (m == 0) {
      if (zero == 0) zero = r;
      return real_of(0.0);
    }
    const std::int64_t top = v.type[at(r)] >= 1 && v.hermitian ? 2 * v.nsym : v.nsym;
    return real_of(static_cast<double>(top / m));
  });
  if (zero != 0) no_multiplicity(v, zero, "EPSI");
}

// The sign of value sets the direction of the test: CENTRIC passes -1 and takes types of -1 or
// less, ACENTRIC passes 1 and takes types of 1 or more. A reflection of type 0 is in neither set.
void xdodic(XdoEval& e, std::int64_t value) {
  ++e.st.level;
  const auto out = e.st.lg(e.st.level);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::int64_t t = e.view.type[at(e.list[i])];
    out[i] = (value > 0 ? t >= value : t <= value) ? LOGICAL_TRUE : 0;
  }
}

void cannot_interpret(std::string_view word) {
  wrout(" %XDOEVAL-ERR: Cannot interpret item " + std::string(word));
  wrndie(-5, "XDOEVAL", "Cannot interpret item");
}

// An object column pushed by its type; false when the word names no object.
bool load_object(XdoEval& e, const std::string& word) {
  XObjects& o = xobjects();
  for (std::int64_t j = 1; j <= o.NSFOBJ; ++j) {
    if (o.SFOBJNAME(j) != word) continue;
    ReflColumn& c = o.SFOBJPTR(j);
    // Objects are not in the dispatch table, so the depth test that xdo_step makes for commands
    // has to be made here, before load raises the level.
    if (e.st.level + 1 > e.st.depth) {
      wrndie(-5, "XDOEVAL", "Stack out of range at " + word);
      e.stop = true;
      return true;
    }
    if (!c.allocated()) {
      wrout(" %XDOEVAL-ERR: reciprocal space object " + word + " undefined.");
      wrndie(-5, "XDOEVAL", "object undefined.");
      e.stop = true;
      return true;
    }
    // The column's storage decides how it is read: the first view that is not empty is used. Real
    // and integer values become complex with imaginary part 0.
    if (auto z = c.comp(); !z.empty()) load(e, [&](std::int64_t r) { return z[at(r)]; });
    else if (auto x = c.real(); !x.empty()) load(e, [&](std::int64_t r) { return real_of(x[at(r)]); });
    else if (auto q = c.inte(); !q.empty())
      load(e, [&](std::int64_t r) { return real_of(static_cast<double>(q[at(r)])); });
    return true;
  }
  return false;
}

// ---- The dispatch table ----

using Action = void (*)(XdoEval& e, const RpnCommand& c);
// pops and push serve the bounds test in xdo_step; the action itself moves the level. The two must
// agree, or a command passes the test and then runs off the stack.
struct Builtin {
  std::int64_t pops;  // levels consumed; -1: the command's argument count
  bool push;          // raises the level by one
  Action act;
};

// Wraps a body as a lambda without captures, which converts to the plain function pointer of
// Action. The variadic parameter lets bodies contain commas, and the void casts quiet warnings
// where c or s is not used.
#define OP(...) [](XdoEval& e, const RpnCommand& c) { (void)c; XdoStack& s = e.st; (void)s; __VA_ARGS__; }

// Built on the first call and looked up by the command word. RECALL is unusual: it raises the
// level without writing, so the next command sees whatever that level already holds.
const std::unordered_map<std::string, Builtin>& builtins() {
  static const std::unordered_map<std::string, Builtin> t = {
      {"CONS", {0, true, OP({
         ++s.level;
         const Cx k = c.RPNCONST[0];
         for (Cx& x : s.v(s.level)) x = k;
       })}},
      {"H", {0, true, OP(load(e, [&](std::int64_t r) { return real_of(static_cast<double>(e.view.h[at(r)])); }))}},
      {"K", {0, true, OP(load(e, [&](std::int64_t r) { return real_of(static_cast<double>(e.view.k[at(r)])); }))}},
      {"L", {0, true, OP(load(e, [&](std::int64_t r) { return real_of(static_cast<double>(e.view.l[at(r)])); }))}},
      {"S", {0, true, OP(load(e, [&](std::int64_t r) { return real_of(s_length(e.view, r)); }))}},
      {"D", {0, true, OP(load(e, [&](std::int64_t r) {
         // A vector shorter than 1e-10, as for reflection 0 0 0, gives the fixed spacing 5e9
         // instead of a division by zero.
         const double q = s_length(e.view, r);
         return real_of(q < 1e-10 ? 5e9 : 1.0 / q);
       }))}},
      {"MULT", {0, true, OP(xdodimu(e))}},
      {"EPSI", {0, true, OP(xdodeps(e))}},
      {"TYPE",
       {0, true, OP(load(e, [&](std::int64_t r) { return real_of(static_cast<double>(e.view.type[at(r)])); }))}},
      {"STORE", {0, true, OP({
         if (e.view.store.empty()) {
           // Without a store array nothing is pushed, and stop ends the evaluation although
           // xdo_step still answers Ran. A plain reflection DO passes an empty store, so the word
           // is refused there unless the caller supplies one.
           cannot_interpret("STORE");
           e.stop = true;
           return;
         }
         load(e, [&](std::int64_t r) { return e.view.store[at(r)]; });
       })}},
      {"RECALL", {0, true, OP(++s.level)}},
      {"CENTRIC", {0, true, OP(xdodic(e, -1))}},
      {"ACENTRIC", {0, true, OP(xdodic(e, 1))}},
      {"TRUE", {0, true, OP({
         ++s.level;
         for (std::int64_t& x : s.lg(s.level)) x = LOGICAL_TRUE;
       })}},
      {"FALSE", {0, true, OP({
         ++s.level;
         for (std::int64_t& x : s.lg(s.level)) x = 0;
       })}},
      {"RANDOM", {0, true, OP({
         ++s.level;
         for (Cx& x : s.v(s.level)) x = real_of(ggubfs());
       })}},
      {"ABS", {1, false, OP(unary(s, [](Cx z) { return real_of(modulus(z)); }))}},
      {"AMPLITUDE",
       {1, false, OP(unary(s, [](Cx z) { return real_of(modulus(z)); }))}},
      {"CHS", {1, false, OP(unary(s, [](Cx z) { return -z; }))}},
      {"EXP", {1, false, OP(unary(s, [](Cx z) { return std::exp(z); }))}},
      {"LOG", {1, false, OP(checked(s, [](Cx z) { return z != Cx{}; }, [](Cx z) { return std::log(z); }, "XDOLOG",
                                   "Log(0) undefined."))}},
      {"LOG10", {1, false, OP(checked(s, [](Cx z) { return z != Cx{}; }, [](Cx z) { return std::log(z) / kLn10; },
                                     "XDOLOG", "Log10(0) undefined."))}},
      {"SQRT", {1, false, OP(unary(s, [](Cx z) { return std::sqrt(z); }))}},
      {"SIN", {1, false, OP(unary(s, [](Cx z) { return real_of(std::sin(deg_to_rad(z.real()))); }))}},
      {"COS", {1, false, OP(unary(s, [](Cx z) { return real_of(std::cos(deg_to_rad(z.real()))); }))}},
      {"TAN", {1, false, OP(unary(s, [](Cx z) { return real_of(std::tan(deg_to_rad(z.real()))); }))}},
      {"TANH", {1, false, OP(unary(s, [](Cx z) { return real_of(std::tanh(z.real())); }))}},
      {"ASIN", {1, false, OP(checked(
                    s, [](Cx z) { return z.real() >= -1.0 && z.real() <= 1.0; },
                    [](Cx z) { return real_of(rad_to_deg(std::asin(z.real()))); }, "XDOASIN",
                    "Argument for ASIN outside -1,..+1 range."))}},
      {"ACOS", {1, false, OP(checked(
                    s, [](Cx z) { return z.real() >= -1.0 && z.real() <= 1.0; },
                    [](Cx z) { return real_of(rad_to_deg(std::acos(z.real()))); }, "XDOACOS",
                    "Argument for ACOS outside -1,..+1 range."))}},
      {"ATAN", {1, false, OP(unary(s, [](Cx z) { return real_of(rad_to_deg(std::atan(z.real()))); }))}},
      {"SIGN", {1, false, OP(unary(s, [](Cx z) { return real_of(z.real() >= 0.0 ? 1.0 : -1.0); }))}},
      {"STEP", {1, false, OP(unary(s, [](Cx z) { return real_of(z.real() > 0.0 ? 1.0 : 0.0); }))}},
      {"INTEGER", {1, false, OP(unary(s, [](Cx z) { return real_of(std::trunc(z.real())); }))}},
      {"REAL", {1, false, OP(unary(s, [](Cx z) { return real_of(z.real()); }))}},
      {"IMAG", {1, false, OP(unary(s, [](Cx z) { return real_of(z.imag()); }))}},
      {"PHASE", {1, false, OP(unary(s, [](Cx z) { return real_of(phase_degrees(z)); }))}},
      {"CONJUGATE", {1, false, OP(unary(s, [](Cx z) { return std::conj(z); }))}},
      {"GAUSSIAN", {1, false, OP(unary(s, [](Cx z) {
         double g = 0.0;
         gauss(0.0, z.real(), g, 1);
         return real_of(g);
       }))}},
      {"+", {2, false, OP(binary(s, [](Cx a, Cx b) { return a + b; }))}},
      {"-", {2, false, OP(binary(s, [](Cx a, Cx b) { return a - b; }))}},
      {"*", {2, false, OP(binary(s, [](Cx a, Cx b) {
         // The products are taken as they stand. With infinite operands this can give NaN where
         // the library's operator* may recover an infinity.
         return Cx{a.real() * b.real() - a.imag() * b.imag(), a.imag() * b.real() + a.real() * b.imag()};
       }))}},
      {"/", {2, false, OP(xdodivi(s))}},
      {"^", {2, false, OP(binary(s, [](Cx a, Cx b) { return a == Cx{} ? Cx{} : std::exp(b * std::log(a)); }))}},
      {"MOD", {2, false, OP(binary(s, [](Cx a, Cx b) { return real_of(std::fmod(a.real(), b.real())); }))}},
      {"COMPLEX", {2, false, OP(binary(s, [](Cx a, Cx b) { return Cx{a.real(), b.real()}; }))}},
      {"COMBINE", {2, false, OP(binary(s, [](Cx a, Cx b) {
         // a holds the amplitude and b the phase in degrees, both as real parts: 2 and 90 give
         // about 0 + 2i.
         const double phi = deg_to_rad(b.real());
         return Cx{a.real() * std::cos(phi), a.real() * std::sin(phi)};
       }))}},
      {"MAX", {-1, false, OP(extreme(s, c.RPNNARG, true))}},
      {"MIN", {-1, false, OP(extreme(s, c.RPNNARG, false))}},
      {"=", {2, false, OP(compare(s, equal))}},
      {"#", {2, false, OP(compare(s, [](Cx a, Cx b) { return !equal(a, b); }))}},
      {"<", {2, false, OP(compare(s, [](Cx a, Cx b) { return b.real() - a.real() > kTolerance; }))}},
      {">", {2, false, OP(compare(s, [](Cx a, Cx b) { return a.real() - b.real() > kTolerance; }))}},
      {"<=", {2, false, OP(compare(s, [](Cx a, Cx b) { return b.real() - a.real() >= -kTolerance; }))}},
      {">=", {2, false, OP(compare(s, [](Cx a, Cx b) { return a.real() - b.real() >= -kTolerance; }))}},
      {"NOT", {1, false, OP({
         for (std::int64_t& x : s.lg(s.level)) x = ~x;
       })}},
      {"AND", {2, false, OP({
         const auto a = s.lg(s.level - 1), b = s.lg(s.level);
         for (std::size_t i = 0; i < a.size(); ++i) a[i] &= b[i];
         --s.level;
       })}},
      {"OR", {2, false, OP({
         const auto a = s.lg(s.level - 1), b = s.lg(s.level);
         for (std::size_t i = 0; i < a.size(); ++i) a[i] |= b[i];
         --s.level;
       })}},
  };
  return t;
}

#undef OP

// Routines supplied by other modules, by command word. The map is created on first use, so a
// module can register during static initialisation whatever the order in which its file is
// initialised.
std::unordered_map<std::string, XdoRoutine>& registered() {
  static std::unordered_map<std::string, XdoRoutine> m;
  return m;
}

// Command words of the reflection algebra that other modules compute.
bool keyword(const std::string& w) {
  for (const FunctionRow& r : function_rows())
    if (r.command == w && r.home != Home::Map) return true;
  return w == "_VAR_";
}

// Tests a command before it runs: enough levels to consume and, for a push, one free level above.
// At level 3 of 3 a push is refused, and at level 1 a binary operator is refused. A negative
// argument count is refused by the last line.
bool levels_fit(const XdoStack& s, std::int64_t pops, bool push) {
  if (pops > 0 && s.level < pops) return false;
  if (push && s.level + 1 > s.depth) return false;
  return pops >= 0;
}

}  // namespace

// Registering a command again replaces its earlier routine. A word in the built-in table cannot be
// taken over, since xdo_step looks there first.
void register_xdo_routine(std::string_view command, XdoRoutine routine) {
  registered()[std::string(command)] = std::move(routine);
}

std::vector<std::function<void()>>& starts() {
  static std::vector<std::function<void()>> v;
  return v;
}

// The function is kept for the life of the program and run before each evaluation, so whatever it
// captures must live as long.
void register_xdo_start(std::function<void()> reset) { starts().push_back(std::move(reset)); }

// Runs the resets in the order of their registration. xdoeval calls this at every start, thus
// separately for the selection and the expression of each block; a routine cannot carry state
// across them if its reset clears it.
void xdo_start() {
  for (const auto& f : starts()) f();
}

// Runs one command, trying built-in words first and registered ones second. Unknown and OutOfRange
// leave the stack as it was. Ran says that the action was called; an action that failed says so
// through e.stop.
XdoStep xdo_step(XdoEval& e, const RpnCommand& c, std::string_view routine) {
  XdoStack& st = e.st;
  const std::string& word = c.RPNWORD[0];
  if (auto it = builtins().find(word); it != builtins().end()) {
    const Builtin& b = it->second;
    // MAX and MIN carry -1 in the table because their number of arguments varies; the compiled
    // command supplies it.
    const std::int64_t pops = b.pops < 0 ? c.RPNNARG : b.pops;
    if (!levels_fit(st, pops, b.push)) {
      wrndie(-5, routine, "Stack out of range at " + word);
      return XdoStep::OutOfRange;
    }
    b.act(e, c);
    return XdoStep::Ran;
  }
  const auto r = registered().find(word);
  if (r == registered().end()) return XdoStep::Unknown;
  // The function table gives the argument count and the extra levels a routine needs. A registered
  // word without a row counts as taking no arguments and is tested for one free level.
  const FunctionRow* row = nullptr;
  for (const FunctionRow& f : function_rows())
    if (f.command == word) row = &f;
  const std::int64_t pops = row == nullptr ? 0 : (row->nargs < 0 ? c.RPNNARG : row->nargs);
  // A routine with no arguments pushes its result, so it needs a free level. With arguments, the
  // extra levels are counted from the lowest argument: at level 4 with 2 arguments and 3 extra
  // levels the highest is 4 - 2 + 1 + 3 = 6, which a depth of 5 refuses.
  if (!levels_fit(st, pops, pops == 0) ||
      // A functional's running value stands under its argument: it checks its own pushes.
      (row != nullptr && row->order != CallOrder::Functional &&
       st.level - std::max<std::int64_t>(pops, 1) + 1 + row->extra_depth > st.depth)) {
    wrndie(-5, routine, "Stack out of range at " + word);
    return XdoStep::OutOfRange;
  }
  r->second(e);
  return XdoStep::Ran;
}

// Runs a postfix program over the reflections in list and leaves its result at st.level, as values
// for an expression or flags for a selection. On false the stack contents are not a result and
// must not be assigned.
bool xdoeval(const RpnBuffer& program, std::int64_t count, XdoStack& st, std::span<const std::int64_t> list,
             const ReflView& view) {
  xdo_start();
  st.level = 0;
  XdoEval e{program, std::min(count, program.size()), 1, st, list, view};
  // stop is tested before the next command, so a loader that failed does not let later commands
  // work on a level it never filled.
  for (e.pos = 1; e.pos <= e.count && !e.stop; ++e.pos) {
    const RpnCommand& c = program(e.pos);
    const std::string& word = c.RPNWORD[0];
    const XdoStep step = xdo_step(e, c, "XDOEVAL");
    if (step == XdoStep::OutOfRange) return false;
    if (step == XdoStep::Ran) continue;
    // Comes before the object look-up, so a function without a routine is reported as such even
    // when an object bears the same name.
    if (keyword(word)) {
      wrndie(-5, "XDOEVAL", word + " is not available");
      return false;
    }
    if (!load_object(e, word)) {
      cannot_interpret(word);
      return false;
    }
  }
  return !e.stop;
}

// Lists the consecutive reflection numbers of a block: 1001 to 1003 gives three entries and n = 3.
// It stops when the list is full, and n is 0 when last is below first.
void xdomakd(std::span<std::int64_t> list, std::int64_t first, std::int64_t last, std::int64_t& n) {
  n = 0;
  for (std::int64_t r = first; r <= last && static_cast<std::size_t>(n) < list.size(); ++r) list[static_cast<std::size_t>(n++)] = r;
}

// Packs the selected numbers to the front of the same list. The write position never passes the
// read position, so no entry is lost and the order is kept: 5, 6, 7 with flags true, false, true
// becomes 5, 7 with n = 2. Bit 0 alone is tested because NOT inverts the whole word, turning 0
// into -1.
void xdomakv(const XdoStack& st, std::int64_t& n, std::span<std::int64_t> list) {
  const auto flags = st.lg(st.level);
  std::int64_t kept = 0;
  for (std::int64_t i = 0; i < n; ++i)
    if (flags[static_cast<std::size_t>(i)] & 1) list[static_cast<std::size_t>(kept++)] = list[static_cast<std::size_t>(i)];
  n = kept;
}

// Stores the top level into the named object at the reflections of list, which must have at least
// as many entries as the level. notes is added to and never cleared here, so the caller can sum
// over its blocks and report once.
bool xdoassn(std::string_view lhs, const XdoStack& st, std::span<const std::int64_t> list, std::span<Cx> store,
             XdoAssignNotes& notes) {
  XObjects& o = xobjects();
  const auto v = st.v(st.level);
  bool found = false;
  for (std::int64_t j = 1; j <= o.NSFOBJ; ++j) {
    if (o.SFOBJNAME(j) != lhs) continue;
    found = true;
    ReflColumn& col = o.SFOBJPTR(j);
    // An object receives its storage at its first assignment, sized by REFLCAP rather than by the
    // number of selected reflections, because later blocks and later statements index it by
    // reflection number.
    if (!col.allocated()) xsfal(col, ixcryst().REFLCAP, o.SFOBJTYPE(j));
    const std::string& type = o.SFOBJTYPE(j);
    if (type == "COMP") {
      const auto z = col.comp();
      for (std::size_t i = 0; i < v.size(); ++i) {
        z[at(list[i])] = v[i];
        // A non-finite value is still stored; the count lets the caller warn about it.
        if (!std::isfinite(v[i].real()) || !std::isfinite(v[i].imag())) ++notes.nonfinite;
      }
    } else if (type == "REAL") {
      const auto x = col.real();
      for (std::size_t i = 0; i < v.size(); ++i) {
        x[at(list[i])] = v[i].real();
        if (!std::isfinite(v[i].real())) ++notes.nonfinite;
      }
    } else if (type == "INTE") {
      // Converting a double outside the integer range is undefined in C++, so such values are kept
      // out. The real part is cut toward zero: -2.7 stores -2, while 1e19, an infinity or a NaN
      // leaves the old element and is counted.
      constexpr double kLimit = 9223372036854775808.0;  // 2^63
      const auto q = col.inte();
      for (std::size_t i = 0; i < v.size(); ++i) {
        const double t = std::trunc(v[i].real());
        if (std::isfinite(t) && std::abs(t) < kLimit) q[at(list[i])] = static_cast<std::int64_t>(t);
        else ++notes.inte_domain;
      }
    }
  }
  if (found) return true;
  // Reached when no object has the name, so a declared object called STORE takes precedence over
  // the store array.
  if (lhs == "STORE" && !store.empty()) {
    for (std::size_t i = 0; i < v.size(); ++i) store[at(list[i])] = v[i];
    return true;
  }
  wrout(" %XDOASSN-ERR: Cannot interpret item " + std::string(lhs));
  wrndie(-5, "XDOASSN", "Cannot interpret item");
  return false;
}

// Works through the reflections in blocks to bound the memory of the stacks. Each block is listed,
// reduced by the selection, evaluated and assigned before the next. With 2500 reflections and a
// block of 1000 the ranges are 1 to 1000, 1001 to 2000 and 2001 to 2500. Returns the number of
// elements assigned.
std::int64_t xdosf(const RpnBuffer& expr, std::int64_t expr_count, const RpnBuffer& sele, std::int64_t sele_count,
                   std::int64_t depth, std::string_view lhs, bool bypass, std::span<Cx> store, bool whole_set) {
  const std::int64_t nrefl = ixcryst().NREFL;
  // The loop below advances by this amount, so it must be 1 or more whenever there are
  // reflections.
  const std::int64_t block = xdo_block(nrefl, whole_set);
  XdoStacks stacks(block, depth);
  HeapArray<std::int64_t> list(block);
  const ReflView view = refl_view(store);
  XdoAssignNotes notes;
  std::int64_t total = 0;
  for (std::int64_t first = 1; first <= nrefl; first += block) {
    std::int64_t n = 0;
    xdomakd(list.span(), first, std::min(first + block - 1, nrefl), n);
    XdoStack s = stacks.stack(n);
    if (!bypass) {
      // A block whose selection fails is passed over and adds nothing to the total; the loop goes
      // on, and blocks already assigned keep their new values.
      if (!xdoeval(sele, sele_count, s, list.span().first(static_cast<std::size_t>(n)), view)) continue;
      xdomakv(s, n, list.span());
      // The stack is laid out anew for the reduced n, so its levels match the kept list in length.
      // The flags may be overwritten from here on, since xdomakv has already used them.
      s = stacks.stack(n);
    }
    // May be empty. The expression is evaluated and assigned even then, so an undefined object is
    // still reported and a new target is still allocated.
    const auto kept = list.span().first(static_cast<std::size_t>(n));
    if (!xdoeval(expr, expr_count, s, kept, view)) continue;
    if (xdoassn(lhs, s, kept, store, notes)) total += n;
  }
  // Both notes are reported after the last block, so a statement gives one line for each kind
  // however many blocks it took.
  if (notes.inte_domain > 0)
    wrndie(-5, "XDOASSN",
           std::to_string(notes.inte_domain) + " value(s) outside the range of an integer object left unchanged.");
  if (notes.nonfinite > 0)
    wrout(" %XDO-WRN: " + std::to_string(notes.nonfinite) +
          " non-finite value(s) (infinity or NaN) stored into " + std::string(lhs) + ".");
  if (timer().MESSAGE_LEVEL >= 5) wrout(" Total of " + ff::I(total, 9) + " structure factor elements were selected.");
  declar_real("SELECT", static_cast<double>(total));
  return total;
}

XrayMapHooks& xray_map_hooks() {
  static XrayMapHooks h;
  return h;
}
// Returns a reference, so the same call serves to install the map evaluator and to run it. It is
// empty until one is installed, which xdo2 tests before calling.
std::function<void(const XdoMapRun&)>& xdo_map_path() { return xray_map_hooks().do_map; }

// Cuts the expression at its FT: buffer 1 keeps the argument of FT, and buffer 3 receives the rest
// with lhs standing for the transform. A + FT(B*C) compiles to A B C * FT +, with levels 1 2 3 2 2
// 1 and ft = 5. Buffer 1 becomes B C * and buffer 3 becomes A lhs +.
void xdo_split_ft(RpnStore& s, std::int64_t ft, const RpnCommand& lhs) {
  RpnBuffer& b1 = s.buffer[0];
  RpnBuffer& b3 = s.buffer[2];
  const std::int64_t count = s.RPNCOUNT[0];
  const std::int64_t level = b1(ft).RPNLEVEL;
  std::int64_t start = 1;
  // Walking back, the first command with a level below FT's ends the operand before it, so the
  // argument starts one further on. In the example that is A at level 1, giving start = 2. If
  // there is none, the argument starts the expression and start stays 1.
  for (std::int64_t c = ft - 1; c >= 1; --c)
    if (b1(c).RPNLEVEL < level) {
      start = c + 1;
      break;
    }
  // Buffer 3 must be filled before the shift below, which overwrites the front of buffer 1. At
  // most count commands are written, because lhs replaces at least the FT itself.
  rpn_reset(b3);
  std::int64_t n = 0;
  for (std::int64_t c = 1; c < start; ++c) b3(++n) = b1(c);
  b3(++n) = lhs;
  for (std::int64_t c = ft + 1; c <= count; ++c) b3(++n) = b1(c);
  s.RPNCOUNT[2] = n;
  // Copies upward in c, so a command is read before its place is overwritten. The copies keep the
  // levels they had in the whole expression.
  for (std::int64_t c = start; c < ft; ++c) b1(c - start + 1) = b1(c);
  s.RPNCOUNT[0] = ft - start;
}

namespace {

const std::string& word() { return rdr().CURRENT_WORD; }

// Looks for a command word and gives the positions of its first two occurrences. The outputs are
// written only when such an occurrence exists, so callers set them to 0 beforehand and read 0 as
// none.
bool has_command(const RpnBuffer& b, std::int64_t count, std::string_view w, std::int64_t* second = nullptr,
                 std::int64_t* first = nullptr) {
  std::int64_t found = 0;
  for (std::int64_t c = 1; c <= count; ++c) {
    if (b(c).RPNWORD[0] != w) continue;
    if (found == 0) {
      found = c;
      if (first) *first = c;
    } else if (second) {
      *second = c;
      return true;
    }
  }
  return found != 0;
}

// Without an FT the selection and the expression must lie in the same space. With one, the
// expression's result lies in the other space: a selection over SF goes with an expression of MP.
// A blank expression, such as a constant, fits either.
bool domain_pair(const std::string& sele, const std::string& expr, bool ft) {
  const bool blank = expr == "  ";
  if (sele == "  ") return expr == "SF" || expr == "MP" || blank;
  const std::string same = sele, other = sele == "SF" ? "MP" : "SF";
  return blank || expr == (ft ? other : same);
}

}  // namespace

// Parses the form ( object = expression ) ( selection ), then runs it. The steps share one error
// flag and are skipped once it is set, so nothing is assigned unless the whole statement is
// accepted. Compilation goes into buffers 1 and 2 of the shared store and destroys what an earlier
// statement left there.
void xdo2() {
  RpnStore& st = xexpre();
  const bool herm = lxcryst().HERMFLAG;
  const ExprCallbacks cb = xray_callbacks();
  bool error = false;
  std::string lhs, ltype = "??", ldomain = "??";
  ExprResult r1, r2;
  // A refused DO passes over its own words: the groups it began and, when
  // it did not reach it, its selection.
  const OpenGroups groups("DO>");
  bool selection_begun = false;
  nextdo("DO>");
  if (word() != "(") {
    dsperr("DO>", "\"(\" expected");
    error = true;
  }
  if (!error) {
    nextdo("DO>");
    lhs = word();
    RpnItem item;
    if (!xdooper(item, true, declared_objects())) {
      dsperr("DO>", "invalid operand for left-hand-side of equation.");
      error = true;
    } else {
      // The target is the object even where a word of the language shadows its name.
      // A name no object has leaves ltype and ldomain empty, which the type checks below refuse.
      (void)object_type(lhs, herm, declared_objects(), ltype, ldomain);
    }
  }
  if (!error) {
    nextdo("DO>");
    if (word() != "=") {
      dsperr("DO>", "\"=\" expected");
      error = true;
    }
  }
  if (!error) {
    exrpn("DO>", st.buffer[0], RPNX, r1, cb, herm, error);
    st.RPNCOUNT[0] = r1.count;
  }
  if (!error) {
    // A complex target accepts a complex or a real expression; a real target accepts a real one.
    // Logical and string results are refused for both.
    const bool ok = (ltype == "DC" && (r1.type == "DC" || r1.type == "DP")) || (ltype == "DP" && r1.type == "DP");
    if (!ok) {
      if (ltype == "DP" && r1.type == "DC") {
        wrout(" Please use AMPLitude or REAL function to assign");
        wrout(" a complex number to a real number. ");
      }
      dsperr("DO>", "Data type mismatch.  LHS incompatible with RHS of equation.");
      error = true;
    }
  }
  if (!error) {
    // An expression with a blank domain has no space of its own and may be assigned in either.
    const bool ok = (ldomain == "SF" && (r1.domain == "SF" || r1.domain == "  ")) ||
                    (ldomain == "MP" && (r1.domain == "MP" || r1.domain == "  "));
    if (!ok) {
      dsperr("DO>", "Domain type mismatch.  LHS incompatible with RHS of equation.");
      error = true;
    }
  }
  if (!error) {
    nextdo("DO>");
    if (word() != ")") {
      dsperr("DO>", "item cannot be interpreted or \")\" expected.");
      error = true;
    }
  }
  bool bypass = false, ft = false, whole = false;
  std::int64_t depth = r1.depth, ftpos = 0;
  if (!error) {
    nextdo("DO>");
    if (word() != "(") {
      dsperr("DO>", "selection expected.");
      // The word is given back to the reader because it is not the start of a selection.
      savewd();
      error = true;
    } else {
      selection_begun = true;
      exrpn("DO>", st.buffer[1], RPNX, r2, cb, herm, error);
      st.RPNCOUNT[1] = r2.count;
      // Both programs run on the same stacks, so the larger need decides: depths 3 and 5 give 5.
      depth = std::max(r1.depth, r2.depth);
      nextdo("DO>");
      if (word() != ")") {
        dsperr("DO>", "item cannot be interpreted or \")\" expected.");
        error = true;
      }
      if (r2.type != "LO") {
        dsperr("DO>", "Data type mismatch.  Selection must be a logical expression.");
        error = true;
      }
      if (!error && has_command(st.buffer[1], r2.count, "FT")) {
        dsperr("DO", "No FT allowed in selections.");
        error = true;
      }
      // A selection of exactly the word TRUE keeps every reflection, so its evaluation can be left
      // out without changing the result. A longer expression that is also always true is evaluated
      // as usual.
      bypass = r2.count == 1 && st.buffer[1](1).RPNWORD[0] == "TRUE";
      if (bypass && timer().MESSAGE_LEVEL >= 10) wrout(" DO: bypassing selection.");
    }
  }
  if (!error) {
    std::int64_t second = 0;
    // ftpos receives the place where xdo_split_ft will cut. The split makes one cut, hence the
    // refusal of a second FT.
    ft = has_command(st.buffer[0], r1.count, "FT", &second, &ftpos);
    if (second != 0) {
      dsperr("DO", "Only one FT operation allowed in expression.");
      error = true;
    }
    // Set when xdospcl flags either program, since both are evaluated over the same blocks.
    whole = xdospcl(st.buffer[1], r2.count) || xdospcl(st.buffer[0], r1.count);
    if (!domain_pair(r2.domain, r1.domain, ft)) {
      dsperr("DO>", "Domain type mismatch. Expression incompatible with selection.");
      error = true;
    }
  }
  if (error) {
    groups.pass_over(selection_begun ? 0 : 1);
    wrndie(-5, "XDO", "There were errors in DO expression.");
    return;
  }
  // A reflection target without a transform is finished here. A map target, or a transform in
  // either direction, goes on to the installed map evaluator.
  if (!ft && ldomain == "SF") {
    xdosf(st.buffer[0], r1.count, st.buffer[1], r2.count, depth, lhs, bypass, {}, whole);
    return;
  }
  if (!xdo_map_path()) {
    wrndie(-5, "XDO", "maps are not available");
    return;
  }
  if (ft) {
    // This operand takes the place of the transform in buffer 3. When that program is run over
    // reflections, the STORE command reads the transformed values from the view's store array.
    RpnCommand l;
    l.RPNWORD[0] = "STORE";
    l.RPNLEN[0] = 5;
    l.RPNTYPE = ltype;
    l.RPNDOMAIN = ldomain;
    l.RPNLEVEL = 1;
    xdo_split_ft(st, ftpos, l);
  }
  // The compiled programs are not arguments: the map evaluator finds them in the shared store,
  // with the outer part in buffer 3 after a split.
  xdo_map_path()(XdoMapRun{lhs, ltype, ldomain, depth, ft, bypass, whole});
}

// Reads one word ahead to catch a request for help, then gives it back so that xdo2 meets the
// opening parenthesis as its first word.
void xdo() {
  nextwd("XDO>");
  if (word_key(4) == "HELP") {
    zebhelp("zeb-xray-do");
    zebhelp("xray-object");
    zebhelp("xray-expression");
    zebhelp("xray-selection");
    return;
  }
  savewd();
  xdo2();
}

namespace {
// The constructor of this constant registers the DO statement during static initialisation, so no
// other code has to call for it.
const XrayRowRegistrar do_row("DO", xdo);
}  // namespace

}  // namespace zeb
