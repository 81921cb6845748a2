// FRIEDEL, FRIEDEL_PAIR and CENTRIC_PHASE: values and conditions at the Friedel mates the reduction recorded, and the phase symmetry allows a centric reflection.
#include "xray/expressions/xdofried.hpp"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/state.hpp"

namespace zeb {

namespace {

using Cx = std::complex<double>;

// Carries values, conditions and phases between reflections related by symmetry. The magnitude of
// a type entry packs the mate's number together with the operator that links the two; xdofrie2
// unpacks both, finds the mate's position in the evaluated list through positions and takes its
// element from there. xdocpha2 needs just the operator. The lambdas at the end plug both into the
// evaluator, where they work on the current top level.
std::size_t at(std::int64_t r) { return static_cast<std::size_t>(r - 1); }

// Entries of the operator's fourth column, which starts after 3 x 3 matrix entries; they count
// 24ths of a cell edge, hence the division by 24 in both callers.
std::int64_t translation(const ReflView& v, std::int64_t op, std::int64_t i) {
  return v.symmop[static_cast<std::size_t>((op - 1) + XRMSYM * ((i - 1) + 3 * 3))];
}

// Entry r - 1: the position (from 1) of reflection r in the list, 0 when not listed.
std::vector<std::int64_t> positions(std::span<const std::int64_t> list, const ReflView& v) {
  std::vector<std::int64_t> map(v.h.size(), 0);
  for (std::size_t i = 0; i < list.size(); ++i) map[at(list[i])] = static_cast<std::int64_t>(i) + 1;
  return map;
}

}  // namespace

void xdofrie2(int mode, std::span<Cx> v, std::span<std::int64_t> c, std::span<const std::int64_t> list,
              const ReflView& view, bool complex) {
  // Hermitian data needs no lookup: the mate's value is the complex conjugate, and a condition
  // stays as it is.
  if (view.hermitian) {
    if (mode == 1)
      for (Cx& z : v) z = std::conj(z);
    return;
  }
  const std::vector<std::int64_t> map = positions(list, view);
  const std::int64_t nsym = std::max<std::int64_t>(view.nsym, 1);
  if (mode == 2) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::int64_t code = std::abs(view.type[at(list[i])]);
      std::int64_t t = code >= 2 ? c[i] : 0;
      if ((t & 1) != 0) {
        const std::int64_t m = (code - 1) / nsym;
        const std::int64_t p = m >= 1 && at(m) < map.size() ? map[at(m)] : 0;
        // Writing in place does no harm to two reflections that name each other: the second meets
        // c1 AND c2, and ANDing that with c2 changes nothing.
        t = p >= 1 ? (t & c[static_cast<std::size_t>(p - 1)]) : 0;
      }
      c[i] = t;
    }
    return;
  }
  // Values need a separate vector, since a mate further down the list must still read the old v.
  // Its initial zeros are what a missing mate leaves.
  std::vector<Cx> result(v.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::int64_t r = list[i];
    const std::int64_t code = std::abs(view.type[at(r)]);
    std::int64_t p = 0, m = 0, op = 1;
    if (code >= 2) {
      // The code is m x nsym + op with op in 1..nsym: for nsym 4, code 23 gives mate 5 and
      // operator 3. A code up to nsym gives m = 0, no mate.
      m = (code - 1) / nsym;
      op = (code - 1) % nsym + 1;
      p = m >= 1 && at(m) < map.size() ? map[at(m)] : 0;
    }
    if (p < 1) {
      if (timer().MESSAGE_LEVEL >= 5)
        wrout(" XDOFRIED-warning: Friedel mate for reflection " + ff::I(view.h[at(r)], 6) + ff::I(view.k[at(r)], 6) +
              ff::I(view.l[at(r)], 6) + " not found in selected set.");
      continue;
    }
    const Cx z = v[static_cast<std::size_t>(p - 1)];
    if (op == 1 || !complex) {
      result[i] = z;
      continue;
    }
    const std::int64_t sum = view.h[at(m)] * translation(view, op, 1) + view.k[at(m)] * translation(view, op, 2) +
                             view.l[at(m)] * translation(view, op, 3);
    const double phi = (static_cast<double>(sum) / 24.0) * 6.2831853071796;
    const double cs = std::cos(phi), sn = std::sin(phi), q = cs * cs + sn * sn;
    // Divides z by exp(i phi): a sum of 6 makes phi 90 degrees and turns z = 1 into -i.
    result[i] = {(z.real() * cs + z.imag() * sn) / q, (z.imag() * cs - z.real() * sn) / q};
  }
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = result[i];
}

void xdocpha2(std::span<Cx> out, std::span<const std::int64_t> list, const ReflView& view) {
  const std::int64_t nsym = std::max<std::int64_t>(view.nsym, 1);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::int64_t r = list[i];
    const std::int64_t c = view.type[at(r)];
    if (c > 0) {
      out[i] = {};
      continue;
    }
    const std::int64_t op = (std::abs(c) - 1) % nsym + 1;
    const std::int64_t x = view.h[at(r)] * translation(view, op, 1) + view.k[at(r)] * translation(view, op, 2) +
                           view.l[at(r)] * translation(view, op, 3);
    const double pi = 3.1415926535898;
    // A centric phase is fixed only modulo 180: x = -6 is -45 degrees, plus 720 is 675, which
    // leaves 135.
    out[i] = {std::fmod((((static_cast<double>(x) * pi) / 24.0) * 180.0) / pi + 720.0, 180.0), 0.0};
  }
}

namespace {

const bool registered = [] {
  register_xdo_routine("FRIEDEL", [](XdoEval& e) {
    const bool complex = e.program(e.pos).RPNTYPE == "DC";
    xdofrie2(1, e.st.v(e.st.level), {}, e.list, e.view, complex);
  });
  register_xdo_routine("FRIEDEL_PA", [](XdoEval& e) { xdofrie2(2, {}, e.st.lg(e.st.level), e.list, e.view, false); });
  register_xdo_routine("CENTRIC_P", [](XdoEval& e) {
    // Takes no operand, so it opens a new level; xdocpha2 writes each listed element of it.
    ++e.st.level;
    xdocpha2(e.st.v(e.st.level), e.list, e.view);
  });
  return true;
}();

}  // namespace

}  // namespace zeb
