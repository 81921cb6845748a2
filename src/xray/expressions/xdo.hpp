// The postfix evaluator over reflections with its element-wise library, loaders, comparisons and assignment, and the DO statement.
#pragma once

// Usual usage (any statement that evaluates a compiled reflection expression):
//   const ReflView view = refl_view();            // the database's columns
//   const std::int64_t block = xdo_block(NREFL, xdospcl(program, count));
//   XdoStacks stacks(block, depth);               // heap: block x depth values and logicals
//   HeapArray<std::int64_t> list(block);
//   for (std::int64_t first = 1; first <= NREFL; first += block) {
//     std::int64_t n = 0;
//     xdomakd(list.span(), first, std::min(first + block - 1, NREFL), n);
//     XdoStack s = stacks.stack(n);
//     if (!xdoeval(program, count, s, list.span().first(n), view)) continue;  // nothing to use
//     ... s.lg(s.level) (logical, lowest bit) or s.v(s.level) (values) ...
//   }
// Level k of a stack holds elements (k - 1) n .. k n - 1 (0-based), one per
// listed reflection; a pop only lowers the level, so the vector above the
// top survives for RECALL.  Logicals: true has every bit set, false is 0.
// Functions of other modules (the Bessel functions, binwise, functionals,
// targets ...) plug in with register_xdo_routine; until then their command
// is refused when run.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "geometry/xsymm.hpp"
#include "services/heap_array.hpp"
#include "xray/database/expression.hpp"

namespace zeb {

constexpr std::int64_t XDO_BLOCK = 10000;  // reflections per evaluation unless a whole-set function needs all
constexpr std::int64_t LOGICAL_TRUE = -1;  // every bit set

// The two stacks of one evaluation over n elements.
struct XdoStack {
  std::span<std::complex<double>> value;  // depth x n
  std::span<std::int64_t> logical;        // depth x n
  std::int64_t n = 0;
  std::int64_t depth = 0;
  std::int64_t level = 0;  // the top level, 0 when empty
  std::span<std::complex<double>> v(std::int64_t k) const {
    return value.subspan(static_cast<std::size_t>((k - 1) * n), static_cast<std::size_t>(n));
  }
  std::span<std::int64_t> lg(std::int64_t k) const {
    return logical.subspan(static_cast<std::size_t>((k - 1) * n), static_cast<std::size_t>(n));
  }
};

// The heap blocks of the stacks of a statement, made once for its largest block.
class XdoStacks {
 public:
  XdoStacks(std::int64_t block, std::int64_t depth);
  // The stacks over n <= block elements.
  XdoStack stack(std::int64_t n);

