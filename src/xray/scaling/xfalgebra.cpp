// The binwise and whole-set functions of the reflection algebra: NORM, AVE, SAVE, SUM, DISTRIBUTE, CORR, RVALUE, SCALE and SHAPE over resolution bins.
#include "xray/scaling/xfalgebra.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <cmath>
#include <vector>

#include "geometry/xsymm.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/state.hpp"
#include "services/report.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "services/heap_array.hpp"
#include "xray/database/xray.hpp"
#include "xray/scaling/xscale.hpp"
#include "xray/scaling/xsigmaa.hpp"

namespace zeb {

namespace {

using Cx = std::complex<double>;

// Reflection numbers are 1-based while the columns are 0-based. A number of 0 would wrap round to
// a huge unsigned index, so callers must pass numbers of 1 and more.
std::size_t at(std::int64_t r) { return static_cast<std::size_t>(r - 1); }

double s2_of(const ReflView& v, std::int64_t r) { return xrssq(v.h[at(r)], v.k[at(r)], v.l[at(r)], v.frac); }

// The statistical weight of a reflection: epsilon and w (2 acentric, 1 centric).
// A reduced set has multiplicities of 1 and more; a quotient of 0 would make
// an infinite term, so both are held at 1.
void epsilon(const ReflView& v, std::int64_t r, bool acentric, double& eps, double& w) {
  const std::int64_t m = std::max<std::int64_t>(v.mult[at(r)], 1);
  // Integer division. With nsym = 4, an acentric reflection of multiplicity 8 gives 8 / 8 = 1, and
  // one of multiplicity 4 gives 8 / 4 = 2. A centric reflection of multiplicity 2 gives 4 / 2 = 2.
  const std::int64_t q = acentric ? (2 * v.nsym) / m : v.nsym / m;
  eps = static_cast<double>(std::max<std::int64_t>(q, 1));
  w = acentric ? 2.0 : 1.0;
}

// Bin numbers index the tables directly. The tables are therefore made nbins + 1 long, with slot 0
// left for "outside the bins" and not read as a result.
std::size_t idx(std::int64_t b) { return static_cast<std::size_t>(b); }

}  // namespace

bool xdobinpp(std::span<const std::int64_t> list, const ReflView& view, const Bins& b, std::span<std::int64_t> bin) {
  // Cleared before the limits are tested, so the refusal below leaves every bin at 0 and the
  // workers then write zeros.
  std::fill(bin.begin(), bin.end(), 0);
  if (!b.limits_set()) {
    wrndie(-1, "XDOBINPP", " Fatal error -- BINResolution not specified. ");
    return false;
  }
  bool outside = false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    bin[i] = bin_of(s2_of(view, list[i]), b.n, b.shell);
    // Only noted here, so that one message covers the whole selection rather than one for each
    // reflection.
    if (bin[i] == 0) outside = true;
  }
  if (outside) wrout(" XDOBINPP-info: BINResolution range smaller than selection!  Elements outside range will be 0. ");
  return true;
}

std::int64_t xdobinpo(std::span<const std::int64_t> list, const ReflView& view, const Bins& b,
                      std::span<std::int64_t> bin) {
  // Membership in bin 1 does not depend on the range. The range is used below just to count, which
  // is why missing limits can return 0 without an error.
  std::fill(bin.begin(), bin.end(), 1);
  if (!b.limits_set()) return 0;
  // The shell limits run downwards in s squared: entry 0 is the largest value and entry n the
  // smallest. A reflection exactly on either end counts as inside.
  const double top = b.shell[0], bottom = b.shell[static_cast<std::size_t>(b.n)];
  std::int64_t outside = 0;
  for (const std::int64_t r : list) {
    const double s2 = s2_of(view, r);
    if (s2 < bottom || s2 > top) ++outside;
  }
  return outside;
}

