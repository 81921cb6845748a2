// The image-seeking minimum function of a P1 Patterson map from known sites (IMF).
#include "maps/imf.hpp"

#include <algorithm>
#include <string>

#include "energy/ncs.hpp"
#include "geometry/xsymm.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "maps/flagmap.hpp"
#include "maps/lidens.hpp"
#include "maps/pattfunc.hpp"
#include "model/read_selection.hpp"
#include "services/fformat.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"
#include "xray/database/xtarg.hpp"
#include "xray/database/xutil.hpp"

namespace zeb {

namespace {

// Reads a rotation entry with s, i and k all counted from 1. The operator number runs fastest with
// stride cap, the capacity of the list and not the number of operators in use: with cap 192, s=2,
// i=1, k=2 gives index 1 + 192*3 = 577.
std::int64_t rot_at(std::span<const std::int64_t> ops, std::int64_t cap, std::int64_t s, std::int64_t i,
                    std::int64_t k) {
  return ops[static_cast<std::size_t>((s - 1) + cap * ((i - 1) + 3 * (k - 1)))];
}

// Only the nine rotation entries are compared, exactly as integers, so operators m and n that
// differ in translation alone count as equal.
bool cmprotmx(std::span<const std::int64_t> ops, std::int64_t cap, std::int64_t m, std::int64_t n) {
  for (std::int64_t i = 1; i <= 3; ++i)
    for (std::int64_t k = 1; k <= 3; ++k)
      if (rot_at(ops, cap, m, i, k) != rot_at(ops, cap, n, i, k)) return false;
  return true;
}

}  // namespace

std::int64_t setsymflags(std::span<const std::int64_t> ops, std::int64_t cap, std::int64_t nsym,
                         std::vector<std::int64_t>& flags) {
  flags.assign(static_cast<std::size_t>(nsym), 0);
  std::int64_t marked = 0;
  for (std::int64_t i = 1; i < nsym; ++i) {
    // An operator already marked is skipped as a reference, so a flag points to the first operator
    // with that rotation and not to a later repeat. Rotations A, B, A, B give flags 0, 0, 1, 2.
    if (flags[static_cast<std::size_t>(i - 1)] != 0) continue;
    for (std::int64_t j = i + 1; j <= nsym; ++j)
      if (flags[static_cast<std::size_t>(j - 1)] == 0 && cmprotmx(ops, cap, i, j)) {
        flags[static_cast<std::size_t>(j - 1)] = i;
        ++marked;
      }
  }
  const std::int64_t distinct = nsym - marked;
  // The first test also keeps an empty list (nsym 0) from dividing by zero. Four operators with
  // two distinct rotations return 2; three operators with two distinct rotations return 0.
  if (distinct <= 0 || nsym % distinct != 0) return 0;
  return nsym / distinct;
}

bool calcimfmap(std::span<const float> patt, std::span<float> imfmap, std::span<const std::int64_t> flagmap,
                const std::array<std::int64_t, 3>& n, const std::vector<ImfSite>& sites,
                std::span<const std::int64_t> ops, std::int64_t cap, std::int64_t nsym, bool unit_weights,
                bool chkindep) {
  std::vector<std::int64_t> flags;
  setsymflags(ops, cap, nsym, flags);
  std::int64_t L = 0;
  std::array<std::int64_t, 4> colfac{};
  std::array<bool, 3> gridmis{};
  // This fails before imfmap is touched. It must come before grid_images, which needs L and
  // colfac.
  if (!setcolfac(n[0], n[1], n[2], SYMDENOM, L, colfac, gridmis)) return false;
  const std::vector<GridImage> images = grid_images(ops, cap, nsym, L, colfac, n);
  const std::int64_t na = n[0], nb = n[1], nc = n[2];
  // Eight rows of na wrapped a indices, one row for each interpolation corner; corner h starts at
  // h * na.
  std::vector<std::int64_t> aidx(static_cast<std::size_t>(8 * na));
  for (const ImfSite& s : sites) {
    // The corner is taken for the negated site, and the minus sign on v below turns it back. For a
    // fraction of 0.1 on 24 points, -0.1 wraps to 21.6, so lower is 21 with weights 0.4 and 0.6.
    // The corners -21 and -22 are points 3 and 2 of the cell, and 0.4*3 + 0.6*2 = 2.4 is the site
    // again.
    const LiCorner lc = licorner({-s.frac[0], -s.frac[1], -s.frac[2]}, n);
    std::array<std::array<std::int64_t, 3>, 8> v{};
    std::array<double, 8> w{};
    for (std::size_t h = 0; h < 8; ++h) {
      double wt = 1.0;
      for (std::size_t d = 0; d < 3; ++d) {
        // Bit d of h chooses the lower or upper corner on axis d: h = 5 is upper in a, lower in b,
        // upper in c. The eight weights are products of three and add up to 1.
        const std::int64_t o = (h >> d) & 1;
        v[h][d] = -(lc.lower[d] + o);
        wt *= o ? lc.xw[d + 3] : lc.xw[d];
      }
      w[h] = wt;
    }
    const double div = unit_weights ? 1.0 : s.weight;
    for (std::int64_t l = 1; l <= nsym; ++l) {
      // A rotation contributes once per site: with flags 0, 0, 1, 2 only operators 1 and 2 are
      // swept.
      if (flags[static_cast<std::size_t>(l - 1)] != 0) continue;
      const GridImage& image = images[static_cast<std::size_t>(l - 1)];
      std::array<std::array<std::int64_t, 3>, 8> shift{};
      for (std::size_t h = 0; h < 8; ++h) {
        std::array<std::int64_t, 3> u{};
        std::array<bool, 3> off{};
        // The eight corners are mapped before the sweep, so an off-grid image returns before this
        // operator changes imfmap. What earlier sites and operators have lowered stays lowered.
        if (!image(v[h], u, off)) return false;
        // The shift is -u modulo n, kept in 0..n-1, so adding it to a grid index subtracts the
        // corner without going negative. With n = 24 and u = 3 the shift is 21, and point 5 reads
        // (5 + 21) % 24 = 2.
        for (std::size_t d = 0; d < 3; ++d)
          if (u[d] != 0) shift[h][d] = n[d] - u[d];
      }
      // The a indices do not depend on j or k, so they are wrapped once here and the innermost
      // loop needs no modulo.
      for (std::size_t h = 0; h < 8; ++h)
        for (std::int64_t i = 0; i < na; ++i) aidx[h * static_cast<std::size_t>(na) + static_cast<std::size_t>(i)] = (i + shift[h][0]) % na;
      for (std::int64_t k = 0; k < nc; ++k)
        for (std::int64_t j = 0; j < nb; ++j) {
          std::array<std::int64_t, 8> row{};
          // Start of the Patterson row that corner h reads for this j and k; a runs fastest, then
          // b, then c, the same order as imfmap and flagmap.
          for (std::size_t h = 0; h < 8; ++h) row[h] = na * ((j + shift[h][1]) % nb + nb * ((k + shift[h][2]) % nc));
          const std::int64_t base = na * (j + nb * k);
          for (std::int64_t i = 0; i < na; ++i) {
            const auto p = static_cast<std::size_t>(base + i);
            // Dependent points are left alone here and filled by mapind afterwards. With chkindep
            // they are computed too, so that mapind has values to compare.
            if (!chkindep && flagmap[p] > 0) continue;
            double sum = 0.0;
            for (std::size_t h = 0; h < 8; ++h)
              sum += w[h] * static_cast<double>(
                                patt[static_cast<std::size_t>(row[h] + aidx[h * static_cast<std::size_t>(na) + static_cast<std::size_t>(i)])]);
            const auto fv = static_cast<float>(sum / div);
            // The negated test keeps the smaller value and also replaces a NaN already in the map,
            // which a plain fv < imfmap[p] would leave in place.
            if (!(imfmap[p] < fv)) imfmap[p] = fv;
          }
        }
    }
  }
  return true;
}

namespace {

// A map number below 1 means that the map was not given.
struct Settings : PattFunctionSettings {
  std::int64_t nsel = 0;
  bool whole = true;  // false once an ATOM selection was refused
};

const PattFunctionNames kNames{"IMF", "IMFM", "IMFMap=", "imf"};

void imfpa(Settings& s, std::span<std::int64_t> flags) {
  parse_block("IMF>", [&] {
    // The shared rows see the word first; the keys below are tried only for words that
    // patt_function_row does not take.
    if (patt_function_row(s, kNames)) return true;
    const std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp("zeb-xray-imf");
    } else if (k == "ATOM") {
      read_atom_selection("IMF", flags, s.nsel).note(s.whole);
    } else if (word_is("?")) {
      patt_function_show(s, kNames, [&] { wrout(" Number of atoms selected: " + ff::I(s.nsel, 6)); });
    } else {
      return false;
    }
    return true;
  });
}

// sites and xyz run in parallel, so xyz needs an entry for each site.
void showimfxyzw(const std::vector<ImfSite>& sites, const std::vector<std::array<double, 3>>& xyz) {
  wrout(" IMF: Number of positions = " + ff::I(static_cast<std::int64_t>(sites.size()), 5));
  wrout(" IMF:    Cartesian Coordinates        Fractional Coordinates    Weight");
  for (std::size_t i = 0; i < sites.size(); ++i) {
    std::string line = " IMF: ";
    for (double v : xyz[i]) line += " " + ff::F(v, 8, 2);
    line += " ";
    for (double v : sites[i].frac) line += " " + ff::F(v, 8, 5);
    wrout(line + " " + ff::G(sites[i].weight, 14, 6));
  }
}

}  // namespace

