// The map evaluator: expressions over the points of the map asymmetric unit, assignment into maps, and the map paths of DO and SHOW.
#include "maps/xmalgebra.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>

#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "maps/xsdev.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "xray/expressions/xdo.hpp"
#include "xray/fft/xdofft.hpp"
#include "xray/database/xfunct.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"
#include "xray/expressions/xshow.hpp"
#include "xray/database/xutil.hpp"

namespace zeb {

using Cx = std::complex<double>;

namespace {

// What an item of the evaluator's table does.
enum class Kind : std::uint8_t { Shared, Store, X, Y, Z, A, B, C, Mult, Gave, Sdev };

// One row of the table: the word as it stands in an expression and the branch xmdoeva takes for
// it. The words view string literals, so the containers built from the rows can keep the views.
struct Item {
  std::string_view word;
  Kind kind;
};

// In the order they are tried; object names come after all of them.
constexpr Item kItems[] = {
    {"CONS", Kind::Shared},      {"INTEGRATE", Kind::Shared}, {"ADD", Kind::Shared},     {"MULTIPLY", Kind::Shared},
    {"_VAR_", Kind::Shared},     {"CHS", Kind::Shared},       {"+", Kind::Shared},       {"-", Kind::Shared},
    {"*", Kind::Shared},         {"/", Kind::Shared},         {"^", Kind::Shared},       {"EXP", Kind::Shared},
    {"LOG", Kind::Shared},       {"LOG10", Kind::Shared},     {"SIN", Kind::Shared},     {"COS", Kind::Shared},
    {"TAN", Kind::Shared},       {"ASIN", Kind::Shared},      {"ACOS", Kind::Shared},    {"ATAN", Kind::Shared},
    {"SQRT", Kind::Shared},      {"SIGN", Kind::Shared},      {"STEP", Kind::Shared},    {"INTEGER", Kind::Shared},
    {"REAL", Kind::Shared},      {"IMAG", Kind::Shared},      {"ABS", Kind::Shared},     {"AMPLITUDE", Kind::Shared},
    {"PHASE", Kind::Shared},     {"CONJUGATE", Kind::Shared}, {"RANDOM", Kind::Shared},  {"GAUSSIAN", Kind::Shared},
    {"MOD", Kind::Shared},       {"COMPLEX", Kind::Shared},   {"COMBINE", Kind::Shared}, {"MAX", Kind::Shared},
    {"MIN", Kind::Shared},       {"TRUE", Kind::Shared},      {"FALSE", Kind::Shared},   {"NOT", Kind::Shared},
    {"AND", Kind::Shared},       {"OR", Kind::Shared},        {"=", Kind::Shared},       {"#", Kind::Shared},
    {">", Kind::Shared},         {"<", Kind::Shared},         {">=", Kind::Shared},      {"<=", Kind::Shared},
    {"STORE", Kind::Store},      {"X", Kind::X},              {"Y", Kind::Y},            {"Z", Kind::Z},
    {"A", Kind::A},              {"B", Kind::B},              {"C", Kind::C},            {"MULT", Kind::Mult},
    {"GAVE", Kind::Gave},        {"SDEV", Kind::Sdev},        {"RECALL", Kind::Shared},
};

// Built once, on the first call. emplace keeps an existing key, so of two rows with the same word
// the earlier one would count.
const std::unordered_map<std::string_view, Kind>& item_table() {
  static const std::unordered_map<std::string_view, Kind> t = [] {
    std::unordered_map<std::string_view, Kind> m;
    for (const Item& i : kItems) m.emplace(i.word, i.kind);
    return m;
  }();
  return t;
}

// Keeps the order of kItems. The vector is static, so the returned span stays valid between calls.
std::span<const std::string_view> item_words_list() {
  static const std::vector<std::string_view> w = [] {
    std::vector<std::string_view> v;
    for (const Item& i : kItems) v.push_back(i.word);
    return v;
  }();
  return w;
}

// Turns the signed counters of this code into subscripts. A negative argument would wrap to a huge
// index, so callers must rule it out first.
std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

// The stack of one evaluation holds one more level for a push, two operands for a binary item.
bool fits(const XdoStack& st, std::int64_t pops, bool push, std::string_view word) {
  // With depth 3 and level 3 a push is refused, since level 4 would not exist; an item with two
  // operands is refused at level 1. The level itself is not changed here.
  if ((pops > 0 && st.level < pops) || (push && st.level + 1 > st.depth)) {
    wrndie(-5, "XMDOEVA", "Stack out of range at " + std::string(word));
    return false;
  }
  return true;
}

// An object's values at the block's points; false when no object has the name.
bool load_object(XdoStack& st, const std::string& word, const MapBlock& blk, bool& guard) {
  XObjects& o = xobjects();
  const MapBrick br = map_brick();
  const bool herm = lxcryst().HERMFLAG;
  bool found = false;
  for (std::int64_t j = 1; j <= o.NRHOOBJ; ++j) {
    if (o.RHOOBJNAME(j) != word) continue;
    found = true;
    // guard tells xmdoeva to stop, while the return value of true keeps the name from being
    // reported as unknown as well.
    if (!fits(st, 0, true, word)) {
      guard = true;
      return true;
    }
    // The level goes up before the allocation test, so an undefined object still takes its place
    // on the stack and later items find the number of operands they expect.
    ++st.level;
    const RhoParts& m = o.RHOOBJPTR(j);
    if (!m.re.allocated()) {
      wrout(" %XMDOEVA-ERR: real space object " + word + " undefined.");
      wrndie(-5, "XMDOEVA", "object undefined.");
      continue;
    }
    const auto re = m.re.span();
    const auto im = m.im.span();
    const auto out = st.v(st.level);
    for (std::int64_t i = 0; i < blk.n; ++i) {
      const std::size_t p = map_brick_index(br, blk.a[at(i)], blk.b[at(i)], blk.c[at(i)]);
      // With HERMFLAG set the imaginary array is not read and the value is purely real.
      out[at(i)] = Cx(re[p], herm ? 0.0 : im[p]);
    }
  }
  return found;
}

// Only reports. The callers go on to the next item and the stack level stays as it was.
void cannot_interpret(std::string_view word) {
  wrout(" %XDO-ERR: Cannot interpret item " + std::string(word));
  wrndie(-5, "XMDOEVA", "Cannot interpret item");
}

// xmdogave2: the averaging step over the labels present.  Counts and sums
// are kept per distinct label (sorted), so nothing is sized by the largest
// label.
std::int64_t xmdogave2(std::span<Cx> x, std::span<const std::int64_t> label) {
  const auto n = static_cast<std::int64_t>(x.size());
  HeapArray<std::int64_t> keys(n);
  std::int64_t g = 0;
  // Labels below 1 belong to no group. Labels 7, 0, 3, 7 leave the keys 7, 3, 7, which sort to 3,
  // 7, 7 and give two groups.
  for (std::int64_t i = 0; i < n; ++i)
    if (label[at(i)] >= 1) keys.span()[at(g++)] = label[at(i)];
  const auto k = keys.span().first(at(g));
  // Both std::unique, which joins neighbours only, and the binary search below need the keys in
  // order.
  std::sort(k.begin(), k.end());
  const auto groups = static_cast<std::int64_t>(std::unique(k.begin(), k.end()) - k.begin());
  const auto key = k.first(at(groups));
  HeapArray<std::int64_t> count(groups);
  HeapArray<Cx> sum(groups);
  std::fill(count.span().begin(), count.span().end(), 0);
  std::fill(sum.span().begin(), sum.span().end(), Cx{});
  HeapArray<std::int64_t> slot(n);
  for (std::int64_t i = 0; i < n; ++i) {
    std::int64_t s = -1;
    if (label[at(i)] >= 1) {
      // The label was put among the keys above, so the search finds it exactly. The position is
      // kept in slot, which spares the second pass another search.
      s = std::lower_bound(key.begin(), key.end(), label[at(i)]) - key.begin();
      ++count.span()[at(s)];
      sum.span()[at(s)] += x[at(i)];
    }
    slot.span()[at(i)] = s;
  }
  // A second pass is needed because x is input and output at once: no value may be replaced before
  // all sums are complete.
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t s = slot.span()[at(i)];
    if (s < 0) continue;
    // At least 1, since the point itself was counted. Values 2 and 6 under one label both become
    // 4; a point without a group keeps its value.
    const auto c = static_cast<double>(count.span()[at(s)]);
    x[at(i)] = Cx(sum.span()[at(s)].real() / c, sum.span()[at(s)].imag() / c);
  }
  return groups;
}

}  // namespace