// Two passes: the first sums f * f * w / eps per bin, the second divides each value by the root of
// that bin's weighted mean. Two acentric values 3 and 4 with eps = 1 give (18 + 32) / 4 = 12.5 and
// become about 0.849 and 1.131, whose mean square is 1. Only the real part is used. As in the
// other workers, no bin may exceed nbins, since the tables end there.
void xdonorm2(std::span<Cx> v, std::span<const std::int64_t> list, const ReflView& view,
              std::span<const std::int64_t> bin, std::int64_t nbins) {
  std::vector<double> s(idx(nbins + 1), 0.0), w(idx(nbins + 1), 0.0);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::int64_t b = bin[i];
    if (b < 1) continue;
    double eps = 1.0, wt = 1.0;
    epsilon(view, list[i], view.type[at(list[i])] >= 1, eps, wt);
    const double f = v[i].real();
    s[idx(b)] += f * f * wt / eps;
    w[idx(b)] += wt;
    // Epsilon is taken out here while it is at hand, so the last loop needs only the bin's mean.
    // The sum above must use the f read before this change.
    v[i] = {f / std::sqrt(eps), 0.0};
  }
  for (std::int64_t b = 1; b <= nbins; ++b) {
    // An empty bin, or one holding only zeros, gets the divisor 1, so its zeros stay zeros instead
    // of turning into 0 / 0.
    const bool usable = w[idx(b)] > 1e-10 && std::abs(s[idx(b)]) > 1e-10;
    s[idx(b)] = usable ? s[idx(b)] / w[idx(b)] : 1.0;
  }
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = bin[i] >= 1 ? Cx{v[i].real() / std::sqrt(s[idx(bin[i])]), 0.0} : Cx{};
}

// Every element of a bin receives the same complex result. Modes 1 and 3 keep eps and wt at 1,
// giving a plain mean and a plain sum. Mode 2 gives the sum of (w / eps) * v over the sum of w, so
// epsilon lowers a term but not the divisor.
void xdosave2(std::span<Cx> v, std::span<const std::int64_t> list, const ReflView& view,
              std::span<const std::int64_t> bin, std::int64_t nbins, int mode) {
  std::vector<Cx> c(idx(nbins + 1));
  std::vector<double> w(idx(nbins + 1), 0.0);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::int64_t b = bin[i];
    if (b < 1) continue;
    double eps = 1.0, wt = 1.0;
    // In a set that is not Hermitian every reflection takes the centric branch: w = 1 and epsilon
    // from nsym / mult without the factor 2.
    if (mode == 2) epsilon(view, list[i], view.type[at(list[i])] >= 1 && view.hermitian, eps, wt);
    c[idx(b)] += (wt / eps) * v[i];
    w[idx(b)] += wt;
  }
  if (mode != 3)
    for (std::int64_t b = 1; b <= nbins; ++b) c[idx(b)] = w[idx(b)] > 1e-10 ? c[idx(b)] / w[idx(b)] : Cx{};
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = bin[i] >= 1 ? c[idx(bin[i])] : Cx{};
}

// Replaces each value by its bin's mean, and fills bins without data from two bins that have some,
// so that a sparse set still yields a value in every bin.
void xdodist2(std::span<Cx> v, std::span<const std::int64_t> bin, std::int64_t nbins) {
  std::vector<Cx> c(idx(nbins + 1)), a(idx(nbins + 1));
  std::vector<double> n(idx(nbins + 1), 0.0);
  std::vector<std::int64_t> filled(idx(nbins), 0);
  // Zeros are taken as absent data and do not enter the mean: values 0, 4 and 6 in one bin average
  // to 5, not 3.33.
  for (std::size_t i = 0; i < v.size(); ++i)
    if (bin[i] >= 1 && std::abs(v[i]) > 0.0) {
      c[idx(bin[i])] += v[i];
      n[idx(bin[i])] += 1.0;
    }
  std::int64_t nfilled = 0;
  double last = 0.0;
  for (std::int64_t b = 1; b <= nbins; ++b) {
    a[idx(b)] = n[idx(b)] > 1e-10 ? c[idx(b)] / n[idx(b)] : Cx{};
    // A bin whose complex values cancel out counts as unfilled too, because the test is on the
    // mean and not on the number of values. The filled table starts at 0 for bin 1, unlike the
    // tables of sums.
    if (std::abs(a[idx(b)]) > 1e-10) {
      filled[idx(b - 1)] = LOGICAL_TRUE;
      ++nfilled;
      last = a[idx(b)].real();
    }
  }
  // A line needs two filled bins. With fewer, the else branch makes the result flat: the real part
  // of the single filled mean in every bin, or 0 when there is none.
  if (nfilled >= 2) {
    for (std::int64_t e = 1; e <= nbins; ++e) {
      if (filled[idx(e - 1)] != 0) continue;
      std::int64_t p1 = 0, p2 = 0;
      naybrs(filled, e, p1, p2);
      // Weight of bin p1 on the straight line through p1 and p2. For e = 3 between p1 = 2 and p2 =
      // 6 it is 3 / 4, giving 0.75 * a[2] + 0.25 * a[6]. The filled marks are not updated in this
      // loop, so interpolated bins do not serve as sources for others.
      double f = static_cast<double>(p2 - e) / static_cast<double>(p2 - p1);
      // When both neighbours lie above e the line is extrapolated: e = 1, p1 = 3, p2 = 5 gives f =
      // 2. If the magnitude falls from p1 to p2, that would raise the value further, so the value
      // of p1 is used unchanged.
      if (p1 > e && p2 > e && std::abs(a[idx(p2)]) < std::abs(a[idx(p1)])) f = 1.0;
      a[idx(e)] = f * a[idx(p1)] + (1.0 - f) * a[idx(p2)];
    }
  } else {
    for (std::int64_t b = 1; b <= nbins; ++b) a[idx(b)] = {nfilled == 1 ? last : 0.0, 0.0};
  }
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = bin[i] >= 1 ? a[idx(bin[i])] : Cx{};
}

