// The map evaluator: expressions over the points of the map asymmetric unit, assignment into maps, and the map paths of DO and SHOW.
#include "maps/xmalgebra.hpp"

#include <algorithm>
#include <string>

#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "xray/xdo.hpp"
#include "xray/xdofft.hpp"
#include "xray/xobjects.hpp"
#include "xray/xparse.hpp"
#include "xray/xray.hpp"
#include "xray/xshow.hpp"
#include "xray/xutil.hpp"

namespace zeb {

namespace {

using Cx = std::complex<double>;

RhoParts* map_named(const std::string& name) {
  XObjects& o = xobjects();
  const std::int64_t m = fndiobj(o.NRHOOBJ, o.RHOOBJNAME.vec(), name);
  if (m == 0) return nullptr;
  RhoParts& r = o.RHOOBJPTR(m);
  if (!r.re.allocated()) {
    XCrystI& x = ixcryst();
    xmapal(r, lxcryst().HERMFLAG, x.NRHO, x.NRHOIM);
  }
  return &r;
}

// The layout is defined (ASUSTALE cleared) or the statement stops here.
bool maps_ready() {
  xray_map_prepare();
  return !lxcryst().ASUSTALE && ixcryst().RHOMASK.allocated();
}

// The selection's flags at the points: TRUE/FALSE only, or a logical map expression.
bool select_points(std::int64_t count2, bool bypass, std::vector<std::size_t>& pts) {
  if (bypass) return true;
  const RpnStore& st = xexpre();
  MapValues flags;
  if (!xmaeval(st.buffer[1], count2, pts, {}, flags)) return false;
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < pts.size(); ++i)
    if (flags[i].real() != 0.0) kept.push_back(pts[i]);
  pts.swap(kept);
  return true;
}

void assign(RhoParts& m, std::span<const std::size_t> pts, const MapValues& v) {
  const bool herm = lxcryst().HERMFLAG;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    m.re[static_cast<std::int64_t>(pts[i])] = static_cast<float>(v[i].real());
    if (!herm) m.im[static_cast<std::int64_t>(pts[i])] = static_cast<float>(v[i].imag());
  }
}

void do_map(const XdoMapRun& run) {
  if (!maps_ready()) return;
  RpnStore& st = xexpre();
  const XCrystI& x = ixcryst();
  std::vector<std::size_t> pts = asu_points();
  const MapFtLayout g = map_ft_layout();
  const std::int64_t nrefl = x.NREFL;
  auto hkl = [&](std::size_t i) { return x.HKLPTR[i].span().first(static_cast<std::size_t>(nrefl)); };
  if (run.ft && run.lhs_domain == "MP") {
    // The argument at the selected reflections, 0 at the others.
    std::vector<Cx> f(static_cast<std::size_t>(nrefl));
    xdosf(st.buffer[0], st.RPNCOUNT[0], st.buffer[1], st.RPNCOUNT[1], run.depth, "STORE", run.bypass, f,
          run.whole_set);
    std::vector<float> re(static_cast<std::size_t>(x.NRHO)), im(static_cast<std::size_t>(x.NRHO));
    if (!xdoft(g, hkl(0), hkl(1), hkl(2), f, re, im)) return;
    MapValues ftv(pts.size());
    for (std::size_t i = 0; i < pts.size(); ++i) ftv[i] = Cx(re[pts[i]], lxcryst().HERMFLAG ? 0.0 : im[pts[i]]);
    RhoParts* m = map_named(run.lhs);
    if (m == nullptr) {
      wrndie(-5, "XDO", "Cannot interpret item " + run.lhs);
      return;
    }
    MapValues v;
    if (!xmaeval(st.buffer[2], st.RPNCOUNT[2], pts, ftv, v)) return;
    assign(*m, pts, v);
    return;
  }
  if (run.ft) {
    // A map named inside FT is transformed as it is; any other argument
    // through a temporary map.
    const RpnBuffer& arg = st.buffer[0];
    std::vector<float> re(static_cast<std::size_t>(x.NRHO)), im(static_cast<std::size_t>(x.NRHO));
    RhoParts* named = st.RPNCOUNT[0] == 1 ? map_named(arg(1).RPNWORD[0]) : nullptr;
    std::span<const float> mre = re, mim = im;
    if (named != nullptr) {
      mre = named->re.span();
      mim = named->im.span();
    } else {
      MapValues v;
      if (!xmaeval(arg, st.RPNCOUNT[0], pts, {}, v)) return;
      for (std::size_t i = 0; i < pts.size(); ++i) {
        re[pts[i]] = static_cast<float>(v[i].real());
        im[pts[i]] = static_cast<float>(v[i].imag());
      }
    }
    std::vector<Cx> f(static_cast<std::size_t>(nrefl));
    if (!xdoift(g, mre, mim, hkl(0), hkl(1), hkl(2), f)) return;
    xdosf(st.buffer[2], st.RPNCOUNT[2], st.buffer[1], st.RPNCOUNT[1], run.depth, run.lhs, run.bypass, f,
          run.whole_set);
    return;
  }
  RhoParts* m = map_named(run.lhs);
  if (m == nullptr) {
    wrndie(-5, "XDO", "Cannot interpret item " + run.lhs);
    return;
  }
  if (!select_points(st.RPNCOUNT[1], run.bypass, pts)) return;
  MapValues v;
  if (!xmaeval(st.buffer[0], st.RPNCOUNT[0], pts, {}, v)) return;
  assign(*m, pts, v);
}