std::span<const std::string_view> map_item_words() { return item_words_list(); }

// Gathers the bounds of the asymmetric unit's brick, three lower then three upper, with the grid.
// The grid numbers are raised to at least 1 so that xmdox can divide by them.
MapBrick map_brick() {
  const XCrystI& x = ixcryst();
  MapBrick b;
  b.la = x.ASUBRICK[0];
  b.lb = x.ASUBRICK[1];
  b.lc = x.ASUBRICK[2];
  b.ua = x.ASUBRICK[3];
  b.ub = x.ASUBRICK[4];
  b.uc = x.ASUBRICK[5];
  b.na = std::max<std::int64_t>(x.NA, 1);
  b.nb = std::max<std::int64_t>(x.NB, 1);
  b.nc = std::max<std::int64_t>(x.NC, 1);
  return b;
}

// The block views the arrays and copies nothing, so a later xmdomak or keep changes what an older
// view shows. n must not exceed the allocated size.
MapBlock MapBlockArrays::view(std::int64_t n) const {
  return MapBlock{a_.span().first(at(n)), b_.span().first(at(n)), c_.span().first(at(n)), n};
}

// Packs the selected points to the front, in place and in order. The write position never passes
// the read position, so no point is lost before it is read: flags 1, 0, 1 move the third point to
// second place and set n to 2.
void MapBlockArrays::keep(const XdoStack& st, std::int64_t& n) {
  const auto flags = st.lg(st.level);
  const auto a = a_.span(), b = b_.span(), c = c_.span();
  std::int64_t kept = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    // Only the lowest bit of the logical value at the top level decides.
    if ((flags[at(i)] & 1) == 0) continue;
    a[at(kept)] = a[at(i)];
    b[at(kept)] = b[at(i)];
    c[at(kept)] = c[at(i)];
    ++kept;
  }
  n = kept;
}

