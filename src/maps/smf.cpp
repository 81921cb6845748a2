// The symmetry minimum function of a P1 Patterson map from Harker operators (SMF).
#include "maps/smf.hpp"

#include <algorithm>
#include <string>

#include "geometry/xsymm.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "maps/flagmap.hpp"
#include "maps/pattfunc.hpp"
#include "services/fformat.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "services/string.hpp"
#include "services/xyzparse.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"
#include "xray/database/xutil.hpp"

namespace zeb {

// Builds a minimum function on the grid: at the points it visits, the result is the smallest of
// the scaled origin density and the weighted Patterson densities at the Harker images of that
// point. The statement handler fills a settings record in its parse loop, checks the maps and the
// flag map, allocates the output if needed and passes everything to the sweep. The flag map
// decides which points are visited, and the same flag map and check switch then go to mapind. The
// sweep itself reads no global state, so it can be called on bare arrays.
std::array<bool, 3> calcsmfmap(std::span<const float> patt, std::span<float> smfmap,
                               std::span<const std::int64_t> flagmap, const std::array<std::int64_t, 3>& n,
                               std::int64_t sgorderp, const std::vector<HarkerOp>& ops, bool unit_weights,
                               bool chkindep, bool& ok) {
  std::int64_t L = 0;
  std::array<std::int64_t, 4> cf{};
  std::array<bool, 3> gridmis{};
  // The 12 matches the translations, which are held in twelfths. L and cf go into each GridImage
  // below, so this call must come first; on failure smfmap is untouched.
  ok = setcolfac(n[0], n[1], n[2], 12, L, cf, gridmis);
  if (!ok) return gridmis;
  const std::int64_t na = n[0], nb = n[1], nc = n[2];
  // An operator's matrix follows its weight, in the layout of a list of one
  // (rotation by columns: R(d, e) at 1 + d + 3 e).
  std::vector<GridImage> images;
  for (const HarkerOp& h : ops) images.emplace_back(std::span<const std::int64_t>(h).subspan(1), 1, 1, L, cf, n);
  // The minimum starts at the origin density, so this is also the result where no operator lands
  // on the grid. With patt[0] = 800 and sgorderp = 4 it starts at 200; an sgorderp of 0 means no
  // division.
  float origin = patt[0];
  if (sgorderp != 0) origin /= static_cast<float>(sgorderp);
  for (std::int64_t k = 0; k < nc; ++k)
    for (std::int64_t j = 0; j < nb; ++j)
      for (std::int64_t i = 0; i < na; ++i) {
        const auto p = static_cast<std::size_t>(i + na * (j + nb * k));
        // A skipped point keeps its old value in smfmap.
        if (!chkindep && flagmap[p] > 0) continue;
        float c = origin;
        for (std::size_t o = 0; o < ops.size(); ++o) {
          std::array<std::int64_t, 3> g{};
          if (!images[o]({i, j, k}, g, gridmis)) continue;
          // A density of 90 under weight 2 counts as 45; with unit_weights it stays 90.
          const float v = patt[static_cast<std::size_t>(g[0] + na * (g[1] + nb * g[2]))] /
                          static_cast<float>(unit_weights ? 1 : ops[o][0]);
          if (!(c < v)) c = v;
        }
        smfmap[p] = c;
      }
  return gridmis;
}

namespace {

struct Settings : PattFunctionSettings {
  std::int64_t sgorderp = 1;
  std::vector<HarkerOp> ops;
};

const PattFunctionNames kNames{"SMF", "SMFM", "SMFMap=", "smf"};

// Appends to s.ops only after every check has passed, so a refused operator leaves the list as it
// was.
void read_harker(Settings& s) {
  // The reader splits the word at "(": the weight, then the operator's group.
  std::string w;
  nextst("HARKerOperator=", w);
  // The word held only the weight. A group that follows is joined to it; any other word is put
  // back for the parse loop, and the missing bracket is reported below.
  if (w.find('(') == std::string::npos) {
    nextwd("HARKerOperator=");
    if (!rdr().CURRENT_WORD.empty() && rdr().CURRENT_WORD[0] == '(') {
      savewd();
      std::string group;
      nextex("HARKerOperator=", group, 160);
      w += group;
    } else {
      savewd();
    }
  } else if (w == "(") {
    savewd();
    nextex("HARKerOperator=", w, 160);
  }
  // An opening bracket at position 0 means there is no weight, which is refused.
  const std::size_t open = w.find('('), close = w.find(')');
  if (open == std::string::npos || open < 1 || close == std::string::npos || close < open)
    return wrndie(0, "SMF", "Illegal format for HARKerOperator.");
  // Blanking the brackets splits "1(2X,1/2,2Z)" into "1" for decodi and " 2X,1/2,2Z " for
  // xyzparse.
  w[open] = ' ';
  w[close] = ' ';
  bool ok = false;
  const std::int64_t weight = decodi(w.substr(0, open), ok);
  std::array<std::int64_t, 12> mx{};
  const std::string rest = w.substr(open);
  std::int64_t len = static_cast<std::int64_t>(rest.size()), status = 0;
  if (ok) xyzparse(rest, len, mx, 1, 12, status);
  // A weight of 0 would divide by zero, a negative one turn the minimum round.
  if (!ok || status != len + 1 || weight <= 0) return wrndie(0, "SMF", "Illegal HARKerOperator.");
  if (static_cast<std::int64_t>(s.ops.size()) >= SMFMAXOP) return wrndie(0, "SMF", "Too many Harker operators.");
  HarkerOp h{};
  h[0] = weight;
  std::copy(mx.begin(), mx.end(), h.begin() + 1);
  s.ops.push_back(h);
}

void smfpa(Settings& s) {
  parse_block("SMF>", [&] {
    if (patt_function_row(s, kNames)) return true;
    const std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp("zeb-xray-smf");
    } else if (k == "SGOR") {
      std::int64_t v = s.sgorderp;
      nexti("SGORderP=", v);
      // A refused value leaves the earlier one in place; 0 is accepted and turns the division off.
      if (v < 0) dsperr("SMF", "parameter out of range");
      else s.sgorderp = v;
    } else if (k == "HARK") {
      read_harker(s);
    } else if (word_is("?")) {
      patt_function_show(s, kNames, [&] {
        wrout(" SGORderP=" + ff::I(s.sgorderp, 2));
        wrout(" Number of unique Harker operators = " + ff::I(static_cast<std::int64_t>(s.ops.size()), 2));
        for (const HarkerOp& h : s.ops) {
          std::string line = " HARKerOperator=(";
          for (std::int64_t v : h) line += ff::I(v, 3);
          wrout(line + ")");
        }
      });
    } else {
      return false;
    }
    return true;
  });
}

}  // namespace