void show_map(const std::string& op, std::int64_t, bool complex, bool) {
  if (!maps_ready()) return;
  const RpnStore& st = xexpre();
  const XCrystI& x = ixcryst();
  std::vector<std::size_t> pts = asu_points();
  if (!select_points(st.RPNCOUNT[1], st.RPNCOUNT[1] == 1 && st.buffer[1](1).RPNWORD[0] == "TRUE", pts)) return;
  MapValues v;
  if (!xmaeval(st.buffer[0], st.RPNCOUNT[0], pts, {}, v)) return;
  ShowSums sums = xdoshoi(op);
  if (op == "ELEM") {
    const std::int64_t ea = x.ASUBRICK[3] - x.ASUBRICK[0] + 1, eb = x.ASUBRICK[4] - x.ASUBRICK[1] + 1;
    for (std::size_t i = 0; i < pts.size(); ++i) {
      const auto p = static_cast<std::int64_t>(pts[i]);
      const std::int64_t a = x.ASUBRICK[0] + p % ea, b = x.ASUBRICK[1] + (p / ea) % eb,
                         c = x.ASUBRICK[2] + p / (ea * eb);
      if (complex) {
        const double ph = std::fmod(std::arg(v[i]) * 180.0 / 3.1415926535898 + 360.0, 360.0);
        wrout(" [A=" + ff::I(a, 5) + "  B=" + ff::I(b, 5) + " C=" + ff::I(c, 5) + "]  Amplitude=" +
              ff::F(std::abs(v[i]), 13, 4) + "  Phase=" + ff::F(ph, 13, 4));
        declar_complex("RESULT", v[i]);
      } else {
        wrout(" [A=" + ff::I(a, 5) + " B=" + ff::I(b, 5) + " C=" + ff::I(c, 5) + "] " + ff::F(v[i].real(), 13, 4));
        declar_real("RESULT", v[i].real());
      }
    }
    sums.n = static_cast<std::int64_t>(pts.size());
  } else {
    xdoshow(sums, complex, v, {}, ReflView{});
  }
  xdoshof(sums, complex);
}

const bool hooks_filled = [] {
  xray_map_hooks().do_map = do_map;
  xray_map_hooks().show_map = show_map;
  return true;
}();

}  // namespace

std::vector<std::size_t> asu_points() {
  const XCrystI& x = ixcryst();
  std::vector<std::size_t> pts;
  if (!x.RHOMASK.allocated()) return pts;
  const auto mask = x.RHOMASK.span();
  for (std::size_t p = 0; p < mask.size(); ++p)
    if (mask[p] != 0) pts.push_back(p);
  return pts;
}

bool xmaeval(const RpnBuffer& expr, std::int64_t count, std::span<const std::size_t> points,
             std::span<const std::complex<double>> store, MapValues& out) {
  const std::size_t n = points.size();
  std::vector<MapValues> stack;
  for (std::int64_t c = 1; c <= count; ++c) {
    const RpnCommand& cmd = expr(c);
    const std::string& w = cmd.RPNWORD[0];
    auto binary = [&](auto f) {
      if (stack.size() < 2) return false;
      MapValues r = std::move(stack.back());
      stack.pop_back();
      MapValues& l = stack.back();
      for (std::size_t i = 0; i < n; ++i) l[i] = f(l[i], r[i]);
      return true;
    };
    bool ok = true;
    if (w == "CONS") {
      stack.emplace_back(n, cmd.RPNCONST[0]);
    } else if (w == "TRUE" || w == "FALSE") {
      stack.emplace_back(n, Cx(w == "TRUE" ? 1.0 : 0.0, 0.0));
    } else if (w == "STORE" && store.size() == n) {
      stack.emplace_back(store.begin(), store.end());
    } else if (w == "+") {
      ok = binary([](Cx a, Cx b) { return a + b; });
    } else if (w == "-") {
      ok = binary([](Cx a, Cx b) { return a - b; });
    } else if (w == "*") {
      ok = binary([](Cx a, Cx b) { return a * b; });
    } else if (w == "/") {
      ok = binary([](Cx a, Cx b) { return b == Cx{} ? Cx{} : a / b; });
    } else if (w == "CHS") {
      ok = !stack.empty();
      if (ok)
        for (Cx& z : stack.back()) z = -z;
    } else if (cmd.RPNDOMAIN == "MP" && xobjects().NRHOOBJ > 0 &&
               fndiobj(xobjects().NRHOOBJ, xobjects().RHOOBJNAME.vec(), w) != 0) {
      const RhoParts* m = map_named(w);
      const bool herm = lxcryst().HERMFLAG;
      MapValues v(n);
      for (std::size_t i = 0; i < n; ++i) {
        const auto p = static_cast<std::int64_t>(points[i]);
        v[i] = Cx(m->re[p], herm ? 0.0 : m->im[p]);
      }
      stack.push_back(std::move(v));
    } else {
      ok = false;
    }
    if (!ok) {
      wrndie(-5, "XMAEVAL", "map operation " + w + " is not available");
      return false;
    }
  }
  if (stack.empty()) {
    wrndie(-5, "XMAEVAL", "map operation is not available");
    return false;
  }
  out = std::move(stack.back());
  return true;
}

}  // namespace zeb