// Collects weighted sums in one pass and forms the linear correlation from them. For x = 1, 2, 3
// and y = 2, 4, 6 with unit weights, vx = 14 - 36 / 3 = 2, vy = 56 - 144 / 3 = 8 and the cross
// term is 28 - 72 / 3 = 4, so r = 4 / sqrt(16) = 1.
void xdocorr2(std::span<Cx> a, std::span<const Cx> b, std::span<const std::int64_t> list, const ReflView& view,
              std::span<const std::int64_t> bin, std::int64_t nbins, bool mult) {
  struct Sums {
    double w = 0, x = 0, y = 0, xx = 0, yy = 0, xy = 0;
  };
  std::vector<Sums> s(idx(nbins + 1));
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (bin[i] < 1) continue;
    const double w = mult ? static_cast<double>(view.mult[at(list[i])]) : 1.0;
    const double x = a[i].real(), y = b[i].real();
    Sums& t = s[idx(bin[i])];
    t.w += w, t.x += w * x, t.y += w * y, t.xx += w * x * x, t.yy += w * y * y, t.xy += w * x * y;
  }
  std::vector<double> r(idx(nbins + 1), 0.0);
  for (std::int64_t k = 1; k <= nbins; ++k) {
    const Sums& t = s[idx(k)];
    if (t.w <= 1e-10) continue;
    const double vx = t.xx - t.x * t.x / t.w, vy = t.yy - t.y * t.y / t.w;
    // A bin with one element, or with a constant operand, has no variance; it keeps 0 rather than
    // dividing by zero.
    if (vx * vy > 1e-10) r[idx(k)] = (t.xy - t.x * t.y / t.w) / std::sqrt(vx * vy);
  }
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = {bin[i] >= 1 ? r[idx(bin[i])] : 0.0, 0.0};
}

void xdorval2(std::span<Cx> a, std::span<const Cx> b, std::span<const std::int64_t> list, const ReflView& view,
              std::span<const std::int64_t> bin, std::int64_t nbins, double k, bool mult) {
  const auto weight = [&](std::size_t i) { return mult ? static_cast<double>(view.mult[at(list[i])]) : 1.0; };
  // Written as a negation so that a NaN also leads to the fit. The least-squares k is the sum of
  // |a||b| over the sum of |b| squared: a = 10, 20 and b = 5, 10 give 250 / 125 = 2. It is taken
  // over the whole selection, including elements outside the bins, so one k serves all bins.
  if (!(k > 0.0)) {
    double ab = 0.0, bb = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      ab += weight(i) * std::abs(a[i]) * std::abs(b[i]);
      bb += weight(i) * std::norm(b[i]);
    }
    k = bb > 1e-10 ? ab / bb : 1.0;
  }
  std::vector<double> u(idx(nbins + 1), 0.0), d(idx(nbins + 1), 0.0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (bin[i] < 1) continue;
    u[idx(bin[i])] += weight(i) * std::abs(std::abs(a[i]) - k * std::abs(b[i]));
    d[idx(bin[i])] += weight(i) * std::abs(a[i]);
  }
  // The operand a is overwritten only now, after the fit and both sums have read it. Elements
  // outside the bins become 0, and a bin whose |a| sum is nearly zero reports 1.
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::int64_t q = bin[i];
    a[i] = {q < 1 ? 0.0 : d[idx(q)] > 1e-10 ? u[idx(q)] / d[idx(q)] : 1.0, 0.0};
  }
}