 private:
  std::int64_t block_, depth_;
  HeapArray<std::complex<double>> value_;
  HeapArray<std::int64_t> logical_;
};

// The block length of a run over n reflections.
inline std::int64_t xdo_block(std::int64_t n, bool whole_set) {
  return whole_set || n <= XDO_BLOCK ? n : XDO_BLOCK;
}

// What the loaders read, indexed by reflection number - 1 (REFLCAP rows).
struct ReflView {
  CellMatrix frac{};  // orthogonal to fractional, by columns
  std::span<const std::int64_t> h, k, l, mult, type;
  std::span<std::complex<double>> store;  // the DO store column; empty without one
  std::int64_t nsym = 1;
  std::span<const std::int64_t> symmop;  // XRMSYM x 3 x 4 (xsymm.hpp)
  bool hermitian = true;
};
// a / b for b != 0 without the overflow or underflow of the textbook
// formula (whose c^2 + d^2 leaves the range beyond about 1e154 and below
// 1e-154): the scaled Smith division of Baudin and Smith, "A robust complex
// division in Scilab" (2012), dividing where they multiply by a reciprocal
// (the program runs with subnormals flushed to zero).  Every complex
// quotient of the expression evaluators (reflections and map points) goes
// through it.  Where no product or square can leave the doubles (nearly
// every structure factor) the textbook form is as good, and inline it keeps
// the evaluator's loop as fast as it was.
std::complex<double> complex_quotient_scaled(std::complex<double> a, std::complex<double> b);
inline std::complex<double> complex_quotient(std::complex<double> a, std::complex<double> b) {
  const double x = a.real(), y = a.imag(), c = b.real(), d = b.imag();
  const double ab = std::max(std::abs(x), std::abs(y)), cd = std::max(std::abs(c), std::abs(d));
  constexpr double kLow = 0x1p-480, kHigh = 0x1p480;
  if ((ab == 0.0 || (ab > kLow && ab < kHigh)) && cd > kLow && cd < kHigh) {
    const double q = c * c + d * d;
    return {(x * c + y * d) / q, (y * c - x * d) / q};
  }
  return complex_quotient_scaled(a, b);
}

// The view of the database (with the store column of a DO statement).
ReflView refl_view(std::span<std::complex<double>> store = {});

// What a command's routine is given; it may move `pos` (the functionals)
// and sets `stop` when it could not run, which ends the evaluation.
struct XdoEval {
  const RpnBuffer& program;
  std::int64_t count;
  std::int64_t pos;
  XdoStack& st;
  std::span<const std::int64_t> list;
  const ReflView& view;
  bool stop = false;
};
using XdoRoutine = std::function<void(XdoEval&)>;
// The routine of a function command the evaluator does not compute itself.
void register_xdo_routine(std::string_view command, XdoRoutine routine);

// Called at the start of every evaluation (the functionals empty their
// table of variables).
void register_xdo_start(std::function<void()> reset);

// The start-of-evaluation resets (what register_xdo_start collected).
void xdo_start();

// xdo_step: command c on e.st when it is an element operation of the shared
// library (arithmetic, functions, logic, comparisons, CONS, RANDOM, RECALL,
// the logical constants, the reflection loaders) or a registered routine;
// OutOfRange, after a wrndie -5 from `routine`, when it would read below
// level 1 or write above the depth (nothing ran).  The map evaluator runs
// its shared items through it.
enum class XdoStep : std::uint8_t { Ran, Unknown, OutOfRange };
XdoStep xdo_step(XdoEval& e, const RpnCommand& c, std::string_view routine);

// xdoeval: the program's commands 1..count over the listed reflections (the
// stacks are sized by the caller; the level starts at 0).  False when the
// evaluation stopped at an error (an undefined object, an item that cannot
// be interpreted, a function that is not available): nothing of it is to
// be used.
[[nodiscard]] bool xdoeval(const RpnBuffer& program, std::int64_t count, XdoStack& st, std::span<const std::int64_t> list,
             const ReflView& view);

// xdomakd: list(1..) = first..last, n = their count (0 when last < first).
void xdomakd(std::span<std::int64_t> list, std::int64_t first, std::int64_t last, std::int64_t& n);
// xdomakv: the entries whose top logical is true move to the front, in order; n becomes their count.
void xdomakv(const XdoStack& st, std::int64_t& n, std::span<std::int64_t> list);

// What the assignments of a statement met, reported once by the statement.
struct XdoAssignNotes {
  std::int64_t nonfinite = 0;     // NaN or infinite values stored into COMP or REAL columns
  std::int64_t inte_domain = 0;   // values an INTE column cannot hold (left unchanged)
};
// xdoassn: the top level into every object named `lhs` (its column made at
// the first assignment), or into the store column for "STORE".  False, with
// "Cannot interpret item", when nothing has the name.
[[nodiscard]] bool xdoassn(std::string_view lhs, const XdoStack& st, std::span<const std::int64_t> list,
             std::span<std::complex<double>> store, XdoAssignNotes& notes);

// xdosf: the expression over the selected reflections into `lhs`; the
// selection is skipped with bypass.  Returns the number assigned and
// declares $SELECT.
std::int64_t xdosf(const RpnBuffer& expr, std::int64_t expr_count, const RpnBuffer& sele, std::int64_t sele_count,
                   std::int64_t depth, std::string_view lhs, bool bypass, std::span<std::complex<double>> store,
                   bool whole_set);

// DO over a map or with a Fourier transform, filled by the map module; the
// store's buffer 1 holds the expression, 2 the selection, 3 (with FT) the
// part outside the transform.
struct XdoMapRun {
  std::string lhs, lhs_type, lhs_domain;
  std::int64_t depth = 0;
  bool ft = false;        // buffer 1 holds the argument of FT, buffer 3 the rest
  bool bypass = false;
  bool whole_set = false;
};
// The only way DO and SHOW reach map points: filled by the map evaluator
// (src/maps) at static initialisation, empty until then.  show_map runs
// SHOW `op` with buffer 1 (expression) and 2 (selection) of xexpre().
struct XrayMapHooks {
  std::function<void(const XdoMapRun&)> do_map;
  std::function<void(const std::string& op, std::int64_t depth, bool complex, bool whole)> show_map;
  // Words a map expression takes before object names: DECLare warns when a
  // real-space object gets one of them.
  std::vector<std::string> declare_words;
};
XrayMapHooks& xray_map_hooks();
std::function<void(const XdoMapRun&)>& xdo_map_path();  // xray_map_hooks().do_map

// The FT split: buffer 3 = commands before the argument, the operand STORE
// (the transform's result, never an object of either name space), the
// commands after FT; buffer 1 = the argument alone.
// `ft` is the position of FT in buffer 1.
void xdo_split_ft(RpnStore& s, std::int64_t ft, const RpnCommand& lhs);

// The DO sub-statement of XRAY (xdo: HELP, else the statement xdo2).
void xdo();
void xdo2();

}  // namespace zeb