// Collects the next points of the walk whose flag is not 0. The bounds first and last only say how
// many are wanted; where the search goes on is held in cur, so blocks must be asked for in order
// and with the same cursor.
void xmdomak(MapCursor& cur, MapBlockArrays& out, std::int64_t first, std::int64_t last, std::int64_t& n,
             const MapBrick& br, std::span<const std::int64_t> flags) {
  n = 0;
  if (last < first) return;
  const std::int64_t want = last - first + 1;
  const auto a = out.a(), b = out.b(), c = out.c();
  // These names are references into cur, so the position reached is kept for the next call.
  auto& [ca, cb, cc] = cur;
  while (n < want) {
    // The cursor moves before the point is tested, so on entry it must stand on the last point
    // already looked at, or one step before the brick's first. The a index runs fastest, then b,
    // then c.
    if (++ca > br.ua) {
      ca = br.la;
      if (++cb > br.ub) {
        cb = br.lb;
        ++cc;
      }
    }
    if (cc > br.uc) {
      // Back on the brick's last point, where the walk ended.
      cur = {br.ua, br.ub, br.uc};
      wrndie(-5, "XMDOMAK", "Internal error: more points asked for than the walk holds.");
      return;
    }
    if (flags[map_brick_index(br, ca, cb, cc)] == 0) continue;
    a[at(n)] = ca;
    b[at(n)] = cb;
    c[at(n)] = cc;
    ++n;
  }
}

// Pushes the grid index as a fraction of the cell edge: index 12 on a grid of 48 gives 0.25.
// Nothing is wrapped, so an index outside the cell gives a value below 0 or from 1 up. The caller
// must have checked that a level is free.
void xmdox(XdoStack& st, std::int64_t grid, std::span<const std::int64_t> index) {
  ++st.level;
  const auto out = st.v(st.level);
  const auto g = static_cast<double>(grid);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = Cx(static_cast<double>(index[i]) / g, 0.0);
}

// The same push as xmdox without the division, so the value is the grid index itself.
void xmdoa(XdoStack& st, std::span<const std::int64_t> index) {
  ++st.level;
  const auto out = st.v(st.level);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = Cx(static_cast<double>(index[i]), 0.0);
}

