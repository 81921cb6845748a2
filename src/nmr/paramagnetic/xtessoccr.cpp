// FRUN of XCCR: the data of one class gathered for the constant fit.
#include "nmr/paramagnetic/xtessoccr.hpp"

#include <cmath>

#include "nmr/paramagnetic/paramag.hpp"
#include "nmr/paramagnetic/tessofit.hpp"
#include "nmr/paramagnetic/tessopairs.hpp"
#include "nmr/paramagnetic/xccr.hpp"
#include "services/output.hpp"
#include "store/coord.hpp"

namespace zeb {

// Collects the observations of class c and, from the main coordinates, two distances and an
// angular factor for each atom combination, then hands them to tessofitccr. A first walk over the
// classes only counts, so an oversized class is refused before fit_names is cleared; the second
// walk fills the arrays. The function is reached through the run hook of xccr_fit_hooks, set
// during static initialisation.
void tessoccr(std::int64_t c, const std::string& file) {
  using namespace xccr_role;
  const XccrTable& t = xccr_store().table;
  const Coord& x = coord();
  const std::int64_t natom = para_natom();
  begin_fit_files();
  wrout(" This is TESSOPAIRS.");
  wrout(" CCRNUM is:" + free_item(t.runs.COUNT));
  std::int64_t in_class = 0;
  walk_classes(t.runs.END, t.runs.COUNT, [](std::int64_t) {}, [&](std::int64_t, std::int64_t j) {
    if (j == c) ++in_class;
  });
  if (in_class > TESSO_MAXDATA) {
    wrout(" %FRUN-ERR: a fit takes at most 1000 data; this class holds " + std::to_string(in_class));
    return;
  }
  FitNames& names = fit_names();
  names.clear();
  CcrFitData d;
  std::size_t entries = 0;
  walk_classes(t.runs.END, t.runs.COUNT, [](std::int64_t) {}, [&](std::int64_t n, std::int64_t j) {
    if (j != c) return;
    d.obs.push_back(t.value(OBS, n));
    // The pointer arrays hold running ends, so restraint n owns the entries from PTR[n - 1] up to
    // PTR[n]. The J list advances in step with K, pairing their atoms.
    for (std::int64_t a = t.PTR[I][n - 1]; a < t.PTR[I][n]; ++a)
      for (std::int64_t b = t.PTR[K][n - 1], bj = t.PTR[J][n - 1]; b < t.PTR[K][n]; ++b, ++bj) {
        const std::int64_t m = t.LIST[I][a], aj = t.LIST[J][bj], ak = t.LIST[K][b];
        if (m < 1 || aj < 1 || ak < 1 || m > natom || aj > natom || ak > natom) continue;  // no position
        const double jx = x.X(aj), jy = x.Y(aj), jz = x.Z(aj);
        const double kx = jx - x.X(ak), ky = jy - x.Y(ak), kz = jz - x.Z(ak);
        const double mx = jx - x.X(m), my = jy - x.Y(m), mz = jz - x.Z(m);
        const double djk = std::sqrt(kx * kx + ky * ky + kz * kz), dji = std::sqrt(mx * mx + my * my + mz * mz);
        // The angle at atom aj; the factor below runs from -1 at 90 degrees to 2 for parallel
        // vectors.
        const double cos = (kx * mx + ky * my + kz * mz) / (djk * dji);
        d.djk.push_back(djk);
        d.dji.push_back(dji);
        d.angfact.push_back(3.0 * cos * cos - 1.0);
        names.add(aj);
        ++entries;
      }
  });
  // Skipped atoms leave entries short: three single-combination restraints, one without a
  // position, give 2 against 3.
  if (entries != d.obs.size()) {
    wrout(" Error in atom count...");
    return;
  }
  tessofitccr(d, file);
}

namespace {
const bool installed = (xccr_fit_hooks().run = tessoccr, true);
}  // namespace

}  // namespace zeb