void imf(std::span<std::int64_t> scratch) {
  // The flags are cleared before parsing so that values left in scratch by earlier use cannot
  // count as selected atoms.
  std::fill(scratch.begin(), scratch.end(), 0);
  Settings s;
  imfpa(s, scratch);
  if (!s.whole) return selection_refused("IMF", "nothing computed");
  const bool timing = timer().TIMING_LEVEL > 0;
  const double t0 = timing ? vcpu() : 0.0;
  // With neither map named the statement ends without a message, as after a row that only asked
  // for help or a listing. With one of them missing, the checks below say which.
  if (s.patmap < 1 && s.outmap < 1) return;
  if (s.patmap < 1) return wrndie(0, "IMF", "PATMap not specified.");
  if (s.nsel < 1) return wrndie(0, "IMF", "zero atoms selected.");
  if (!patt_map_defined(s.patmap, "IMF")) return;
  if (s.outmap < 1) return wrndie(0, "IMF", "IMFMap not specified.");
  if (!patt_map_defined(s.outmap, "IMF")) return;
  const XCrystI& x = ixcryst();
  // This must pass before FlagMap is read: calcimfmap indexes it with the crystal's NA, NB, NC and
  // has no size check of its own.
  if (!p1_flagmap_ready("IMF")) return;
  if (!cell_usable("IMF")) return;
  if (ncs().NCS_NXOP > 1) wrout(" %IMF-WRN: Non-crystallographic symmetry not applied to selected atoms!");
  // The sites with their scattering weights at zero angle.
  const std::int64_t natom = mtf().NATOM;
  std::vector<std::int64_t> list(static_cast<std::size_t>(natom)), classes(static_cast<std::size_t>(natom));
  std::vector<double> special(static_cast<std::size_t>(natom), 1.0);
  std::int64_t nsite = 0, r = 0;
  const bool located = xrassoc(scratch, list, classes, special, nsite, r, "IMF");
  // One selected atom that is not located refuses the whole statement: ten selected and nine found
  // computes nothing.
  if (!located || nsite != s.nsel)
    return wrndie(0, "IMF", "selected atoms without SCATter definition or coordinates.");
  const Coord& c = coord();
  const ScatCoef& sc = xtarg().SCATCOEF;
  std::vector<ImfSite> sites(static_cast<std::size_t>(nsite));
  std::vector<std::array<double, 3>> xyz(static_cast<std::size_t>(nsite));
  for (std::int64_t p = 0; p < nsite; ++p) {
    const std::int64_t i = list[static_cast<std::size_t>(p)], cl = classes[static_cast<std::size_t>(p)];
    ImfSite& t = sites[static_cast<std::size_t>(p)];
    xyz[static_cast<std::size_t>(p)] = {c.X(i), c.Y(i), c.Z(i)};
    trcoor(dxcryst().ORTHTOFRAC, c.X(i), c.Y(i), c.Z(i), t.frac[0], t.frac[1], t.frac[2]);
    // At zero angle the exponentials of the scattering factor are 1, so the four amplitudes are
    // simply added to c and fp. special is indexed by atom number i, while list and classes are
    // indexed by site p.
    t.weight = (sc.a[0](cl) + sc.a[1](cl) + sc.a[2](cl) + sc.a[3](cl) + sc.c(cl) + sc.fp(cl)) *
               special[static_cast<std::size_t>(i - 1)];
  }
  if (timer().MESSAGE_LEVEL >= 5) showimfxyzw(sites, xyz);
  FlagMapState& fm = fmstate();
  std::vector<std::int64_t> flags;
  // Only the return value matters here; calcimfmap builds its own flags and does not look at the
  // count.
  if (setsymflags(fm.FMSYMOP, FMMAXSYM, fm.FMNSYM, flags) == 0) {
    wrndie(-5, "SetSymFlags", "Fatal Coding Error.");
    die();
  }
  XObjects& o = xobjects();
  // The output map is not initialised. Its present values take part in the minimum, so a point
  // that starts below the function keeps its starting value.
  std::span<float> out = o.RHOOBJPTR(s.outmap).re.span();
  const std::span<const float> patt = std::as_const(o.RHOOBJPTR(s.patmap).re).span();
  if (!calcimfmap(patt, out, std::as_const(fm.FlagMap).span(), {x.NA, x.NB, x.NC}, sites, fm.FMSYMOP, FMMAXSYM,
                  fm.FMNSYM, s.unit, s.chkindep)) {
    wrndie(-5, "IMF", "Symmetry mate of grid point is not on grid.");
    die();
  }
  // Runs after the sweep because dependent points get their values here. The class maximum is off,
  // so they take the value of the independent point itself.
  mapind(out, std::as_const(fm.FlagMap).span(), s.chkindep, false, s.bailout, timer().MESSAGE_LEVEL, "IMF");
  if (timer().MESSAGE_LEVEL >= 5) {
    mapstat(patt, "IMF: PATmap ", true);
    mapstat(std::as_const(o.RHOOBJPTR(s.outmap).re).span(), "IMF: IMFmap ", true);
  }
  if (timing) wrout(" IMF: CPU-time: " + ff::F(vcpu() - t0, 10, 4) + " seconds total");
}

namespace {
const XrayRowRegistrar imf_row("IMF", [](std::span<std::int64_t> scratch) { imf(scratch); });
}  // namespace

}  // namespace zeb
