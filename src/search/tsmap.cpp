// The SEARch TSMAp statement: its parameters, the checks of its objects and the flag map, and the run of a method.
#include <algorithm>
#include <complex>
#include <cstdint>
#include <string>

#include "geometry/xsymm.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "maps/flagmap.hpp"
#include "search/tsmap.hpp"
#include "search/tsmaps.hpp"
#include "search/tsmaplm.hpp"
#include "services/heap_array.hpp"
#include "services/fformat.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "xray/fft/xfft.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"
#include "xray/database/xtarg.hpp"
#include "xray/targets/xtarget.hpp"
#include "xray/database/xutil.hpp"

namespace zeb {

namespace {

// Settings of one TSMAp statement, filled by tsmapp and read by tsmap. The defaults describe an
// FFT search in double precision without the special-position pass.
struct TsmapParams {
  bool reset = false;
  // Object numbers count from 1 and 0 means the word was not given; fobs to fpart index the
  // reciprocal-space list, to indexes the real-space list.
  std::int64_t fobs = 0, p1fc = 0, trfc = 0, fpart = 0, to = 0;
  // Both words are kept at exactly four characters, so FFT carries a trailing blank and
  // comparisons must include it.
  std::string method = "FFT ", precision = "DOUB";
  bool special = false, bailout = true, lessmemory = false, verbose = true;
};

const std::string kRule = std::string(52, '-');

void print_parameters(const TsmapParams& p) {
  const XObjects& o = xobjects();
  auto tf = [](bool v) { return v ? "TRUE" : "FALSE"; };
  wrout(" -----------tsmap-parameters" + kRule);
  wrout(std::string(" RESEt=") + tf(p.reset));
  echoobj(p.fobs, o.SFOBJNAME.vec(), "FOBSfrom=");
  echoobj(p.p1fc, o.SFOBJNAME.vec(), "P1FCalcfrom=");
  echoobj(p.trfc, o.SFOBJNAME.vec(), "TRFCalc=");
  echoobj(p.fpart, o.SFOBJNAME.vec(), "FPARtfrom=");
  echoobj(p.to, o.RHOOBJNAME.vec(), "TO=");
  wrout(p.method == "DIRE" ? " METHod=DIREct" : " METHod=FFT");
  wrout(p.precision == "SING" ? " FPREcision=SINGle" : " FPREcision=DOUBle");
  wrout(std::string(" LESSmemory=") + tf(p.lessmemory));
  wrout(std::string(" SPECialpositions=") + tf(p.special));
  wrout(std::string(" VERBose=") + tf(p.verbose));
  wrout(" ---------------------------" + kRule);
}

// Shared by the three words that need complex data: getiobj stores the object number in pos, then
// chksftype tests that object's type against COMP.
void read_complex(std::int64_t& pos, std::string_view prompt) {
  const XObjects& o = xobjects();
  getiobj(pos, o.NSFOBJ, o.SFOBJNAME.vec(), "", prompt, "reciprocal", "TSMAP");
  chksftype(pos, o.SFOBJNAME.vec(), o.SFOBJTYPE.vec(), "COMP", "TSMAP");
}

// Starts from fresh defaults, so nothing carries over from an earlier statement. The handler
// returns true for a word it consumed and false for one it does not know.
void tsmapp(TsmapParams& p) {
  p = TsmapParams{};
  const XObjects& o = xobjects();
  parse_block("TSMAP>", [&] {
    const std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp("zeb-xray-search-tsmap");
    } else if (k == "RESE") {
      nextlo("RESEt=", p.reset);
    } else if (k == "FOBS") {
      getiobj(p.fobs, o.NSFOBJ, o.SFOBJNAME.vec(), "", "FOBSfrom=", "reciprocal", "TSMAP");
      // A real or a complex object is accepted here, unlike the other reciprocal-space words; a
      // different type goes to chksftype to be tested against COMP.
      if (p.fobs > 0 && o.SFOBJTYPE(p.fobs) != "REAL" && o.SFOBJTYPE(p.fobs) != "COMP")
        chksftype(p.fobs, o.SFOBJNAME.vec(), o.SFOBJTYPE.vec(), "COMP", "TSMAP");
    } else if (k == "P1FC") {
      read_complex(p.p1fc, "P1FCalcfrom=");
    } else if (k == "TRFC") {
      read_complex(p.trfc, "TRFCalc=");
    } else if (k == "FPAR") {
      read_complex(p.fpart, "FPARtfrom=");
    } else if (word_is("TO")) {
      getiobj(p.to, o.NRHOOBJ, o.RHOOBJNAME.vec(), "", "TO=", "real", "TSMAP");
    } else if (k == "METH") {
      std::string w;
      nextst("METHod=", w);
      // Four blanks are appended before the cut, so short words also give four characters: FFT
      // becomes "FFT " and DIRECT becomes "DIRE". An unknown word leaves the method as it was.
      const std::string w4 = (w + "    ").substr(0, 4);
      if (w4 == "DIRE" && w.size() >= 4) p.method = "DIRE";
      else if (w4 == "FFT " && w.size() >= 3) p.method = "FFT ";
      else dsperr("TSMAP", "unknown qualifier");
    } else if (k == "FPRE") {
      std::string w;
      nextst("FPREcision=", w);
      const std::string w4 = (w + "    ").substr(0, 4);
      if (w4 == "SING" || w4 == "DOUB") p.precision = w4;
      else dsperr("TSMAP", "unknown qualifier");
    } else if (k == "SPEC") {
      nextlo("SPECialpositions=", p.special);
    } else if (k == "BAIL") {
      nextlo("BAILout=", p.bailout);
    } else if (k == "LESS") {
      nextlo("LESSmemory=", p.lessmemory);
    } else if (k == "VERB") {
      nextlo("VERBose=", p.verbose);
    } else if (word_is("?")) {
      // Shows the settings as they stand at this word; keywords that follow it are not yet
      // included.
      print_parameters(p);
    } else {
      return false;
    }
    return true;
  });
}

}  // namespace