// Pushes the temporary map at the block's points. The caller must know that temp is present, as it
// is not tested here.
void xmdodc(XdoStack& st, const MapBrick& br, bool hermitian, MapTemp temp, const MapBlock& blk) {
  ++st.level;
  const auto out = st.v(st.level);
  for (std::int64_t i = 0; i < blk.n; ++i) {
    const std::size_t p = map_brick_index(br, blk.a[at(i)], blk.b[at(i)], blk.c[at(i)]);
    out[at(i)] = Cx(temp.re[p], hermitian ? 0.0 : temp.im[p]);
  }
}

// Pushes nsym divided by the mask entry, so 8 operators and an entry of 2 give 4. The divisor is
// not 0 for points that came from xmdomak, which skips zero entries of the same mask.
void xmdoml(XdoStack& st, const MapBrick& br, std::span<const std::int64_t> rhomask, std::int64_t nsym,
            const MapBlock& blk) {
  ++st.level;
  const auto out = st.v(st.level);
  for (std::int64_t i = 0; i < blk.n; ++i) {
    const std::int64_t m = rhomask[map_brick_index(br, blk.a[at(i)], blk.b[at(i)], blk.c[at(i)])];
    out[at(i)] = Cx(static_cast<double>(nsym) / static_cast<double>(m), 0.0);
  }
}

// Takes the labels from the top level and the values from the one below, and leaves the group
// means in place of the values. Groups form only among the points now on the stack, so an average
// over a whole map needs all its points in one block.
void xmdogave(XdoStack& st) {
  const std::int64_t n = st.n;
  std::int64_t groups = 0;
  const bool loud = timer().MESSAGE_LEVEL > 10;
  if (n >= 1) {
    const auto m = st.v(st.level);
    HeapArray<std::int64_t> label(n);
    const auto k = label.span();
    std::int64_t nonfinite = 0;
    // As a double this literal rounds to 2 to the power 63, the first value too large for the
    // integer type. The test with >= therefore keeps the cast below in range.
    constexpr double kLimit = 9223372036854775807.0;
    for (std::int64_t i = 0; i < n; ++i) {
      // Labels are cut towards zero: 2.9 becomes 2 and -0.5 becomes 0, which is no group.
      const double t = std::trunc(m[at(i)].real());
      if (!std::isfinite(t) || std::abs(t) >= kLimit) {
        ++nonfinite;
        k[at(i)] = 0;
      } else {
        k[at(i)] = static_cast<std::int64_t>(t);
      }
    }
    if (nonfinite > 0)
      wrout(" %XMDOGAVE-warning: " + std::to_string(nonfinite) +
            " label(s) of the integer map not finite or out of range: counted as 0.");
    // The branch on n guarantees at least one label, so both iterators can be read.
    const auto [lo, hi] = std::minmax_element(k.begin(), k.end());
    const std::int64_t kmin = *lo, kmax = *hi;
    if (loud) wrout(" XMDOGAVE: maximum of the integer map:" + ff::I(kmax, 8));
    bool usable = true;
    if (kmax == 0) {
      wrndie(-5, "XMDOGAVE", "Maximum of the integer map is zero.");
      usable = false;
    }
    if (kmin < 0) {
      wrndie(-5, "XMDOGAVE", "There are negative entryies in the integer map.");
      usable = false;
    }
    // Only a report: usable stays true and the averaging goes on.
    if (kmax > 1000000) wrndie(5, "XMDOGAVE", "Maximum of the integer map exceeds 1000000.");
    // The level drops even when the labels were refused, so two operands become one in each case.
    // The values then stay unaveraged and the count of groups is 0.
    --st.level;
    if (usable) groups = xmdogave2(st.v(st.level), k);
  } else {
    // No points: the operand levels still become one.
    --st.level;
  }
  declar_real("ENTRY", static_cast<double>(groups));
  if (loud) wrout(" XMDOGAVE: number of entries in integer map:" + ff::I(groups, 8));
}