namespace {

// An overall figure takes in reflections that binwise ones leave out: said
// once per statement, with their number.
void report_outside_bins(std::int64_t outside) {
  // Keeps the statement number of the last message, so several functions in one statement, or a
  // body run repeatedly by a functional, report once.
  static std::int64_t said = -1;
  const std::int64_t statement = rdr().STATEMENTS_READ;
  if (outside == 0 || said == statement) return;
  said = statement;
  wrout(" XDOBINPO-info: " + std::to_string(outside) +
        " selected reflections lie outside the BINResolution range; OVERALL includes them.");
}

// The bins of the evaluator's reflections: binwise with two or more bins
// (or when forced, as NORM is), overall with one.
std::vector<std::int64_t> assign(const XdoEval& e, std::int64_t nbins, bool force_binwise) {
  std::vector<std::int64_t> bin(e.list.size(), 0);
  Bins b = current_bins();
  if (nbins >= 2 || force_binwise) (void)xdobinpp(e.list, e.view, b, bin);  // its refusal is fatal, every bin 0
  else report_outside_bins(xdobinpo(e.list, e.view, b, bin));
  return bin;
}

// The second constant of the current program entry chooses between binwise (above 0) and overall
// (one bin). CORR and RVALUE read the same slot.
std::int64_t bins_of_option(const XdoEval& e) {
  const RpnCommand& c = e.program(e.pos);
  return c.RPNCONST[1].real() > 0.0 ? ixcryst().MBINS : 1;
}

void save_routine(XdoEval& e, int mode) {
  const std::int64_t nb = bins_of_option(e);
  const std::vector<std::int64_t> bin = assign(e, nb, false);
  xdosave2(e.st.v(e.st.level), e.list, e.view, bin, nb, mode);
}

// Initialised at program start for its side effect: it enters the routines by name, so the
// evaluator can call them without this code being named elsewhere.
const bool registered = [] {
  register_xdo_routine("NORM", [](XdoEval& e) {
    // Binwise is forced even with a single bin, so reflections outside the range are zeroed rather
    // than taken into the mean.
    const std::int64_t nb = ixcryst().MBINS;
    const std::vector<std::int64_t> bin = assign(e, nb, true);
    xdonorm2(e.st.v(e.st.level), e.list, e.view, bin, nb);
  });
  register_xdo_routine("AVE", [](XdoEval& e) { save_routine(e, 1); });
  register_xdo_routine("SAVE", [](XdoEval& e) { save_routine(e, 2); });
  register_xdo_routine("SUM", [](XdoEval& e) { save_routine(e, 3); });
  register_xdo_routine("DISTRIBUTE", [](XdoEval& e) {
    const std::int64_t nb = ixcryst().MBINS;
    const std::vector<std::int64_t> bin = assign(e, nb, false);
    xdodist2(e.st.v(e.st.level), bin, nb);
  });
  register_xdo_routine("CORR", [](XdoEval& e) {
    const RpnCommand& c = e.program(e.pos);
    // Both operands are on the stack. Lowering the level first makes the lower one the result,
    // while the upper one at level + 1 is still readable as b.
    --e.st.level;
    const std::int64_t nb = bins_of_option(e);
    const std::vector<std::int64_t> bin = assign(e, nb, false);
    xdocorr2(e.st.v(e.st.level), e.st.v(e.st.level + 1), e.list, e.view, bin, nb, c.RPNCONST[0].real() >= 1e-10);
  });
  register_xdo_routine("RVALUE", [](XdoEval& e) {
    const RpnCommand& c = e.program(e.pos);
    --e.st.level;
    const std::int64_t nb = bins_of_option(e);
    const std::vector<std::int64_t> bin = assign(e, nb, false);
    // Here the first constant is k itself and the third the multiplicity switch, whereas CORR has
    // that switch in its first constant.
    xdorval2(e.st.v(e.st.level), e.st.v(e.st.level + 1), e.list, e.view, bin, nb, c.RPNCONST[0].real(),
             c.RPNCONST[2].real() >= 1e-10);
  });
  return true;
}();

}  // namespace

// ---- Functionals: INTEGRATE, ADD, MULTIPLY, MAXIMIZE, IMAXIMIZE and their variables ----

