// Operators and functions of atom-property and $symbol expressions, applied in place on the operation table.
#include "selection/vector_func.hpp"

#include <cmath>
#include <complex>
#include <memory>
#include <string>

#include "interpreter/parser.hpp"
#include "selection/vector.hpp"
#include "services/hybrid_36_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/string.hpp"
#include "services/vfynum.hpp"
#include "store/mtf.hpp"

namespace zeb {

namespace {

using C = std::complex<double>;

// The reference names a slot, not an operand. The table is a fixed array, so the address stays
// valid, but after tbpack the same slot holds whatever moved down into it. Copy values out before
// removing an entry.
OpEntry& E(std::int64_t k) { return op_table()(k); }

// Returns false in every case so that a checker can report and refuse in one return statement. It
// only ever raises error and never clears it.
bool fail(bool& error, std::string_view tag, std::string_view message) {
  dsperr(tag, message);
  error = true;
  return false;
}

// The operators test for two plain reals first, so when this holds for both sides after that, at
// least one of them is complex and the result becomes complex.
bool numeric(const OpEntry& e) { return e.type == OpType::DP || e.type == OpType::DC; }
C as_complex(const OpEntry& e) { return e.type == OpType::DC ? e.cplx : C(e.real, 0.0); }

// The setters change one value field and the type. Code, level and name of the entry stay, and so
// do the other value fields, so read a value only through the field that the type selects.
void set_real(OpEntry& e, double v) {
  e.real = v;
  e.type = OpType::DP;
}
void set_complex(OpEntry& e, C v) {
  e.cplx = v;
  e.type = OpType::DC;
}
// Text beyond OP_TEXT_MAX characters is dropped silently, without raising an error.
void set_string(OpEntry& e, std::string_view s) {
  e.str.assign(s.substr(0, static_cast<std::size_t>(OP_TEXT_MAX)));
  e.type = OpType::ST;
}
// Logicals live in the same str field as strings, as the words TRUE and FALSE; only the type tells
// the two apart.
void set_logical(OpEntry& e, bool v) {
  e.str.assign(v ? "TRUE" : "FALSE");
  e.type = OpType::LO;
}

// Whole numbers of a real, clamped so that the conversion is defined.
std::int64_t to_int(double v) {
  // NaN is the one value that differs from itself. It becomes 0 because converting it to an
  // integer is undefined.
  if (!(v == v)) return 0;
  // 9.0e18 lies just below the largest 64-bit integer, about 9.22e18, so infinities and huge
  // values end at a representable bound.
  if (v > 9.0e18) return static_cast<std::int64_t>(9.0e18);
  if (v < -9.0e18) return static_cast<std::int64_t>(-9.0e18);
  return static_cast<std::int64_t>(std::trunc(v));
}

// One argument of the given kinds, else the routine's complaint.
bool one_arg(std::int64_t i, std::int64_t j, bool& error, std::string_view tag, std::string_view message,
             bool allow_dc) {
  // The arguments fill entries i to j - 1, so j - i is their count: with i = 4 and j = 5 there is
  // exactly one. The functions put their result into entry i - 1 and leave entry i in the table.
  if (j - i != 1) return fail(error, tag, message);
  const OpEntry& a = E(i);
  if (a.type == OpType::DP || (allow_dc && a.type == OpType::DC)) return true;
  return fail(error, tag, message);
}

bool one_string(std::int64_t i, std::int64_t j, bool& error, std::string_view tag, std::string_view message) {
  if (j - i != 1 || E(i).type != OpType::ST) return fail(error, tag, message);
  return true;
}

constexpr std::string_view kIllegal = "Illegal argument(s)";
constexpr std::string_view kIllegalDot = "Illegal argument(s).";

}  // namespace

double rd2deg(double radians) { return radians * 180.0 / EXPR_PI; }
double dg2rad(double degrees) { return EXPR_PI * degrees / 180.0; }

// ---- Binary operators ----

void xradd(std::int64_t i, bool& error) {
  // Entry i - 1 is the left operand and entry i the right one. As in the other binary operators,
  // the result overwrites the left entry and the right one is not removed here.
  OpEntry& l = E(i - 1);
  const OpEntry& r = E(i);
  if (l.type == OpType::DP && r.type == OpType::DP) {
    l.real += r.real;
  } else if (numeric(l) && numeric(r)) {
    set_complex(l, as_complex(l) + as_complex(r));
  } else if (l.type == OpType::ST && r.type == OpType::ST) {
    // Joined strings are cut at OP_TEXT_MAX: 150 characters plus 20 leaves room for 10, so the
    // last 10 are lost. The inner min keeps the unsigned subtraction from wrapping if the left
    // string is already longer than that.
    const std::size_t room = static_cast<std::size_t>(OP_TEXT_MAX) - std::min(l.str.size(), std::size_t(OP_TEXT_MAX));
    l.str.append(r.str, 0, std::min(room, r.str.size()));
  } else {
    fail(error, "XRADD>", "Mismatched data types.");
  }
}

void xrsub(std::int64_t i, bool& error) {
  OpEntry& l = E(i - 1);
  const OpEntry& r = E(i);
  if (l.type == OpType::DP && r.type == OpType::DP) {
    l.real -= r.real;
  } else if (numeric(l) && numeric(r)) {
    set_complex(l, as_complex(l) - as_complex(r));
  } else if (l.type == OpType::ST && r.type == OpType::ST) {
    // The first occurrence of R is cut out of L; no occurrence leaves L as it is.
    if (l.str.size() < r.str.size()) return;
    // "ABCABC" - "BC" gives "AABC". An empty right string is found at position 0 and erases
    // nothing.
    const std::size_t p = l.str.find(r.str);
    if (p == std::string::npos) return;
    l.str.erase(p, r.str.size());
  } else {
    fail(error, "XRSUB", "Illegal combination of data types");
  }
}

void xrmult(std::int64_t i, bool& error) {
  OpEntry& l = E(i - 1);
  const OpEntry& r = E(i);
  if (l.type == OpType::DP && r.type == OpType::DP) {
    l.real *= r.real;
  } else if (numeric(l) && numeric(r)) {
    const C a = as_complex(l), b = as_complex(r);
    // For (1,2) * (3,4) this gives (3 - 8, 4 + 6) = (-5,10).
    set_complex(l, C(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()));
  } else if (l.type == OpType::ST && r.type == OpType::DP) {
    // A string times a number repeats the string, with the count truncated towards zero: "AB" *
    // 2.9 gives "ABAB". A count below 1 gives the empty string.
    const std::int64_t n = to_int(r.real);
    const std::size_t len = l.str.size();
    if (n <= 0 || len == 0) {
      l.str.clear();
      return;
    }
    // The count is compared with the limit before it is multiplied by the length, so a huge count
    // cannot overflow the product.
    const std::size_t total =
        n > OP_TEXT_MAX ? static_cast<std::size_t>(OP_TEXT_MAX)
                        : std::min(static_cast<std::size_t>(n) * len, static_cast<std::size_t>(OP_TEXT_MAX));
    // Each new character copies the one a full length earlier, which also handles a repetition cut
    // off in the middle. For "AB" and total 5 the result is "ABABA".
    for (std::size_t k = len; k < total; ++k) l.str.push_back(l.str[k - len]);
    // The loop only lengthens; this matters when the string was already longer than the limit and
    // has to be cut.
    l.str.resize(total);
  } else {
    fail(error, "XRMULT>", "Illegal data types");
  }
}

void xrdiv(std::int64_t i, bool& error) {
  OpEntry& l = E(i - 1);
  const OpEntry& r = E(i);
  if (!numeric(l) || !numeric(r)) {
    // Strings and logicals cannot be divided.
    fail(error, "XRDIV>", "Illegal combination of data types");
    return;
  }
  if (l.type == OpType::DP && r.type == OpType::DP) {
    if (r.real == 0.0) {
      fail(error, "XRDIV>", "Divide by zero attempted");
      return;
    }
    l.real /= r.real;
    return;
  }
  // From here on at least one side is complex. Each of the three divisor forms has its own check
  // for an exact zero, so a new path needs one too.
  const C a = as_complex(l);
  if (r.type == OpType::DP) {
    if (r.real == 0.0) {
      fail(error, "XRDIV>", "Divide by zero attempted");
      return;
    }
    set_complex(l, C(a.real() / r.real, a.imag() / r.real));
    return;
  }
  const double c = r.cplx.real(), d = r.cplx.imag();
  if (c == 0.0 && d == 0.0) {
    fail(error, "XRDIV>", "Divide by zero attempted");
    return;
  }
  // Numerator and denominator are multiplied by the conjugate of the divisor. For (1,2) / (3,4)
  // den is 25, re is 11 and im is 2, which gives (0.44,0.08).
  const double den = c * c + d * d;
  const double re = a.real() * c + a.imag() * d;
  const double im = a.imag() * c - a.real() * d;
  set_complex(l, C(re / den, im / den));
}

void xrpowr(std::int64_t i, bool& error) {
  OpEntry& l = E(i - 1);
  const OpEntry& r = E(i);
  if (l.type == OpType::DP && r.type == OpType::DP) {
    const double x = l.real, y = r.real;
    if (x < 0.0) {
      // A negative base needs a whole exponent. The bound keeps the conversion to float in range,
      // and the comparison through float means that the exponent must also be exactly
      // representable there: 3 passes, 2.5 and 16777217 are refused. A NaN exponent fails the
      // bound.
      const double t = std::trunc(y);
      const bool whole = std::fabs(t) <= 3.0e38 && y == static_cast<double>(static_cast<float>(t));
      if (!whole) {
        fail(error, "XRPOWR>", "Attempt to raise a negative number to a real power.");
        return;
      }
      // Small whole exponents by repeated multiplication; long runs by the
      // library power, which agrees for whole exponents.
      const double n = std::fabs(t);
      double p = 1.0;
      if (n <= 4096.0) {
        for (std::int64_t k = 0; k < static_cast<std::int64_t>(n); ++k) p *= x;
      } else {
        p = std::pow(x, n);
      }
      // The power is built from the absolute exponent and inverted afterwards: for (-2) ^ (-3) n
      // is 3, p is -8 and the result is -0.125.
      l.real = t < 0.0 ? 1.0 / p : p;
      return;
    }
    l.real = (x == 0.0 && y == 0.0) ? 1.0 : std::pow(x, y);
    return;
  }
  if (numeric(l) && numeric(r)) {
    C v;
    // A real operand is handed to std::pow as a real. A negative real base with a complex exponent
    // comes here too and is not subject to the whole-exponent rule above.
    if (l.type == OpType::DC && r.type == OpType::DC) v = std::pow(l.cplx, r.cplx);
    else if (l.type == OpType::DC) v = std::pow(l.cplx, r.real);
    else v = std::pow(l.real, r.cplx);
    set_complex(l, v);
    return;
  }
  fail(error, "XRPOWR", "Illegal combination of data types");
}

void xrequ(std::int64_t i, std::string_view mode, bool& error) {
  OpEntry& t = E(i - 1);
  const OpEntry& v = E(i);
  auto mismatch = [&] { fail(error, "XREQU>", "Variable type mismatch between both sides of equation."); };
  // A $symbol has no type of its own and takes over that of the value, so entry i - 1 is no longer
  // VT afterwards. This applies in every mode.
  if (t.type == OpType::VT) {
    switch (v.type) {
      case OpType::DP:
        set_real(t, v.real);
        return;
      case OpType::DC:
        set_complex(t, v.cplx);
        return;
      case OpType::ST:
      case OpType::LO:
        t.str = v.str;
        t.type = v.type;
        return;
      default:
        // A function placeholder or an empty operand carries no value.
        mismatch();
        return;
    }
  }
  // EVALuate assigns only to a $symbol.
  if (mode == "EVAL") {
    mismatch();
    return;
  }
  // A property target keeps its type. A real widens into a complex target with imaginary part 0,
  // but a complex value is refused by a real target, and strings and logicals do not mix.
  if (t.type == OpType::DP && v.type == OpType::DP) {
    t.real = v.real;
  } else if (t.type == OpType::DC && v.type == OpType::DC) {
    t.cplx = v.cplx;
  } else if (t.type == OpType::DC && v.type == OpType::DP) {
    t.cplx = C(v.real, 0.0);
  } else if ((t.type == OpType::ST && v.type == OpType::ST) || (t.type == OpType::LO && v.type == OpType::LO)) {
    t.str = v.str;
  } else if (t.type == OpType::DP && v.type == OpType::DC) {
    fail(error, "XREQU>", "Attemped to assign double complex to double precision variable");
  } else {
    mismatch();
  }
}

void xrcoma(std::int64_t i, std::string_view, bool& error) {
  OpTable& tb = op_table();
  // Levels are compared by their tens, which separate the nesting depths; d is one depth further
  // out than the comma. A comma of level 25 gives d = 10.
  const std::int64_t d = (tb(i).level / 10) * 10 - 10;
  for (std::int64_t k = i - 1; k >= 1; --k) {
    const std::int64_t rl = (tb(k).level / 10) * 10;
    // Skips everything at the comma's own depth or deeper, including earlier arguments, so that
    // the first entry past this test is the one that decides.
    if (rl > d) continue;
    const char c = tb(k).code;
    // A letter code means that a function owns the enclosing parenthesis, so the comma separates
    // arguments and is only marked '_', leaving both operands alone. This is why function codes
    // must be letters and operator codes must not.
    if (rl == d && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
      tb(i).code = '_';
      return;
    }
    break;
  }
  // No function encloses the comma, so the two reals are the parts of a complex constant: (1,2)
  // becomes one DC entry.
  OpEntry& l = tb(i - 1);
  const OpEntry& r = tb(i);
  if (l.type != OpType::DP || r.type != OpType::DP) {
    fail(error, "XRCMPX>", "Illegal use of comma");
    return;
  }
  set_complex(l, C(l.real, r.real));
}

void xrunm(std::int64_t i, bool& error) {
  OpEntry& l = E(i - 1);
  const OpEntry& r = E(i);
  // Unary minus has no left operand, so the entry before it must still be empty. It then receives
  // the negated value; a filled one would be overwritten.
  if (l.type != OpType::None) {
    wrout(" %ZEB-XRUNM-ERR: Error applying unary minus");
    error = true;
    return;
  }
  if (r.type == OpType::DP) set_real(l, -r.real);
  else if (r.type == OpType::DC) set_complex(l, -r.cplx);
  else fail(error, "XRUNM>", "Error applying unary minus");
}

// ---- Functions ----

void xrabs(std::int64_t i, std::int64_t j, bool& error) {
  if (!one_arg(i, j, error, "XRABS>", kIllegal, true)) return;
  const OpEntry& a = E(i);
  if (a.type == OpType::DP) {
    set_real(E(i - 1), std::fabs(a.real));
  } else {
    const double re = a.cplx.real(), im = a.cplx.imag();
    // The magnitude of a complex number stays of type DC with imaginary part 0: ABS of (3,4) is
    // (5,0), not a real 5.
    set_complex(E(i - 1), C(std::sqrt(re * re + im * im), 0.0));
  }
}

void xrheav(std::int64_t i, std::int64_t j, bool& error) {
  if (!one_arg(i, j, error, "XRHEAV>", kIllegal, false)) return;
  // Zero yields 0 here, whereas xrsign counts zero as positive.
  set_real(E(i - 1), E(i).real > 0.0 ? 1.0 : 0.0);
}

namespace {
void min_max(std::int64_t i, std::int64_t j, bool& error, bool want_max) {
  const std::string_view tag = want_max ? "XRMAX>" : "XRMIN>";
  // At least two arguments are needed, and the first is checked here because the loop stops before
  // it.
  if (j - i < 2 || E(i).type != OpType::DP) {
    fail(error, tag, kIllegal);
    return;
  }
  double best = E(i).real;
  // Runs from the last argument down because tbpack shifts only later entries, so the lower
  // indices stay valid. With i = 4 and j = 7 it reads and removes entry 6, then entry 5, and entry
  // 4 remains.
  for (std::int64_t k = j - 1; k >= i + 1; --k) {
    const OpEntry& a = E(k);
    // Every argument after the first must carry the '_' that xrcoma puts on a separating comma;
    // any other code is refused.
    if (a.type != OpType::DP || a.code != '_') {
      fail(error, tag, kIllegal);
      return;
    }
    best = want_max ? std::max(best, a.real) : std::min(best, a.real);
    tbpack(k);
  }
  set_real(E(i - 1), best);
}
}  // namespace

void xrmin(std::int64_t i, std::int64_t j, bool& error) { min_max(i, j, error, false); }
void xrmax(std::int64_t i, std::int64_t j, bool& error) { min_max(i, j, error, true); }

void xrlog(std::int64_t i, std::int64_t j, bool& error) {
  if (!one_arg(i, j, error, "XRLOG>", kIllegal, true)) return;
  const OpEntry& a = E(i);
  if (a.type == OpType::DP) {
    // Reals below 1e-10 are refused, so tiny positive values fail as well as zero and negatives.
    // The complex branch refuses only an exact zero and accepts negative real parts.
    if (a.real < 1e-10) {
      fail(error, "XRLOG>", "Illegal argument.");
      return;
    }
    set_real(E(i - 1), std::log(a.real));
  } else {
    if (a.cplx == C(0.0, 0.0)) {
      fail(error, "XRLOG>", "Illegal argument. LOG((0.,0.))");
      return;
    }
    set_complex(E(i - 1), std::log(a.cplx));
  }
}

void xrclog(std::int64_t i, std::int64_t j, bool& error) {
  if (!one_arg(i, j, error, "XRCLOG>", kIllegal, false)) return;
  // Uses the same lower bound as the real branch of xrlog, so LOG10 of 1e-12 fails although it is
  // positive.
  if (E(i).real < 1e-10) {
    fail(error, "XRCLOG>", "Negative argument to common log");
    return;
  }
  set_real(E(i - 1), std::log10(E(i).real));
}

void xrexp(std::int64_t i, std::int64_t j, bool& error) {
  if (!one_arg(i, j, error, "XREXP>", kIllegal, true)) return;
  const OpEntry& a = E(i);
  if (a.type == OpType::DP) set_real(E(i - 1), std::exp(a.real));
  else set_complex(E(i - 1), std::exp(a.cplx));
}

void xrgaus(std::int64_t i, std::int64_t j, std::int64_t, bool& error) {
  if (!one_arg(i, j, error, "XRGAUS>", kIllegal, false)) return;
  double v = 0.0;
  gauss(0.0, E(i).real, v, 1);
  set_real(E(i - 1), v);
}

void xrmaxw(std::int64_t i, std::int64_t j, std::int64_t item, bool& error) {
  if (!one_arg(i, j, error, "XRMAXW>", kIllegal, false)) return;
  const Mtf& m = mtf();
  // Here item is the atom number. One outside the atom list gets mass 0 and ends in the error
  // below instead of reading past the array.
  const double mass = (item >= 1 && item <= m.NATOM && item <= m.MASS.size()) ? m.MASS(item) : 0.0;
  if (std::fabs(mass) < 1e-10) {
    fail(error, "XRMAXW>", "Zero mass encountered");
    return;
  }
  // This is kT/m, the variance of one velocity component in a Maxwell distribution; its square
  // root is passed to gauss below.
  const double w2 = E(i).real * KBOLTZ / mass;
  // Written as a negated comparison so that NaN is refused as well.
  if (!(w2 >= 0.0)) {
    // A negative temperature (or mass) has no velocity distribution.
    fail(error, "XRMAXW>", kIllegal);
    return;
  }
  double v = 0.0;
  gauss(0.0, std::sqrt(w2), v, 1);
  set_real(E(i - 1), v / TIMFAC);
}

void xrsine(std::int64_t i, std::int64_t j, bool& error) {
  if (!one_arg(i, j, error, "XRSINE>", kIllegal, true)) return;
  const OpEntry& a = E(i);
  // A real argument is in degrees, so SIN(90) is 1, while a complex argument goes to std::sin
  // unscaled, in radians. xrcos follows the same rule.
  if (a.type == OpType::DP) set_real(E(i - 1), std::sin(EXPR_PI * a.real / 180.0));
  else set_complex(E(i - 1), std::sin(a.cplx));
}

void xrcos(std::int64_t i, std::int64_t j, bool& error) {
  if (!one_arg(i, j, error, "XRCOS>", kIllegal, true)) return;
  const OpEntry& a = E(i);
  if (a.type == OpType::DP) set_real(E(i - 1), std::cos(EXPR_PI * a.real / 180.0));
  else set_complex(E(i - 1), std::cos(a.cplx));
}

void xracos(std::int64_t i, std::int64_t j, bool& error) {
  if (!one_arg(i, j, error, "XRACOS>", kIllegalDot, false)) return;
  const double x = E(i).real;
  // Outside -1 to 1 the arc cosine has no real value. The result is in degrees, matching the real
  // branch of xrcos: ACOS(0) is 90.
  if (x < -1.0 || x > 1.0) {
    fail(error, "XRACOS>", kIllegalDot);
    return;
  }
  set_real(E(i - 1), rd2deg(std::acos(x)));
}

void xrasin(std::int64_t i, std::int64_t j, bool& error) {
  if (!one_arg(i, j, error, "XRASIN>", kIllegalDot, false)) return;
  const double x = E(i).real;
  if (x < -1.0 || x > 1.0) {
    fail(error, "XRASIN>", kIllegalDot);
    return;
  }
  set_real(E(i - 1), rd2deg(std::asin(x)));
}

void xrtan(std::int64_t i, std::int64_t j, bool& error) {
  if (!one_arg(i, j, error, "XRTAN>", kIllegalDot, false)) return;
  set_real(E(i - 1), std::tan(EXPR_PI * E(i).real / 180.0));
}

void xrsqrt(std::int64_t i, std::int64_t j, bool& error) {
  if (!one_arg(i, j, error, "XRSQRT>", kIllegal, true)) return;
  const OpEntry& a = E(i);
  if (a.type == OpType::DP) {
    // Only the real form refuses negatives. The same number given as complex has a root: (-4,0)
    // yields (0,2).
    if (a.real < 0.0) {
      fail(error, "XRSQRT>", "Illegal negative argument");
      return;
    }
    set_real(E(i - 1), std::sqrt(a.real));
  } else {
    set_complex(E(i - 1), std::sqrt(a.cplx));
  }
}

void xrsign(std::int64_t i, std::int64_t j, bool& error) {
  if (!one_arg(i, j, error, "XRSIGN>", kIllegalDot, false)) return;
  set_real(E(i - 1), E(i).real >= 0.0 ? 1.0 : -1.0);
}

void xrint(std::int64_t i, std::int64_t j, bool& error) {
  if (!one_arg(i, j, error, "XRINT>", kIllegal, true)) return;
  const OpEntry& a = E(i);
  // Cuts towards zero, so -2.7 gives -2. A complex argument loses its imaginary part and the
  // result is real.
  set_real(E(i - 1), std::trunc(a.type == OpType::DP ? a.real : a.cplx.real()));
}

void xrnint(std::int64_t i, std::int64_t j, bool& error) {
  if (!one_arg(i, j, error, "XRNINT>", kIllegal, true)) return;
  const OpEntry& a = E(i);
  // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
  set_real(E(i - 1), std::round(a.type == OpType::DP ? a.real : a.cplx.real()));
}

namespace {
// MOD and IMOD: exactly two reals; a divisor of 0 (after rounding for IMOD)
// is refused like a bad argument rather than giving a meaningless number.
bool two_reals(std::int64_t i, std::int64_t j, bool& error) {
  // The count is tested first, so entry i + 1 is read only when it belongs to this call.
  if (j - i != 2 || E(i).type != OpType::DP || E(i + 1).type != OpType::DP)
    return fail(error, "XRMOD>", "Illegal argument type or count.");
  return true;
}
}  // namespace

void xrmod(std::int64_t i, std::int64_t j, bool& error) {
  if (!two_reals(i, j, error)) return;
  const double a = E(i).real, b = E(i + 1).real;
  if (b == 0.0) {
    fail(error, "XRMOD>", "Illegal argument type or count.");
    return;
  }
  // Both values were copied above, because after this call entry i + 1 holds another operand. The
  // remainder takes the sign of the dividend: MOD(-7,3) is -1.
  tbpack(i + 1);
  set_real(E(i - 1), std::fmod(a, b));
}

void xrimod(std::int64_t i, std::int64_t j, bool& error) {
  if (!two_reals(i, j, error)) return;
  // Rounding comes before the zero test, so a divisor of 0.4 is refused. IMOD(7.6,2.5) works on 8
  // and 3 and gives 2.
  const double a = std::round(E(i).real), b = std::round(E(i + 1).real);
  if (b == 0.0 || !std::isfinite(a) || !std::isfinite(b)) {
    fail(error, "XRMOD>", "Illegal argument type or count.");
    return;
  }
  tbpack(i + 1);
  // The remainder of whole numbers is exact in floating point and keeps the sign of a.
  set_real(E(i - 1), std::fmod(a, b));
}

void xrencd(std::int64_t i, std::int64_t j, bool& error) {
  if (!one_arg(i, j, error, "XRENCODE>", kIllegalDot, false)) return;
  std::string text;
  encodf(E(i).real, text, op_table().string_limit);  // too long: its own message and a blank result
  set_string(E(i - 1), text);
}

void xrdecd(std::int64_t i, std::int64_t j, bool& error) {
  if (!one_string(i, j, error, "XRDECODE>", kIllegalDot)) return;
  const std::string& s = E(i).str;
  double v = 0.0;
  // Four characters starting at 'A' or above in the character set are read as Hybrid-36, where
  // "A000" follows 9999 and means 10000. Anything else, including four digits, is read as a plain
  // number. The unsigned cast keeps bytes above 127 from comparing as negative.
  if (s.size() == 4 && static_cast<unsigned char>(s[0]) >= 'A') {
    std::int64_t n = 0;
    std::string msg;
    if (!hy36decode(4, s, n, msg)) {
      dsperr("XRDECODE>", "Invalid Hybrid-36 string");
      fail(error, "XRDECODE>", kIllegalDot);
      return;
    }
    v = static_cast<double>(n);
  } else {
    bool ok = false;
    v = decodf(s, ok);
    if (!ok) {
      fail(error, "XRDECODE>", kIllegalDot);
      return;
    }
  }
  set_real(E(i - 1), v);
}

void xrrand(std::int64_t i, std::int64_t j, bool& error) {
  // One argument must be present, but neither its type nor its value is used.
  if (j - i != 1) {
    fail(error, "XRRAND>", kIllegal);
    return;
  }
  set_real(E(i - 1), ggubfs());
}

void xrcapit(std::int64_t i, std::int64_t j, bool& error) {
  if (!one_string(i, j, error, "XRCAPIT>", kIllegalDot)) return;
  const Reader& r = rdr();
  OpEntry& out = E(i - 1);
  std::string& s = E(i).str;
  // Changes the argument entry itself as well as the result. The cast to unsigned char keeps the
  // table index from going negative.
  for (char& c : s) c = static_cast<char>(r.UPPER_CASE_MAP[static_cast<unsigned char>(c)]);
  set_string(out, s);
}

void xrlen(std::int64_t i, std::int64_t j, bool& error) {
  if (!one_string(i, j, error, "XRLEN>", kIllegal)) return;
  set_real(E(i - 1), static_cast<double>(E(i).str.size()));
}

void xrsubstr(std::int64_t i, std::int64_t j, bool& error) {
  if (j - i != 3 || E(i).type != OpType::ST || E(i + 1).type != OpType::DP || E(i + 2).type != OpType::DP) {
    fail(error, "XRSUBSTR>", kIllegal);
    return;
  }
  const std::string& s = E(i).str;
  const std::int64_t len = static_cast<std::int64_t>(s.size());
  std::int64_t a = to_int(E(i + 1).real), b = to_int(E(i + 2).real);
  // Positions are 1-based and inclusive, and negative ones count from the end: for "ABCDE" with -3
  // and -1, a becomes 3 and b becomes 5, giving "CDE".
  if (a < 0) a += len + 1;
  if (b < 0) b += len + 1;
  // The start is limited to 1..len + 1 and the end to a - 1..len, so the length b - a + 1 is never
  // negative and substr cannot throw. Start 4 with end 2 moves b to 3 and yields an empty string.
  a = std::min(std::max<std::int64_t>(a, 1), len + 1);
  b = std::min(std::max(b, a - 1), len);
  std::string piece = s.substr(static_cast<std::size_t>(a - 1), static_cast<std::size_t>(b - a + 1));
  // The later entry goes first; removing i + 1 first would move the last argument into its place.
  tbpack(i + 2);
  tbpack(i + 1);
  set_string(E(i - 1), piece);
}

void xrindex(std::int64_t i, std::int64_t j, bool& error) {
  if (j - i != 2 || E(i).type != OpType::ST || E(i + 1).type != OpType::ST) {
    fail(error, "XRINDEX>", kIllegal);
    return;
  }
  const std::string& s = E(i).str;
  const std::string& t = E(i + 1).str;
  double pos = 0.0;
  // An empty search string counts as found at position 1, even in an empty text. Otherwise the
  // result is the 1-based position of the first occurrence, or 0 if there is none: "AN" in
  // "BANANA" gives 2.
  if (t.empty()) {
    pos = 1.0;
  } else if (t.size() <= s.size()) {
    const std::size_t p = s.find(t);
    pos = p == std::string::npos ? 0.0 : static_cast<double>(p + 1);
  }
  // s and t refer to table slots, so the search has to be finished before this removal.
  tbpack(i + 1);
  set_real(E(i - 1), pos);
}

void xrrindex(std::int64_t i, std::int64_t j, bool& error) {
  if (j - i != 2 || E(i).type != OpType::ST || E(i + 1).type != OpType::ST) {
    fail(error, "XRRINDEX>", kIllegal);
    return;
  }
  const double pos = static_cast<double>(rindex(E(i).str, E(i + 1).str));
  tbpack(i + 1);
  set_real(E(i - 1), pos);
}

void xrformat(std::int64_t i, std::int64_t j, bool& error) {
  if (j - i != 2 || E(i).type != OpType::ST) {
    fail(error, "XRFORMAT>", "Illegal argument");
    return;
  }
  // The format is the first argument and the value the second. The value may have any type, so all
  // its fields are passed along with the type text.
  const OpEntry& v = E(i + 1);
  std::string out;
  if (!strfmt(out, OP_TEXT_MAX, op_type_text(v.type), v.cplx, v.real, v.str, E(i).str)) {
    error = true;  // strfmt has reported the format
    return;
  }
  tbpack(i + 1);
  set_string(E(i - 1), out);
}

void xradjustl(std::int64_t i, std::int64_t j, bool& error) {
  if (!one_string(i, j, error, "XRADJUSTL>", "Illegal argument")) return;
  std::string& s = E(i).str;
  // For an all-blank string find_first_not_of returns npos, and the min turns that into the full
  // length. The blanks removed in front are added behind, so the length is kept: "  AB " becomes
  // "AB   ".
  const std::size_t lead = std::min(s.find_first_not_of(' '), s.size());
  std::string out = s.substr(lead);
  out.append(lead, ' ');
  set_string(E(i - 1), out);
}

void xrtrim(std::int64_t i, std::int64_t j, bool& error) {
  if (!one_string(i, j, error, "XRTRIM>", "Illegal argument")) return;
  const std::string& s = E(i).str;
  set_string(E(i - 1), std::string_view(s).substr(0, static_cast<std::size_t>(trimm(s))));
}

void xrmatch(std::int64_t i, std::int64_t j, bool& error) {
  if (j - i != 2 || E(i).type != OpType::ST || E(i + 1).type != OpType::ST) {
    fail(error, "XRMATCH>", kIllegal);
    return;
  }
  // DO and SHOW match once per atom, mostly against one pattern: keep it compiled.
  static std::string cached_text;
  static std::unique_ptr<WildcardPattern> cached;
  const std::string& p = E(i + 1).str;
  // The text is stored only after the new pattern has been built, so if construction throws, the
  // old pattern and its text still belong together.
  if (!cached || cached_text != p) {
    cached = std::make_unique<WildcardPattern>(p);
    cached_text = p;
  }
  const bool yes = cached->match(E(i).str);
  tbpack(i + 1);
  // The result is a logical, so xrequ accepts it only for a logical target or a $symbol.
  set_logical(E(i - 1), yes);
}

void apply_operation(char code, std::int64_t i, std::int64_t j, std::string_view mode, std::int64_t item,
                     bool& error) {
  // Operations write to entry i - 1, which for i = 1 would be the unused slot 0.
  if (i < 2) return;  // entry 1 holds the start ">" only
  // Codes are case-sensitive: 'M' is the minimum and 'm' the wildcard match. Operators use entries
  // i - 1 and i, while functions take entries i to j - 1.
  switch (code) {
    case '+': xradd(i, error); break;
    case '-': xrsub(i, error); break;
    case '*': xrmult(i, error); break;
    case '/': xrdiv(i, error); break;
    case '^': xrpowr(i, error); break;
    case ',': xrcoma(i, mode, error); break;
    case '=': xrequ(i, mode, error); break;
    case '~': xrunm(i, error); break;
    case 'A': xrabs(i, j, error); break;
    case 'M': xrmin(i, j, error); break;
    case 'Z': xrmax(i, j, error); break;
    case 'H': xrheav(i, j, error); break;
    case 'L': xrlog(i, j, error); break;
    case 'B': xrclog(i, j, error); break;
    case 'E': xrexp(i, j, error); break;
    case 'G': xrgaus(i, j, item, error); break;
    case 'W': xrmaxw(i, j, item, error); break;
    case 'D': xrsign(i, j, error); break;
    case 'S': xrsine(i, j, error); break;
    case 'C': xrcos(i, j, error); break;
    case 'T': xrtan(i, j, error); break;
    case 'F': xrasin(i, j, error); break;
    case 'J': xracos(i, j, error); break;
    case 'Q': xrsqrt(i, j, error); break;
    case 'I': xrint(i, j, error); break;
    case 'b': xrnint(i, j, error); break;
    case 'R': xrmod(i, j, error); break;
    case 'a': xrimod(i, j, error); break;
    case 'V': xrencd(i, j, error); break;
    case 'X': xrdecd(i, j, error); break;
    case 'Y': xrrand(i, j, error); break;
    case 'c': xrcapit(i, j, error); break;
    case 'l': xrlen(i, j, error); break;
    case 's': xrsubstr(i, j, error); break;
    case 'i': xrindex(i, j, error); break;
    case 'r': xrrindex(i, j, error); break;
    case 'f': xrformat(i, j, error); break;
    case 'g': xradjustl(i, j, error); break;
    case 't': xrtrim(i, j, error); break;
    case 'm': xrmatch(i, j, error); break;
    // A comma that xrcoma has marked '_' also ends here without effect; its entry stays until the
    // function that owns it reads and removes it.
    default: break;  // ">", "<", blank and the placeholders S, H, K, L (K, U, O, P)
  }
}

}  // namespace zeb
