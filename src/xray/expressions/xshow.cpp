// The SHOW sub-statement of XRAY over reflections: sums, averages, extremes, norms and element lists of an expression.
#include "xray/expressions/xshow.hpp"

#include <algorithm>
#include <cmath>

#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "services/fformat.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "xray/database/expression.hpp"
#include "xray/database/xfunct.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"
#include "xray/database/xutil.hpp"

namespace zeb {

namespace {

using Cx = std::complex<double>;

// Reduces an expression over selected reflections to one figure, or lists its elements. xshow
// reads the operation, compiles the expression into buffer[0] and the selection into buffer[1],
// and checks that they fit together. For each block the selection runs first and shortens the
// list, then the expression runs over what is left and xdoshow adds it to the running sums.
// xdoshof turns the sums into the printed line, $RESULT and $SELECT. Anything over map points goes
// to the show_map hook instead.
void print(const std::string& line) { put_line(units().PRINT_UNIT, line); }
bool loud() { return timer().MESSAGE_LEVEL >= 5; }

double phase_of(Cx z) {
  double a = 0.0, p = 0.0;
  xphase(z, a, p);
  return p * 180.0 / 3.1415926535898;
}

// Sets three symbols together, so $AMPLITUDE and $PHASE match the complex $RESULT. ELEM calls it
// per element, which leaves the last listed element as the last declared.
void declare_complex(Cx z) {
  declar_complex("RESULT", z);
  declar_real("AMPLITUDE", std::abs(z));
  declar_real("PHASE", phase_of(z));
}

}  // namespace

// op must be one of the four-character words operation() returns, blanks included: "SUM" without
// its blank would match no branch and only be counted.
ShowSums xdoshoi(const std::string& op) {
  ShowSums a;
  a.op = op;
  return a;
}

// May be called once per block: the sums and the count carry over in a. v and list run in
// parallel, though only ELEM reads list and view.
void xdoshow(ShowSums& a, bool complex, std::span<const Cx> v, std::span<const std::int64_t> list,
             const ReflView& view) {
  // One operation for the whole block, chosen before the loop: the sums
  // stay in registers and run in the elements' order.
  const std::string& op = a.op;
  if (op == "SUM " || op == "AVE ") {
    // Through the elements' doubles, part by part as complex += adds them:
    // GCC copied each element through the stack otherwise.
    const double* p = reinterpret_cast<const double*>(v.data());
    // Starts from the sum of the earlier blocks. AVE gathers the same sum and is divided by the
    // count in xdoshof.
    double re = a.s.real(), im = a.s.imag();
    for (std::size_t i = 0; i < v.size(); ++i) {
      re += p[2 * i];
      im += p[2 * i + 1];
    }
    a.s = {re, im};
  } else if (op == "NORM") {
    double re = a.s.real();
    // std::norm is the squared modulus, so 3 + 4i adds 25; the root is taken at the end.
    for (const Cx z : v) re += std::norm(z);
    a.s = {re, a.s.imag()};
  } else if (op == "RMS ") {
    // Keeps the plain sum beside the sum of squares, since population_sigma takes both.
    double re = a.s.real(), q = a.q;
    for (const Cx z : v) {
      re += z.real();
      q += z.real() * z.real();
    }
    a.s = {re, a.s.imag()};
    a.q = q;
  } else if (op == "MIN " || op == "MAX ") {
    const bool least = op == "MIN ";
    Cx s = a.s;
    for (std::size_t i = 0; i < v.size(); ++i) {
      const double x = v[i].real();
      // The very first element is taken unconditionally; otherwise the minimum of 5 and 7 would be
      // compared with the starting value of s. An empty block leaves a.n at 0, so the next one
      // still seeds it.
      if ((a.n == 0 && i == 0) || (least ? x < s.real() : x > s.real())) s = {x, 0.0};
    }
    a.s = s;
  } else if (op == "ELEM") {
    for (std::size_t i = 0; i < v.size(); ++i) {
      const Cx z = v[i];
      // The list holds numbers from 1, the index columns count from 0.
      const auto r = static_cast<std::size_t>(list[i] - 1);
      const std::string hkl = " [H=" + ff::I(view.h[r], 5) + " K=" + ff::I(view.k[r], 5) + " L=" + ff::I(view.l[r], 5) + "]";
      if (complex) {
        if (loud())
          print(hkl + "  Amplitude=" + ff::F(std::abs(z), 13, 4) + "  Phase=" + ff::F(phase_of(z), 13, 4));
        declare_complex(z);
      } else {
        if (loud()) print(hkl + " " + ff::F(z.real(), 13, 4));
        declar_real("RESULT", z.real());
      }
    }
  }
  // Raised after the loops, because the MIN and MAX branch reads a.n == 0 as "no element seen
  // yet".
  a.n += static_cast<std::int64_t>(v.size());
}

// Run once, after the last block. An empty set warns and gives 0 for AVE, NORM and RMS, which
// divide by the count; SUM, MIN and MAX report 0 without a warning.
void xdoshof(const ShowSums& a, bool complex) {
  const std::string count = ff::I(a.n, 9);
  const double n = static_cast<double>(a.n);
  const auto none = [&] {
    wrndie(5, "SHOW", "Number of selected elements is zero.");
    declar_real("RESULT", 0.0);
  };
  if (a.op == "SUM ") {
    if (complex) {
      if (loud())
        print(" Sum of " + count + " elements.  Amplitude=" + ff::F(std::abs(a.s), 22, 4) + "  Phase=" +
              ff::F(phase_of(a.s), 22, 4));
      declare_complex(a.s);
    } else {
      if (loud()) print(" Sum of " + count + " elements = " + ff::F(a.s.real(), 22, 4));
      declar_real("RESULT", a.s.real());
    }
  } else if (a.op == "AVE ") {
    if (a.n == 0) {
      none();
    } else if (complex) {
      const Cx m = a.s / n;
      if (loud())
        print(" Average of " + count + " elements.  Amplitude=" + ff::F(std::abs(m), 22, 4) + "  Phase=" +
              ff::F(phase_of(m), 22, 4));
      declare_complex(m);
    } else {
      if (loud()) print(" SHOW: average of " + count + " elements= " + ff::F(a.s.real() / n, 22, 4));
      declar_real("RESULT", a.s.real() / n);
    }
  } else if (a.op == "MIN " || a.op == "MAX ") {
    const double v = a.n == 0 ? 0.0 : a.s.real();
    if (loud()) print(std::string(a.op == "MIN " ? " Minimum of " : " Maximum of ") + count + " elements = " + ff::F(v, 22, 4));
    declar_real("RESULT", v);
  } else if (a.op == "NORM") {
    if (a.n == 0) {
      none();
    } else {
      // Root of the mean squared modulus: amplitudes 1 and 7 give (1 + 49) / 2 = 25, so 5.
      const double v = std::sqrt(a.s.real() / n);
      if (loud()) print(" Norm of " + count + " elements = " + ff::F(v, 22, 4));
      declar_real("RESULT", v);
    }
  } else if (a.op == "RMS ") {
    if (a.n == 0) {
      none();
    } else {
      const double v = population_sigma(a.s.real(), a.q, n);
      if (loud()) print(" Rms of " + count + " elements = " + ff::F(v, 22, 4));
      declar_real("RESULT", v);
    }
  } else {
    // ELEM ends here: its values were printed and declared block by block, which leaves just the
    // total.
    if (loud()) print(" Total of " + count + " elements were selected.");
  }
  declar_real("SELECT", n);
  flush_kept(units().PRINT_UNIT);
}

namespace {

const std::string& word() { return rdr().CURRENT_WORD; }

bool has_ft(const RpnBuffer& b, std::int64_t count) {
  for (std::int64_t c = 1; c <= count; ++c)
    if (b(c).RPNWORD[0] == "FT") return true;
  return false;
}

// The operation word; empty when it is not one.
std::string operation() {
  // Most operations match on three characters, so a key of AVER still gives "AVE "; ELEM, MEAN and
  // NORM need all four.
  const std::string w4 = word_key(4), w3 = w4.substr(0, 3);
  if (w3 == "SUM") return "SUM ";
  if (w3 == "MAX") return "MAX ";
  if (w4 == "ELEM") return "ELEM";
  if (w3 == "MIN") return "MIN ";
  if (w3 == "AVE" || w4 == "MEAN") return "AVE ";
  if (w4 == "NORM") return "NORM";
  if (w3 == "RMS") return "RMS ";
  if (word() == "(") {
    // A bracket in place of the operation means ELEM. The word is handed back because xshow reads
    // the "(" again as the start of the expression.
    savewd();
    return "ELEM";
  }
  return {};
}

}  // namespace

void xshow() {
  nextdo("SHOW>");
  if (word_key(4) == "HELP") {
    zebhelp("zeb-xray-show");
    zebhelp("xray-object");
    zebhelp("xray-expression");
    zebhelp("xray-selection");
    return;
  }
  RpnStore& st = xexpre();
  const bool herm = lxcryst().HERMFLAG;
  const ExprCallbacks cb = xray_callbacks();
  bool error = false;
  const std::string op = operation();
  ExprResult r1, r2;
  // A refused SHOW passes over its own words: the groups it began and those
  // it had still to read (of the expression and the selection).
  const OpenGroups groups("SHOW>");
  // Groups not yet opened: 2 while the operation is in doubt, 1 once the expression's "(" has been
  // read, 0 after the selection's. fail passes this on, so it must be lowered right after each of
  // those reads.
  std::int64_t to_come = 2;
  const auto fail = [&] {
    groups.pass_over(to_come);
    wrndie(-5, "SHOW", "There were errors in SHOW expression or selection.");
  };
  if (op.empty()) {
    dsperr("XSHOW", "invalid show option.");
    fail();
    return;
  }
  nextdo("SHOW>");
  --to_come;  // the expression's "(", or the word in its place
  if (word() != "(") {
    dsperr("SHOW>", "\"(\" expected");
    fail();
    return;
  }
  exrpn("SHOW>", st.buffer[0], RPNX, r1, cb, herm, error);
  st.RPNCOUNT[0] = r1.count;
  if (error) {
    fail();
    return;
  }
  const bool numeric = r1.type == "DP" || r1.type == "DC";
  // MIN, MAX and RMS work on the real part alone, so a complex expression is refused for them.
  const bool fits = (op == "MIN " || op == "MAX " || op == "RMS ") ? r1.type == "DP" : numeric;
  if (!fits) {
    dsperr("SHOW", "Expression incompatible with SHOW option.");
    fail();
    return;
  }
  if (has_ft(st.buffer[0], r1.count)) {
    dsperr("SHOW", "No FT operations allowed for SHOW.");
    fail();
    return;
  }
  nextdo("SHOW");
  if (word() != ")") {
    dsperr("SHOW", "item cannot be interpreted or \")\" expected.");
    fail();
    return;
  }
  nextdo("SHOW>");
  --to_come;  // the selection's
  if (word() != "(") {
    dsperr("SHOW>", "\"(\" expected");
    fail();
    return;
  }
  exrpn("SHOW", st.buffer[1], RPNX, r2, cb, herm, error);
  st.RPNCOUNT[1] = r2.count;
  // Both programs run on the same stacks, so the deeper one sets the size: depths 3 and 5 need 5.
  const std::int64_t depth = std::max(r1.depth, r2.depth);
  nextdo("SHOW>");
  // An error already met by exrpn does not get a second message about the bracket. From here on
  // errors are collected, as both groups have been read.
  if (word() != ")" && !error) {
    dsperr("SHOW>", "item cannot be interpreted or \")\" expected.");
    error = true;
  }
  if (r2.type != "LO") {
    dsperr("SHOW", "Data type mismatch.  Selection must be a logical expression.");
    error = true;
  } else if (r1.domain == "SF" && r2.domain == "MP") {
    dsperr("SHOW", "Domain mismatch: structure factor expression vs map selection.");
    error = true;
  } else if (r1.domain == "MP" && r2.domain == "SF") {
    dsperr("SHOW", "Domain mismatch: map expression vs structure factor selection.");
    error = true;
  } else if (r1.domain == "  " && r2.domain == "  " && !reads_element(st.buffer[0], r1.count) &&
             !reads_element(st.buffer[1], r2.count)) {
    dsperr("SHOW", "Domain mismatch: neither maps or structure factors present.");
    error = true;
  }
  if (has_ft(st.buffer[1], r2.count)) {
    dsperr("SHOW", "No FT operations allowed for SHOW.");
    error = true;
  }
  if (error) {
    fail();
    return;
  }
  // One whole-set function in either program forces a single block for both.
  const bool whole = xdospcl(st.buffer[1], r2.count) || xdospcl(st.buffer[0], r1.count);
  // One map domain is enough to decide, since a mix with structure factors was refused above.
  if (r1.domain == "MP" || r2.domain == "MP") {
    // The hook stays empty until a map evaluator fills it, and calling an empty std::function
    // would throw.
    if (!xray_map_hooks().show_map) {
      wrndie(-5, "SHOW", "maps are not available");
      return;
    }
    xray_map_hooks().show_map(op, depth, r1.type == "DC", whole);
    return;
  }
  const bool complex = r1.type == "DC";
  ShowSums sums = xdoshoi(op);
  {
    const std::int64_t nrefl = ixcryst().NREFL;
    const std::int64_t block = xdo_block(nrefl, whole);
    XdoStacks stacks(block, depth);
    HeapArray<std::int64_t> list(block);
    const ReflView view = refl_view();
    for (std::int64_t first = 1; first <= nrefl; first += block) {
      std::int64_t n = 0;
      xdomakd(list.span(), first, std::min(first + block - 1, nrefl), n);
      XdoStack s = stacks.stack(n);
      // A block whose selection cannot be evaluated is skipped and adds nothing to the sums or the
      // count.
      if (!xdoeval(st.buffer[1], r2.count, s, list.span().first(static_cast<std::size_t>(n)), view)) continue;
      xdomakv(s, n, list.span());
      // The stacks must be laid out again for the shorter list, because levels lie n elements
      // apart: if 1200 of 10000 pass, level 2 now starts at 1200, not 10000.
      s = stacks.stack(n);
      const auto kept = list.span().first(static_cast<std::size_t>(n));
      // Level 0 has no vector, and s.v(0) would start before the stack, hence the test on the
      // level.
      if (!xdoeval(st.buffer[0], r1.count, s, kept, view) || s.level < 1) continue;
      xdoshow(sums, complex, s.v(s.level), kept, view);
    }
  }
  // Also reached when no reflection passed; xdoshof deals with a count of 0.
  xdoshof(sums, complex);
}

namespace {
// Constructed at static initialisation, which makes xshow the handler of the SHOW word.
const XrayRowRegistrar show_row("SHOW", xshow);
}  // namespace

}  // namespace zeb