// Runs the commands from left to right for one block, with operands and results on top of st. X,
// Y, + takes the level through 1, 2, 1. An unknown item is reported and passed over; false comes
// back only when the stack has no room or operands, or when a shared step or the SDEV step ends
// the run.
bool xmdoeva(const RpnBuffer& expr, std::int64_t count, XdoStack& st, const MapBlock& blk, MapTemp temp) {
  xdo_start();
  st.level = 0;
  static const ReflView no_reflections{};
  XdoEval e{expr, std::min(count, expr.size()), 1, st, {}, no_reflections};
  const MapBrick br = map_brick();
  const XCrystI& x = ixcryst();
  const bool herm = lxcryst().HERMFLAG;
  const auto& table = item_table();
  // The counter is e.pos itself, so the shared steps know which command is current. Commands count
  // from 1, and the bound keeps the loop inside the buffer even if count is larger.
  for (e.pos = 1; e.pos <= std::min(count, expr.size()); ++e.pos) {
    const RpnCommand& c = expr(e.pos);
    const std::string& w = c.RPNWORD[0];
    const auto it = table.find(w);
    // Object names are tried only after the table has missed, so a map object called A or MULT
    // cannot be read in an expression.
    if (it == table.end()) {
      bool guard = false;
      if (!load_object(st, w, blk, guard)) cannot_interpret(w);
      if (guard) return false;
      continue;
    }
    bool ok = true;
    switch (it->second) {
      case Kind::Shared: {
        const XdoStep step = xdo_step(e, c, "XMDOEVA");
        if (step == XdoStep::Unknown) cannot_interpret(w);
        // An unknown item does not end the run here; a stack out of range or a stop set by the
        // step does.
        ok = step != XdoStep::OutOfRange && !e.stop;
        break;
      }
      case Kind::Store:
        // Without a temporary map STORE is treated as an unknown word and pushes nothing.
        if (!temp.present()) {
          cannot_interpret(w);
          break;
        }
        // The assignment inside the condition is meant: the push runs only when a level is free,
        // and ok carries the outcome to the test after the switch.
        if ((ok = fits(st, 0, true, w))) xmdodc(st, br, herm, temp, blk);
        break;
      case Kind::X:
        if ((ok = fits(st, 0, true, w))) xmdox(st, br.na, blk.a);
        break;
      case Kind::Y:
        if ((ok = fits(st, 0, true, w))) xmdox(st, br.nb, blk.b);
        break;
      case Kind::Z:
        if ((ok = fits(st, 0, true, w))) xmdox(st, br.nc, blk.c);
        break;
      case Kind::A:
        if ((ok = fits(st, 0, true, w))) xmdoa(st, blk.a);
        break;
      case Kind::B:
        if ((ok = fits(st, 0, true, w))) xmdoa(st, blk.b);
        break;
      case Kind::C:
        if ((ok = fits(st, 0, true, w))) xmdoa(st, blk.c);
        break;
      case Kind::Mult:
        if ((ok = fits(st, 0, true, w))) xmdoml(st, br, x.RHOMASK.span(), x.NSYMOP, blk);
        break;
      case Kind::Gave:
        // Two operands and no free level are needed, as the result replaces the lower operand.
        if ((ok = fits(st, 2, false, w))) xmdogave(st);
        break;
      case Kind::Sdev:
        ok = fits(st, 1, false, w) && xmdosdev(st, blk, c);
        break;
    }
    if (!ok) return false;
  }
  return true;
}

