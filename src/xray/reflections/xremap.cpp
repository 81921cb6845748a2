// REMAP: a reflection vector re-indexed by an integer matrix and carried to the asymmetric unit.
#include "xray/reflections/xremap.hpp"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "geometry/xsymm.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "xray/reflections/xreduce.hpp"

namespace zeb {

namespace {
using Cx = std::complex<double>;
std::size_t at(std::int64_t r) { return static_cast<std::size_t>(r - 1); }
}  // namespace

std::array<std::int64_t, 9> remap_matrix(const std::array<Cx, 4>& options) {
  std::array<std::int64_t, 9> m{};
  for (std::size_t i = 0; i < 3; ++i)
    for (const double term : {options[i].real(), options[i].imag()}) {
      const auto code = static_cast<std::int64_t>(term);  // truncation toward zero
      const std::int64_t j = std::abs(code);
      if (j >= 1 && j <= 3) m[3 * i + static_cast<std::size_t>(j - 1)] = code > 0 ? 1 : -1;
    }
  return m;
}

std::int64_t remap_determinant(const std::array<std::int64_t, 9>& m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
}

void xdormap2(std::span<Cx> v, std::span<const std::int64_t> list, const ReflView& view,
              const std::array<std::int64_t, 9>& m) {
  const XCrystI& x = ixcryst();
  const HklRange range = xrrr3(x.NREFL, x.HKLPTR[0].span(), x.HKLPTR[1].span(), x.HKLPTR[2].span());
  // The box of the whole set, sparse where it would be large.
  HklLookup box(range.lo, range.hi, static_cast<std::int64_t>(list.size()));
  std::vector<Cx> value(list.size() + 1);
  const SymOps ops = symops();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::int64_t r = list[i];
    const Hkl t = hkl_image(m, Hkl{view.h[at(r)], view.k[at(r)], view.l[at(r)]});
    const HklRep rep = xrasym(t, ops, view.hermitian);
    Cx z = v[i];
    if (!xrsysab(rep.hkl, ops) && !(rep.isym == 1 && rep.friedel == 1)) z = carry_value(z, rep, ops);
    value[i + 1] = z;
    (void)box.set(rep.hkl, static_cast<std::int64_t>(i) + 1);  // an image outside the set's box is no reflection of the set
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::int64_t r = list[i];
    v[i] = value[static_cast<std::size_t>(box.get(view.h[at(r)], view.k[at(r)], view.l[at(r)]))];
  }
}

namespace {

const bool registered = [] {
  register_xdo_routine("REMAP", [](XdoEval& e) {
    const std::array<std::int64_t, 9> m = remap_matrix(e.program(e.pos).RPNCONST);
    const auto det = static_cast<double>(remap_determinant(m));
    if (std::abs(det - 1.0) > 1e-4) {
      wrout(" %XDOREMAP-ERR: invalid determinant =" + ff::F(det, 8, 5));
      wrndie(-5, "XDOREMAP", "unsuitable remapping matrix - not a rotation.");
    }
    xdormap2(e.st.v(e.st.level), e.list, e.view, m);
  });
  return true;
}();

}  // namespace

}  // namespace zeb