// Parses the statement, checks objects, selection and flag map, then fills the real part of the
// TO= map. METHod=FFT runs fastts and checks its map with mapind, after which convts may replace
// the special positions; METHod=DIREct runs convts alone. The failed checks made with level 0
// leave the routine before the output map is touched.
void tsmap() {
  TsmapParams p;
  tsmapp(p);
  // Done before the early return below, so a statement holding nothing but RESEt=TRUE still takes
  // effect.
  if (p.reset) tslmrst();
  // With no object named (only "?", HELP or RESEt, for instance) there is nothing to search, and
  // the statement ends without a message.
  if (p.fobs == 0 && p.p1fc == 0 && p.trfc == 0 && p.fpart == 0 && p.to == 0) return;
  const Timer& tm = timer();
  const double t0 = tm.TIMING_LEVEL > 0 ? vcpu() : 0.0;
  XObjects& o = xobjects();
  XCrystI& x = ixcryst();
  XTarg& t = xtarg();
  const bool dire = p.method == "DIRE";
  if (p.fobs == 0) return wrndie(0, "TSMAP", "FOBSfrom not defined.");
  if (!o.SFOBJPTR(p.fobs).allocated()) return wrndie(0, "TSMAP", "FOBSfrom object not set.");
  if (p.p1fc == 0) return wrndie(0, "TSMAP", "P1FCalcfrom not defined.");
  if (!o.SFOBJPTR(p.p1fc).allocated()) return wrndie(0, "TSMAP", "P1FCalcfrom object not set.");
  if (p.trfc == 0) {
    // A plain FFT search needs no TRFCalc object. The direct kernel writes the translated model
    // there at each point it evaluates, so either use of it demands one. SPECialpositions is
    // tested as given, before it may be switched off further down.
    if (dire || p.special) return wrndie(0, "TSMAP", "TRFCalc not defined.");
  } else if (!o.SFOBJPTR(p.trfc).allocated()) {
    // The target object is an output, so one that is declared but still empty is allocated rather
    // than refused.
    xsfal(o.SFOBJPTR(p.trfc), x.REFLCAP, o.SFOBJTYPE(p.trfc));
  }
  const bool fixed_part = p.fpart > 0;
  if (fixed_part && !o.SFOBJPTR(p.fpart).allocated()) return wrndie(0, "TSMAP", "FPARtfrom object not set.");
  if (p.to == 0) return wrndie(0, "TSMAP", "Real space object not specified.");
  // The reflections must already be expanded to P1; the symmetry used in the search comes from the
  // flag map's operators, not from the crystal's own list.
  if (x.NSYMOP != 1) return wrndie(0, "TSMAP", "This module can only be used in P1.");
  if (x.NREFL < 1) return wrndie(0, "TSMAP", "Number of reflections is zero.");
  const std::span<const std::int64_t> flags = std::as_const(t.TESTFLAGS).span();
  const std::size_t nrefl = static_cast<std::size_t>(x.NREFL);
  // The length is tested first because the scan and the later first(nrefl) calls need at least
  // NREFL flags. Any non-zero flag counts as selected, test reflections included.
  if (flags.size() < nrefl ||
      std::none_of(flags.begin(), flags.begin() + static_cast<std::ptrdiff_t>(nrefl), [](std::int64_t f) { return f != 0; }))
    return wrndie(0, "TSMAP", "Number of selected reflections is zero.");
  // The flag map must belong to the present grid, since its entries are linear indices into a map
  // of these dimensions.
  if (!fmap_valid_for(x.NA, x.NB, x.NC))
    return wrndie(0, "TSMAP", "FlagMap undefined or out of date: call FMAP first.");
  // Both methods would give the dependent points their partners' values.
  if (fmap_links_rotations(fmstate())) {
    wrout(std::string(" %TSMAP-ERR: the FlagMap relates points by the rotations of its operators") +
          " (USESymmetry=TRUE); the translation function has only the allowed origin shifts (USE_ss).");
    return wrndie(0, "TSMAP", "FlagMap built with USESymmetry=TRUE: rebuild it with USESymmetry=FALSE.");
  }
  // The kernels address the map as the full NA x NB x NC box, so a different stored point count
  // would send their indices to wrong places.
  if (x.NA * x.NB * x.NC != x.NRHO) {
    wrndie(-5, "TSMAP", "Fatal Coding Error.");
    die();
  }
  // 1 - E/WA has no value for a zero weight.  SPECialpositions without a
  // fixed part is switched off below and runs no direct method.
  if ((dire || (p.special && fixed_part)) && t.XRAYWA == 0.0)
    return wrndie(0, "TSMAP", "XRAYWA is 0: the direct method needs a non-zero weight.");

  RhoParts& map = o.RHOOBJPTR(p.to);
  // The searches write only the real part. A map that already exists therefore gets its imaginary
  // part cleared when HERMFLAG is off, or values from earlier use would remain beside the new
  // result.
  if (!map.re.allocated()) xmapal(map, lxcryst().HERMFLAG, x.NRHO, x.NRHOIM);
  else if (!lxcryst().HERMFLAG) std::fill(map.im.span().begin(), map.im.span().end(), 0.0f);

  const FlagMapState& fm = fmstate();
  const bool herm = lxcryst().HERMFLAG;
  if (!dire) {
    HeapArray<double> moduli;
    // A view either of the object's own storage or of the scratch list moduli, which must
    // therefore stay allocated until fastts has returned.
    std::span<const double> fo;
    if (o.SFOBJTYPE(p.fobs) == "COMP") {
      moduli = HeapArray<double>(x.NREFL);
      comp2real(o.SFOBJPTR(p.fobs).comp().first(nrefl), moduli.span());
      fo = std::as_const(moduli).span();
    } else if (o.SFOBJTYPE(p.fobs) == "REAL") {
      fo = o.SFOBJPTR(p.fobs).real().first(nrefl);
    } else {
      wrndie(-5, "TSMAP", "Fatal Coding Error.");
      die();
    }
    if (tm.MESSAGE_LEVEL >= 10) wrout(" TSMAP: Running FFT Translation Search");
    FastTsInput in;
    in.h = std::as_const(x.HKLPTR[0]).span().first(nrefl);
    in.k = std::as_const(x.HKLPTR[1]).span().first(nrefl);
    in.l = std::as_const(x.HKLPTR[2]).span().first(nrefl);
    in.flags = flags.first(nrefl);
    in.hermitian = herm;
    in.fo = fo;
    in.p1 = o.SFOBJPTR(p.p1fc).comp().first(nrefl);
    // Without a fixed part this span stays empty and the flag on the next line tells fastts so.
    if (fixed_part) in.p = o.SFOBJPTR(p.fpart).comp().first(nrefl);
    in.fixed = fixed_part;
    in.ops = fm.FMSYMOP;
    in.cap = FMMAXSYM;
    in.nsym = fm.FMNSYM;
    in.den = SYMDENOM;
    in.a = {x.NA, x.NB, x.NC};
    in.map = map.re.span();
    const IoXfft& fs = ioxfft();
    in.common = fs.SEARCH_WORD;
    in.xfactor = fs.FFTBASE;
    in.prime = fs.PRIME;
    in.avoid = fs.AVOID;
    in.precision = p.precision;
    in.lessmemory = p.lessmemory;
    in.verbose = p.verbose;
    in.message_level = tm.MESSAGE_LEVEL;
    in.timing_level = tm.TIMING_LEVEL;
    // When fastts returns false the statement ends here: no flag-map check, no direct pass and no
    // statistics.
    if (!fastts(in)) return;
    // Frees the scratch list before the direct pass; fo must not be read after this.
    moduli = HeapArray<double>();
    // A map of zeros (no weight, or no positive variance anywhere) obeys
    // every flag map; the consistency check would call it poor.
    const std::span<const float> t_map = std::as_const(map.re).span();
    const bool zero = std::all_of(t_map.begin(), t_map.end(), [](float v) { return v == 0.0f; });
    if (zero)
      wrout(std::string(" TSMAP-WRN: the translation function is 0 at every grid point") +
            " (no weight or no variance): FlagMap check skipped.");
    // The third argument asks for the consistency check and is false for a map of zeros. BAILout
    // is used in this call alone.
    mapind(map.re.span(), fm.FlagMap.span(), !zero, true, p.bailout, tm.MESSAGE_LEVEL, "TSMAP");
  }
  // Applies to both methods. A direct search then runs with a site count of 1 at each point it
  // evaluates, while an FFT search skips the direct pass altogether.
  if (!fixed_part && p.special) {
    p.special = false;
    if (tm.MESSAGE_LEVEL >= 10)
      wrout(std::string(" TSMAP: FPARtfrom=<undefined> ==>") + " SPECialpositions=TRUE ignored.");
  }
  // Has to follow the FFT block: in that mode convts overwrites selected points of the finished
  // map, and a later fastts would undo them.
  if (dire || p.special) {
    if (p.verbose || tm.MESSAGE_LEVEL >= 10) {
      if (!dire) wrout(std::string(" TSMAP: Running Direct Translation Search") + " for special positions");
      else
        wrout(" TSMAP: Running Direct Translation Search for " + ff::I(fm.FMNINDEP, 9) + " independent grid point(s)");
    }
    ConvtsInput in;
    in.h = std::as_const(x.HKLPTR[0]).span().first(nrefl);
    in.k = std::as_const(x.HKLPTR[1]).span().first(nrefl);
    in.l = std::as_const(x.HKLPTR[2]).span().first(nrefl);
    in.flags = flags.first(nrefl);
    in.hermitian = lxcryst().HERMFLAG;
    in.p1 = o.SFOBJPTR(p.p1fc).comp().first(nrefl);
    in.trf = o.SFOBJPTR(p.trfc).comp().first(nrefl);
    in.ops = fm.FMSYMOP;
    in.cap = FMMAXSYM;
    in.nsym = fm.FMNSYM;
    in.den = SYMDENOM;
    in.na = x.NA;
    in.nb = x.NB;
    in.nc = x.NC;
    in.map = map.re.span();
    in.flagmap = fm.FlagMap.span();
    in.nind = fm.FMNINDEP;
    in.special = p.special;
    // Tells convts that the general positions already hold FFT values, so it evaluates only points
    // with a site count above 1.
    in.fft = !dire;
    in.verbose = p.verbose;
    in.lessmemory = p.lessmemory;
    in.message_level = tm.MESSAGE_LEVEL;
    in.timing_level = tm.TIMING_LEVEL;
    in.wa = t.XRAYWA;
    // Called once for each evaluated point, after the translated model is in place. It also stores
    // the value in XRAYE0, which therefore ends up holding the target of the last point evaluated,
    // not that of the best one.
    in.target = [&t] {
      t.XRAYE0 = xtargets(false, false, 1, {}, t.NASSOC, t.XRAYWA);
      return t.XRAYE0;
    };
    convts(in);
  }
  if (tm.MESSAGE_LEVEL >= 5) mapstat(std::as_const(map.re).span(), "TSMAP: t", true);
  if (tm.TIMING_LEVEL > 0) wrout(" TSMAP: CPU-time: " + ff::F(vcpu() - t0, 10, 4) + " seconds total");
}

namespace {
// Constructed during static initialization, which enters TSMA among the Search words; no other
// code in this file calls tsmap.
const XrayWordRegistrar tsmap_word(XrayWords::Search, "TSMA", tsmap);
}  // namespace

}  // namespace zeb