bool xmdoass(std::string_view lhs, const XdoStack& st, const MapBlock& blk, MapTemp temp) {
  XObjects& o = xobjects();
  XCrystI& x = ixcryst();
  const MapBrick br = map_brick();
  const bool herm = lxcryst().HERMFLAG;
  // The top level must hold the finished result, so this runs after xmdoeva has returned true.
  const auto v = st.v(st.level);
  // xmdoadc: the top level at the block's points.
  const auto store = [&](std::span<float> re, std::span<float> im) {
    for (std::int64_t i = 0; i < blk.n; ++i) {
      const std::size_t p = map_brick_index(br, blk.a[at(i)], blk.b[at(i)], blk.c[at(i)]);
      re[p] = static_cast<float>(v[at(i)].real());
      // With HERMFLAG set the imaginary part of the result is dropped.
      if (!herm) im[p] = static_cast<float>(v[at(i)].imag());
    }
  };
  bool found = false;
  for (std::int64_t j = 1; j <= o.NRHOOBJ; ++j) {
    if (o.RHOOBJNAME(j) != lhs) continue;
    found = true;
    RhoParts& m = o.RHOOBJPTR(j);
    // Happens at the first block that reaches an undefined map. Later blocks find it allocated and
    // add their own points, and points outside the selection are not written.
    if (!m.re.allocated()) xmapal(m, herm, x.NRHO, x.NRHOIM);
    store(m.re.span(), m.im.span());
  }
  if (found) return true;
  // Objects come first, so STORE means the temporary map only when no object bears that name.
  if (lhs == "STORE" && temp.present()) {
    store(temp.re, temp.im);
    return true;
  }
  wrout(" %XMDOASS-ERR: Cannot interpret item " + std::string(lhs));
  wrndie(-5, "XMDOASS", "Cannot interpret item");
  return false;
}