namespace {

constexpr std::int64_t MCOUNT = 10;
constexpr std::size_t MXRPNX = 160;

// The variables of one evaluation; a freed slot below the last keeps its place.
struct Counters {
  // The value the variable has for the current pass; xintsp moves it on by one step at the end of
  // the body.
  std::array<double, MCOUNT> count{};
  std::array<std::string, MCOUNT> name;
  // Program position of the functional that owns the variable; positions start at 1, so 0 marks a
  // freed slot that lookup passes over.
  std::array<std::int64_t, MCOUNT> owner{};
  std::array<std::int64_t, MCOUNT> pass{};  // passes of the owner done
  std::int64_t n = 0;
};
Counters& counters() {
  static Counters c;
  return c;
}

bool is_functional(const std::string& w) {
  return w == "INTEGRATE" || w == "ADD" || w == "MULTIPLY" || w == "MAXIMIZE" || w == "IMAXIMIZE";
}

// Names equal when they agree after the shorter is filled with blanks.
bool same_name(std::string a, std::string b) {
  while (!a.empty() && a.back() == ' ') a.pop_back();
  while (!b.empty() && b.back() == ' ') b.pop_back();
  return a == b;
}

std::int64_t lookup(const std::string& name) {
  const Counters& t = counters();
  for (std::int64_t j = 0; j < t.n; ++j)
    if (t.owner[static_cast<std::size_t>(j)] != 0 && same_name(t.name[static_cast<std::size_t>(j)], name)) return j;
  return -1;
}

std::string quoted(const std::string& name) {
  std::string padded = name.substr(0, MXRPNX);
  padded.resize(MXRPNX, ' ');
  return "\"" + padded + "\"";
}
bool tracing() { return timer().MESSAGE_LEVEL >= 10; }

// A new slot, or -1 with the capacity error.
std::int64_t new_slot(XdoEval& e, const std::string& name) {
  Counters& t = counters();
  if (t.n >= MCOUNT) {
    wrndie(-5, "XCFIND", "Exceeded max. number of int/add/mult variables (MCOUNT).");
    e.stop = true;
    return -1;
  }
  // Slots are only added at the end, so a freed slot in the middle still counts towards the
  // capacity. The pass count must be reset because slots are reused; the caller sets the owner.
  const std::int64_t j = t.n++;
  t.name[static_cast<std::size_t>(j)] = name;
  t.pass[static_cast<std::size_t>(j)] = 0;
  return j;
}

bool push_level(XdoEval& e, const std::string& word) {
  if (e.st.level + 1 > e.st.depth) {
    wrndie(-5, "XDOEVAL", "Stack out of range at " + word);
    e.stop = true;
    return false;
  }
  ++e.st.level;
  return true;
}

// Pushes the variable's present value as a constant level. The body stands before its functional
// in the program, so the first use finds no slot yet and has to look ahead for the owner to get
// the starting value.
void xcfind(XdoEval& e) {
  Counters& t = counters();
  const RpnCommand& c = e.program(e.pos);
  const std::string& name = c.RPNWORD[1];
  std::int64_t j = lookup(name);
  if (j >= 0) {
    if (tracing())
      wrout(" XCSUM: using int/add/mult variable " + quoted(name) + " value= " +
            ff::F(t.count[static_cast<std::size_t>(j)], 12, 4));
  } else {
    std::int64_t owner = 0;
    // The nearest following functional of that name at the same or a lower level is taken, so an
    // outer one of the same name is not picked by mistake.
    for (std::int64_t p = e.pos; p <= e.count && owner == 0; ++p) {
      const RpnCommand& f = e.program(p);
      if (is_functional(f.RPNWORD[0]) && same_name(f.RPNWORD[1], name) && f.RPNLEVEL <= c.RPNLEVEL) owner = p;
    }
    if (owner == 0) {
      wrout(" %XCFIND-ERR: int/add/mult variable " + quoted(name) + " is undefined. ");
      wrndie(-5, "XCFIND", "Cannot find int/add/mult.");
      e.stop = true;
      return;
    }
    j = new_slot(e, name);
    if (j < 0) return;
    t.owner[static_cast<std::size_t>(j)] = owner;
    t.count[static_cast<std::size_t>(j)] = e.program(owner).RPNCONST[0].real();
    if (tracing())
      wrout(" XCSUM: initial. int/add/mult variable " + quoted(name) + " to " +
            ff::F(t.count[static_cast<std::size_t>(j)], 12, 4));
  }
  if (!push_level(e, "_VAR_")) return;
  const Cx x{t.count[static_cast<std::size_t>(j)], 0.0};
  for (Cx& z : e.st.v(e.st.level)) z = x;
}

// Runs once at the end of each pass through the body, and makes the loop by moving the program
// position back. The first pass leaves its value on the stack as the accumulator; each later pass
// finds a new value above it and folds it in. ADD from 1 to 3 in steps of 1 makes passes at 1, 2
// and 3, and stops when the variable reaches 4.
void xintsp(XdoEval& e) {
  Counters& t = counters();
  const RpnCommand& c = e.program(e.pos);
  const std::string& fn = c.RPNWORD[0];
  const std::string& name = c.RPNWORD[1];
  const double lower = c.RPNCONST[0].real(), upper = c.RPNCONST[1].real(), step = c.RPNCONST[2].real();
  std::int64_t j = lookup(name);
  // A live slot of this name that belongs to another position means that two nested functionals
  // share a variable, which would upset both loops.
  if (j >= 0 && t.owner[static_cast<std::size_t>(j)] != e.pos) {
    wrout(" XCSUM: duplicate nested definition of \"" + quoted(name).substr(1, MXRPNX));
    wrndie(-5, "XCSUM", "Duplicate variable definition in int/add/mult.");
    e.stop = true;
    return;
  }
  // Reached when the body does not use the variable, so xcfind made no slot; the loop still needs
  // its counter.
  if (j < 0) {
    j = new_slot(e, name);
    if (j < 0) return;
    t.owner[static_cast<std::size_t>(j)] = e.pos;
    t.count[static_cast<std::size_t>(j)] = lower;
    if (tracing()) wrout(" XCSUM: initial. int/add/mult variable " + quoted(name) + " to " + ff::F(lower, 12, 4));
  }
  const auto sj = static_cast<std::size_t>(j);
  // The first pass by count, not by value: a tiny step would look like a first pass again.
  const bool first = t.pass[sj] == 0;
  ++t.pass[sj];
  // The value this pass was computed with is kept before the step, since IMAXIMIZE must record it
  // and not the next one.
  const double x = t.count[sj];
  t.count[sj] = x + step;
  bool last = false;
  // The small margin keeps the end point when repeated steps overshoot it by rounding. The negated
  // form also ends the loop when the value is NaN.
  if (!(t.count[sj] <= upper + 1e-10)) {
    if (tracing()) wrout(" XCSUM:freeing-up int/add/mult variable " + quoted(name));
    // Freeing the slot lets an inner functional start afresh in each pass of an outer one. Only
    // the last slot can shrink the table, as the indices of the others must stay put.
    if (j == t.n - 1) --t.n;
    else t.name[sj].clear(), t.owner[sj] = 0;
    last = true;
  } else {
    // Walks back over the entries of this level or deeper, which form the body. With levels 1, 2,
    // 2 and the functional third, k stops at 1 and evaluation resumes at entry 2. The reference c
    // still denotes the functional after the position changes.
    std::int64_t k = e.pos - 1;
    while (k >= 1 && e.program(k).RPNLEVEL >= c.RPNLEVEL) --k;
    if (tracing()) {
      wrout(" XCSUM: increment. int/add/mult variable " + quoted(name) + "; it is now " + ff::F(t.count[sj], 12, 4));
      wrout(" XCSUM: jumping back to stack entry " + ff::I(k + 1, 6));
    }
    e.pos = std::max<std::int64_t>(k, 0);
  }
  XdoStack& s = e.st;
  const std::int64_t top = s.level;
  const auto scale = [&](std::int64_t level, double f) {
    for (Cx& z : s.v(level)) z *= f;
  };
  const auto combine = [&] {
    const auto a = s.v(s.level - 1), b = s.v(s.level);
    // INTEGRATE is the trapezoid rule: the first and last values are halved, all are added, and
    // the sum is multiplied by the step. For the body x from 0 to 2 in steps of 1 this gives (0 +
    // 1 + 1) * 1 = 2.
    if (fn == "INTEGRATE" || fn == "ADD") {
      for (std::size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    } else if (fn == "MULTIPLY") {
      for (std::size_t i = 0; i < a.size(); ++i) a[i] *= b[i];
    } else if (fn == "MAXIMIZE") {
      for (std::size_t i = 0; i < a.size(); ++i) a[i] = {std::max(a[i].real(), b[i].real()), 0.0};
    } else {
      // IMAXIMIZE uses three levels: the variable at the maximum, the maximum so far and the new
      // value. The strict comparison keeps the earliest point among equal maxima.
      const auto where = s.v(s.level - 2);
      for (std::size_t i = 0; i < a.size(); ++i)
        if (b[i].real() > a[i].real()) a[i] = {b[i].real(), 0.0}, where[i] = {x, 0.0};
    }
    --s.level;
  };
  if (first) {
    if (fn == "INTEGRATE") {
      scale(top, 0.5);
    } else if (fn == "IMAXIMIZE") {
      if (last) {
        // One point only: its variable is where the maximum is.
        for (Cx& z : s.v(top)) z = {x, 0.0};
        return;
      }
      // The extra level lies under the values of later passes. It is added once, in the first
      // pass, and dropped after the last so that only the position of the maximum remains.
      if (!push_level(e, fn)) return;
      const auto v = s.v(top), w = s.v(top + 1);
      for (std::size_t i = 0; i < v.size(); ++i) {
        w[i] = v[i];
        v[i] = {x, 0.0};
      }
    }
    return;
  }
  // The order matters: the new value is halved while it is still separate, then added, and only
  // the complete sum is multiplied by the step.
  if (last && fn == "INTEGRATE") scale(top, 0.5);
  combine();
  if (last && fn == "INTEGRATE") scale(s.level, step);
  if (last && fn == "IMAXIMIZE") --s.level;
}

const bool functionals_registered = [] {
  // Resetting the count is enough to forget the last evaluation, even one that stopped early,
  // because a slot's fields are set again when it is taken.
  register_xdo_start([] { counters().n = 0; });
  register_xdo_routine("_VAR_", xcfind);
  for (const char* f : {"INTEGRATE", "ADD", "MULTIPLY", "MAXIMIZE", "IMAXIMIZE"}) register_xdo_routine(f, xintsp);
  return true;
}();

}  // namespace

// ---- SCALE and SHAPE: the scaling engine per resolution bin ----

void xdoscale2(std::span<Cx> x, std::span<Cx> y, std::span<const std::int64_t> list, const ReflView& view,
               const Bins& bins, bool shape) {
  const bool all = timer().MESSAGE_LEVEL >= 10;
  if (all) {
    wrout(std::string(" XDOSCALE: result of scaling operation") +
          (shape ? " minimizes [X - SHAPE(X,Y)*Y]" : " minimizes [X - SCALE(X,Y)*Y]"));
    wrout(shape ? " XDOSCALE: where SHAPE(X,Y) = $K*EXP(-$B*S^2/4)" : " XDOSCALE: where SCALE(X,Y) = $K is a constant");
  }
  const auto n = static_cast<std::int64_t>(list.size());
  const std::int64_t nb = bins.n;
  // Bins without reflections keep K = 1 and B = 0, and are declared with these values below.
  std::vector<double> K(idx(nb + 1), 1.0), B(idx(nb + 1), 0.0);
  std::vector<std::int64_t> bin(list.size(), 0);
  // The element of each reflection on the value stack, by reflection number.
  HeapArray<std::int64_t> rowmap(std::max<std::int64_t>(ixcryst().REFLCAP, 1));
  if (n <= 0) {
    wrndie(-5, "XDOSCALE", "number of selected elements is zero");
  } else {
    std::fill(rowmap.span().begin(), rowmap.span().end(), 0);
    // Rows start at 1, so the 0 filled in before marks a reflection that is not in the selection.
    for (std::int64_t i = 0; i < n; ++i) rowmap.span()[at(list[idx(i)])] = i + 1;
  }
  (void)xdobinpp(list, view, bins, bin);  // without bins: the fatal error there, every bin 0

  // Both operands side by side as the two top levels of one stack.
  std::vector<Cx> stack(idx(2 * n));
  // Level 1 holds x in the first n elements and level 2 holds y in the next n, matching stklev = 2
  // and stkrow = n below.
  std::copy(x.begin(), x.end(), stack.begin());
  std::copy(y.begin(), y.end(), stack.begin() + n);
  ScaleSource src;
  src.stack = true;
  src.value_stack = stack;
  src.stklev = 2;
  src.stkrow = n;
  src.rowmap = rowmap.span();

  // Carried from bin to bin, so each fit receives the factor of the last bin fitted.
  double ffk = 1.0;
  std::vector<std::int64_t> sel;
  sel.reserve(list.size());
  for (std::int64_t J = 1; J <= nb; ++J) {
    sel.clear();
    for (std::size_t i = 0; i < list.size(); ++i)
      if (bin[i] == J) sel.push_back(list[i]);
    if (sel.empty()) continue;
    if (!shape) {
      ScaleModel m;
      m.nset = 2;
      m.itarg = 1;
      m.xrtr = view.frac;
      m.h = view.h, m.k = view.k, m.l = view.l;
      m.source = &src;
      OverallScale o;
      o.ffk = ffk;
      std::array<Cx, 2> fset{};
      ScaleSums sums;
      const std::array<double, 4> param{-1.0, 0.0, 1.0, 0.0};
      (void)xscffko(m, o, sums, fset, param, sel);  // see below
      ffk = o.ffk;  // a failed bin keeps the last factor
      K[idx(J)] = ffk;
      continue;
    }
    // The first set is held at k = -1 and B = 0 while the second is free, so the fit minimises a
    // difference. The fitted pair is read back from element 1 of both arrays after xscalit.
    std::array<double, 2> kscal{-1.0, FREE_MARK}, bscal{0.0, FREE_MARK};
    static const std::array<std::string, 2> labels{"Y     ", "X     "};
    ScaleRun run;
    run.kscal = kscal;
    run.bscal = bscal;
    run.selind = sel;
    run.h = view.h, run.k = view.k, run.l = view.l;
    run.nset = 2;
    run.itarg = 1;
    run.nnset = {1, 2};
    run.source = &src;
    run.labels = labels;
    run.ffk = ffk;
    run.prlev = 10;
    run.restrc = "    ";
    run.xrtr = view.frac;
    run.cell = dxcryst().CELL;
    run.cellvolume = run.volume = dxcryst().CELLVOLUME;
    xscalit(run);
    ffk = run.ffk;
    K[idx(J)] = kscal[1];
    B[idx(J)] = bscal[1];
  }

  for (std::int64_t J = 1; J <= nb; ++J) {
    declar_real("K_BIN" + std::to_string(J), K[idx(J)]);
    declar_real("B_BIN" + std::to_string(J), B[idx(J)]);
  }
  const bool say = timer().MESSAGE_LEVEL >= 5;
  const std::string last = std::to_string(nb);
  if (say) {
    if (shape)
      wrout(std::string(" XDOSCALE: ") + " scale and B factors are stored in $K_BIN1, $B_BIN1" +
            (nb == 1 ? "." : ", ..., $K_BIN" + last + ", $B_BIN" + last));
    else
      wrout(std::string(" XDOSCALE: ") + " scale factors are stored in symbols $K_BIN1" +
            (nb == 1 ? "." : ", ..., $K_BIN" + last));
  }
  if (nb == 1) {
    // With SHAPE this is the run's own factor ffk, not the K declared as $K_BIN1; with SCALE the
    // two are the same.
    declar_real("XSCFFK", shape ? ffk : K[1]);
    if (say) wrout(" XDOSCALE: the overall scale is stored in $XSCFFK");
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::int64_t b = bin[i];
    // The result is the factor itself, not the scaled y. With K = 2, B = 20 and s squared = 0.04
    // it is 2 * exp(-0.2), about 1.637. SCALE leaves B at 0, so the exponential is 1 and every
    // element of the bin gets K.
    x[i] = b >= 1 ? Cx{K[idx(b)] * std::exp(B[idx(b)] * -0.25 * s2_of(view, list[i])), 0.0} : Cx{};
  }
}

namespace {

void xdoscale(XdoEval& e, bool shape) {
  // As with CORR, the result replaces the lower operand x, and y is read from the level just
  // released.
  --e.st.level;
  xdoscale2(e.st.v(e.st.level), e.st.v(e.st.level + 1), e.list, e.view, current_bins(), shape);
}

const bool scaling_registered = [] {
  register_xdo_routine("SCALE", [](XdoEval& e) { xdoscale(e, false); });
  register_xdo_routine("SHAPE", [](XdoEval& e) { xdoscale(e, true); });
  return true;
}();

}  // namespace

}  // namespace zeb