void smf() {
  Settings s;
  smfpa(s);
  const bool timing = timer().TIMING_LEVEL > 0;
  const double t0 = timing ? vcpu() : 0.0;
  // With neither map named the statement ends quietly; with only one of them it reports the other.
  if (s.patmap < 1 && s.outmap < 1) return;
  if (s.patmap < 1) return wrndie(0, "SMF", "PATMap not specified.");
  if (!patt_map_defined(s.patmap, "SMF")) return;
  XObjects& o = xobjects();
  if (s.outmap < 1) return wrndie(0, "SMF", "SMFMap not specified.");
  XCrystI& x = ixcryst();
  if (!p1_flagmap_ready("SMF")) return;
  RhoParts& out = o.RHOOBJPTR(s.outmap);
  // The sweep writes only the real part, so a map allocated earlier has its imaginary part cleared
  // here.
  if (!out.re.allocated()) xmapal(out, lxcryst().HERMFLAG, x.NRHO, x.NRHOIM);
  else if (!lxcryst().HERMFLAG) std::fill(out.im.span().begin(), out.im.span().end(), 0.0f);
  const FlagMapState& fm = fmstate();
  const std::span<const float> patt = std::as_const(o.RHOOBJPTR(s.patmap).re).span();
  bool ok = true;
  const std::array<bool, 3> mis =
      calcsmfmap(patt, out.re.span(), fm.FlagMap.span(), {x.NA, x.NB, x.NC}, s.sgorderp, s.ops, s.unit, s.chkindep, ok);
  if (!ok) return;  // the grid's arithmetic does not fit: refused when the flag map was built
  if (mis[0] || mis[1] || mis[2]) {
    const char* axis = "xyz";
    for (std::size_t d = 0; d < 3; ++d)
      if (mis[d]) wrout(std::string(" %SMF-ERR: Some Harker vectors not on grid ") + axis[d] + ".");
    wrndie(0, "SMF", "Inappropriate grid.");
  }
  mapind(out.re.span(), fm.FlagMap.span(), s.chkindep, false, s.bailout, timer().MESSAGE_LEVEL, "SMF");
  if (timer().MESSAGE_LEVEL >= 5) {
    mapstat(patt, "SMF: PATmap ", true);
    mapstat(std::as_const(out.re).span(), "SMF: SMFmap ", true);
  }
  if (timing) wrout(" SMF: CPU-time: " + ff::F(vcpu() - t0, 10, 4) + " seconds total");
}

namespace {
// Registered during static initialisation, so nothing has to call it by name.
const XrayRowRegistrar smf_row("SMF", [] { smf(); });
}  // namespace

}  // namespace zeb