namespace {

// The layout is defined (ASUSTALE cleared) or the statement stops here.
bool maps_ready() {
  // Must come before the test, which reads the state it leaves behind.
  xray_map_prepare();
  return !lxcryst().ASUSTALE && ixcryst().RHOMASK.allocated();
}

// One walk over the asymmetric unit: per block the selection (unless
// bypassed), then the expression over the points it kept, then `use`, which
// says whether it took them.  The number of points taken.
template <class Use>
std::int64_t walk(const RpnBuffer& expr, std::int64_t count, const RpnBuffer* sele, std::int64_t sele_count,
                  std::int64_t depth, bool whole_set, MapTemp temp, Use use) {
  const XCrystI& x = ixcryst();
  const MapBrick br = map_brick();
  const std::int64_t total = x.NASU;
  const std::int64_t size = map_block_size(total, whole_set);
  MapBlockArrays blk(size);
  XdoStacks stacks(size, depth);
  {
    // The stacks start cleared: a level raised over an undefined object reads 0.
    XdoStack all = stacks.stack(size);
    std::fill(all.value.begin(), all.value.end(), Cx{});
    std::fill(all.logical.begin(), all.logical.end(), 0);
  }
  MapCursor cur = map_cursor_start(br);
  std::int64_t taken = 0;
  // With 2500 points and blocks of 1000 the ranges are 1 to 1000, 1001 to 2000 and 2001 to 2500;
  // then first is 3001, last stays 2500 and the loop ends. With no points it does not start.
  for (std::int64_t first = 1, last = std::min(total, size); last >= first;
       first += size, last = std::min(total, last + size)) {
    std::int64_t n = 0;
    // Runs before anything that can skip the block, so the cursor moves past these points even
    // when their evaluation fails.
    xmdomak(cur, blk, first, last, n, br, x.RHOMASK.span());
    XdoStack s = stacks.stack(n);
    if (sele != nullptr) {
      // A failed selection drops this block only; the next one is still tried.
      if (!xmdoeva(*sele, sele_count, s, blk.view(n), temp)) continue;
      blk.keep(s, n);
      // keep has lowered n, so the stack is taken again at the new length; otherwise its levels
      // would be longer than the view of points.
      s = stacks.stack(n);
    }
    if (!xmdoeva(expr, count, s, blk.view(n), temp)) continue;
    // Points that use refuses are not counted, so the total covers only what was really stored or
    // shown.
    if (use(s, blk.view(n))) taken += n;
  }
  return taken;
}

// The close of a DO run over map points (xdomp): its total, and $SELECT.
void map_run_total(std::int64_t total) {
  if (timer().MESSAGE_LEVEL >= 5) wrout(" Total of " + ff::I(total, 9) + " map elements were selected.");
  // Declared at every message level, unlike the line above it.
  declar_real("SELECT", static_cast<double>(total));
}

void ft_note(const char* line) {
  if (timer().MESSAGE_LEVEL >= 10) wrout(line);
}

// Checks the target before the walk, so that a wrong name is reported once and no block is
// evaluated for it.
bool lhs_known(const std::string& lhs, bool temp) {
  const XObjects& o = xobjects();
  if (fndiobj(o.NRHOOBJ, o.RHOOBJNAME.vec(), lhs) != 0 || (lhs == "STORE" && temp)) return true;
  wrout(" %XMDOASS-ERR: Cannot interpret item " + lhs);
  wrndie(-5, "XMDOASS", "Cannot interpret item");
  return false;
}

// Handles three cases: a transform into a map, a transform of a map into reflections, and a plain
// map assignment. Buffer 0 holds the transform's argument or the plain expression, buffer 1 the
// selection, and buffer 2 what is left to do after a transform.
void do_map(const XdoMapRun& run) {
  if (!maps_ready()) return;
  RpnStore& st = xexpre();
  const XCrystI& x = ixcryst();
  const MapFtLayout g = map_ft_layout();
  const std::int64_t nrefl = x.NREFL;
  auto hkl = [&](std::size_t i) { return x.HKLPTR[i].span().first(static_cast<std::size_t>(nrefl)); };
  // The returned function owns its copy of the name. temp only views the arrays, so these must
  // outlive the walk that uses it.
  const auto assign = [](std::string lhs, MapTemp temp) {
    return [lhs = std::move(lhs), temp](const XdoStack& s, const MapBlock& b) { return xmdoass(lhs, s, b, temp); };
  };
  if (run.ft && run.lhs_domain == "MP") {
    // The argument at the selected reflections (0 at the others) into the
    // temporary map, which the rest of the expression reads as STORE.
    if (!lhs_known(run.lhs, false)) return;
    ft_note(" DO: executing operations right of FT.");
    // The vector starts at zero, which gives the unselected reflections their 0.
    std::vector<Cx> f(static_cast<std::size_t>(nrefl));
    xdosf(st.buffer[0], st.RPNCOUNT[0], st.buffer[1], st.RPNCOUNT[1], run.depth, "STORE", run.bypass, f,
          run.whole_set);
    HeapArray<float> re(x.NRHO), im(x.NRHO);
    std::fill(re.span().begin(), re.span().end(), 0.0F);
    std::fill(im.span().begin(), im.span().end(), 0.0F);
    // A failed transform ends the statement before the target map is touched.
    if (!xdoft(g, hkl(0), hkl(1), hkl(2), f, re.span(), im.span())) return;
    const MapTemp temp{re.span(), im.span()};
    // An item no object takes is reported by xmdoass, block by block; the walk goes on (so below).
    const std::int64_t total = walk(st.buffer[2], st.RPNCOUNT[2], nullptr, 0, run.depth,
                                    xdospcl(st.buffer[2], st.RPNCOUNT[2]), temp, assign(run.lhs, temp));
    // Nothing but the transform left of it: a copy, not a run of its own.
    if (st.RPNCOUNT[2] <= 1) {
      ft_note(" DO: bypassing operations left of FT.");
      return;
    }
    map_run_total(total);
    ft_note(" DO: executing operations left of FT.");
    return;
  }
  if (run.ft) {
    // A map alone inside FT, all of it selected, is transformed as it is;
    // any other argument through the temporary map.
    const RpnBuffer& arg = st.buffer[0];
    HeapArray<float> re(x.NRHO), im(x.NRHO);
    std::fill(re.span().begin(), re.span().end(), 0.0F);
    std::fill(im.span().begin(), im.span().end(), 0.0F);
    const MapTemp temp{re.span(), im.span()};
    XObjects& o = xobjects();
    // Only an argument of one word without a selection can name a map to be used directly;
    // anything else gives 0 and is evaluated.
    const std::int64_t named =
        run.bypass && st.RPNCOUNT[0] == 1 ? fndiobj(o.NRHOOBJ, o.RHOOBJNAME.vec(), arg(1).RPNWORD[0]) : 0;
    // These start as views of the zeroed temporary map. The walk below fills the same storage, so
    // they need changing only when a named map takes its place.
    std::span<const float> mre = re.span(), mim = im.span();
    if (named != 0) {
      const RhoParts& m = o.RHOOBJPTR(named);
      if (m.re.allocated()) {
        mre = m.re.span();
        mim = m.im.span();
        ft_note(" DO: bypassing operations right of FT.");
      } else {
        // Reported; the transform goes on with an empty map, the object stays undefined.
        wrout(" %XDO-ERR: real space object " + o.RHOOBJNAME(named) + " undefined.");
        wrndie(-5, "XDO", "object undefined.");
      }
    } else {
      ft_note(" DO: executing operations right of FT.");
      // The whole set goes into one block if either expression asks for it; a bypassed selection
      // has no say.
      const bool whole = xdospcl(arg, st.RPNCOUNT[0]) || (!run.bypass && xdospcl(st.buffer[1], st.RPNCOUNT[1]));
      map_run_total(walk(arg, st.RPNCOUNT[0], run.bypass ? nullptr : &st.buffer[1], st.RPNCOUNT[1], run.depth, whole,
                         temp, assign("STORE", temp)));
    }
    std::vector<Cx> f(static_cast<std::size_t>(nrefl));
    // On failure the target reflections are left as they were.
    if (!xdoift(g, mre, mim, hkl(0), hkl(1), hkl(2), f)) return;
    // The selection lies on the map side: every reflection takes the rest.
    xdosf(st.buffer[2], st.RPNCOUNT[2], st.buffer[1], st.RPNCOUNT[1], run.depth, run.lhs, true, f,
          xdospcl(st.buffer[2], st.RPNCOUNT[2]));
    ft_note(" DO: executing operations left of FT.");
    return;
  }
  if (!lhs_known(run.lhs, false)) return;
  // No temporary map is passed here, so STORE in a plain assignment is not known.
  map_run_total(walk(st.buffer[0], st.RPNCOUNT[0], run.bypass ? nullptr : &st.buffer[1], st.RPNCOUNT[1], run.depth,
                     run.whole_set, {}, assign(run.lhs, {})));
}

void show_map(const std::string& op, std::int64_t depth, bool complex, bool whole) {
  if (!maps_ready()) return;
  const RpnStore& st = xexpre();
  // A selection that is just TRUE takes each point, so the walk can skip its evaluation.
  const bool bypass = st.RPNCOUNT[1] == 1 && st.buffer[1](1).RPNWORD[0] == "TRUE";
  ShowSums sums = xdoshoi(op);
  walk(st.buffer[0], st.RPNCOUNT[0], bypass ? nullptr : &st.buffer[1], st.RPNCOUNT[1], depth, whole, {},
       [&](const XdoStack& s, const MapBlock& b) {
         const auto v = s.v(s.level);
         // Except for ELEM, blocks only feed the running sums, and the result appears when xdoshof
         // closes them after the walk.
         if (op != "ELEM") {
           xdoshow(sums, complex, v, {}, ReflView{});
           return true;
         }
         for (std::int64_t i = 0; i < b.n; ++i) {
           const std::int64_t a = b.a[at(i)], bb = b.b[at(i)], c = b.c[at(i)];
           const Cx z = v[at(i)];
           if (complex) {
             // std::arg gives an angle from -180 to 180 degrees once scaled. Adding 360 and taking
             // the remainder brings -90 to 270 and leaves 90 at 90.
             const double ph = std::fmod(std::arg(z) * 180.0 / 3.1415926535898 + 360.0, 360.0);
             wrout(" [A=" + ff::I(a, 5) + "  B=" + ff::I(bb, 5) + " C=" + ff::I(c, 5) + "]  Amplitude=" +
                   ff::F(std::abs(z), 13, 4) + "  Phase=" + ff::F(ph, 13, 4));
             declar_complex("RESULT", z);
           } else {
             wrout(" [A=" + ff::I(a, 5) + " B=" + ff::I(bb, 5) + " C=" + ff::I(c, 5) + "] " + ff::F(z.real(), 13, 4));
             // Set again for each point, so after the statement RESULT holds the last point
             // listed.
             declar_real("RESULT", z.real());
           }
         }
         // ELEM does not pass through xdoshow, so its points are counted here.
         sums.n += b.n;
         return true;
       });
  xdoshof(sums, complex);
}

// The constant exists only for its initialiser, which fills the hooks at start-up. kItems is a
// compile-time constant and so is ready by then.
const bool hooks_filled = [] {
  XrayMapHooks& h = xray_map_hooks();
  h.do_map = do_map;
  h.show_map = show_map;
  for (const Item& i : kItems) h.declare_words.emplace_back(i.word);
  return true;
}();

}  // namespace

}  // namespace zeb
