// NOE distance restraints: the restraint store, the NOE statement, ASSIgn, cross-validation and the NOE energy term.
#pragma once

// Usual usage (scripts):
//   NOE CLASsification LONG  ASSIgn (...) (...) 4.0 2.2 1.0  ...
//       POTEntial * SQUAre  SQCOnstant * 50  AVERaging LONG R-6
//       PARTition 10  CV 3  END
//   FLAGs INCLude NOE END, then ENERgy, MINImize, DYNAmics ... call enoe.
// Other modules read the store through noe_store() (distance geometry,
// the ambiguous-assignment module) and evaluate single restraints with
// enoe(en, "ANAL", r), which leaves the restraint's values in pickc().
// The store keeps its twenty per-restraint arrays on the word heap; the
// three pointer arrays are used from entry 0, the others from entry 1, and
// every array is indexed by its entry number.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "energy/ebond.hpp"
#include "services/heap_array.hpp"
#include "store/pickc.hpp"

namespace zeb {

constexpr std::int64_t NOECMX = 20;        // class slots
constexpr std::int64_t NOE_CLASS_MAX = 19; // classes ever in use
constexpr std::int64_t MAXMOD = 120;       // DIMEr segid pairs
constexpr std::int64_t NOE_NCOU_MAX = 20;  // members of a multidimensional group
constexpr std::int64_t NOE_FIRST_NRES = 200;

// Averaging codes (AVER) and potential codes (POTE).
namespace noe_code {
constexpr std::int64_t R6 = 1, CENT = 2, SUM = 3, R3 = 4;
constexpr std::int64_t BIHA = 1, SQUA = 2, SOFT = 3, SYMM = 4, HIGH = 6, DPO3 = 7;
}  // namespace noe_code

template <class T>
using NoeClassArray = std::array<T, NOECMX + 1>;  // [class], class 1..20; [0] unused

// The words of the ambiguous-assignment module that live in the store.
struct KaloWords {
  HeapArray<std::int64_t> KALO_EQUIV, KALO_CALGROUP;  // per atom; free with their own length
  HeapArray<double> KALO_PAIRVALUE;                   // KALO_NPAIRS entries
  HeapArray<std::int64_t> KALO_PAIRFLAG;
  std::int64_t KALO_NPAIRS = 0, KALO_MAXPAIRS = 0, KALO_NACCUM = 0;
  std::int64_t KALO_POSSMIN = 1, KALO_POSSMAX = 1, KALO_RANGEMIN = 0, KALO_RANGEMAX = 0;
  double KALO_LEVEL = 1.0, KALO_CUTOFF = 1.0e10;
  std::string KALO_ANALMODE = "ALL", KALO_ACCMODE = "AVER", KALO_LISTMODE = "OR-R";
  double KALO_VIOLTHRESH = 0.0, KALO_VIOLRATIO = 0.0;
  std::int64_t KALO_NPASSES = 0;
  std::int64_t KALO_NCALGROUP = 0;
  double KALO_CALEXPO = 6.0, KALO_CALCUT = 6.0;
  // 20 x 20, (calibration group, calibration group), first index fastest.
  std::array<double, 400> KALO_REFVOL{}, KALO_REFDIST{}, KALO_VOLACC{}, KALO_DISTACC{}, KALO_CALFACTOR{};
};

// Records `inoe`, `noe`, `cnoe` and `lnoe` with the per-restraint arrays.
// Four-character words hold their used characters ("OFF", "ON", "STAT").
struct NoeStore {
  std::int64_t NOE_SCRATCH = 0;  // every caller of the energy provides 3 blocks of NOE_SCRATCH^2
  std::int64_t NRES = 0;         // capacity of every per-restraint array; 0: nothing allocated
  std::int64_t NOE_COUNT = 0;
  std::int64_t NOE_PAIR_COUNT = 0;
  HeapArray<std::int64_t> NOE_PAIRPTR, NOE_IPTR, NOE_ILIST, NOE_JPTR, NOE_JLIST;
  HeapArray<double> NOE_DISTANCE, NOE_LOWER_ERROR, NOE_HIGHER_ERROR, NOE_WEIGHT, NOE_TAVG, NOE_RAVG;
  HeapArray<std::int64_t> NOE_RAVN, NOE_CLASS, NOE_TEST, NOE_VCOUNT, NOE_PEAK;
  HeapArray<double> NOE_PPM1, NOE_PPM2, NOE_VOLUME, NOE_DENREF;

  std::int64_t NOE_CLASS_COUNT = 1;
  NoeClassArray<std::int64_t> AVER{}, POTE{}, SQEX{}, SOEX{}, MSOE{}, TAU{}, TAVE_EXPO{}, MONO{}, RAVE_EXPO{},
      NCOU{};
  std::int64_t NOE_CV_SET = 0;  // test-set partition; 0: none
  std::int64_t NOE_PEAK_COUNTER = 0;
  std::int64_t NOE_DIMER_COUNT = 0;

  NoeClassArray<double> SQCO{}, SQOF{}, SQMO{}, SCAL{}, RSWI{}, ASYM{}, MRSW{}, MASY{}, BHIG{}, AVEX{}, OREX{};
  double CEIL = 30.0;
  double TEMP = 300.0;

  NoeClassArray<std::string> NOE_CLASS_NAMES, NOE_TAVE_SWITCH, NOE_TAVE_FORCE, NOE_RAVE_SWITCH;
  std::string NOE_ENSEMBLE_SWITCH = "OFF";
  std::string NOE_ENSEMBLE_MODE;  // "DIME" or empty
  std::array<std::string, MAXMOD + 1> NOE_DIMER_SEGID1, NOE_DIMER_SEGID2;  // [pair], 1-based
  std::string NOE_ANALYSE_MODE = "CURR";

  bool NOE_OCCUPANCY = false;

  KaloWords kalo;

  // Selection pairs of restraint r, atoms of pair p (inclusive ranges of entries).
  std::int64_t first_pair(std::int64_t r) const { return NOE_PAIRPTR[r - 1] + 1; }
  std::int64_t last_pair(std::int64_t r) const { return NOE_PAIRPTR[r]; }
  std::span<const std::int64_t> iset(std::int64_t p) const {
    return {NOE_ILIST.data() + NOE_IPTR[p - 1] + 1, static_cast<std::size_t>(NOE_IPTR[p] - NOE_IPTR[p - 1])};
  }
  std::span<const std::int64_t> jset(std::int64_t p) const {
    return {NOE_JLIST.data() + NOE_JPTR[p - 1] + 1, static_cast<std::size_t>(NOE_JPTR[p] - NOE_JPTR[p - 1])};
  }
  // Restraint r is in the test set.
  [[nodiscard]] bool in_test_set(std::int64_t r) const { return NOE_TEST[r] == NOE_CV_SET; }
};
NoeStore& noe_store();

// Start-up defaults (TEMP, CEIL and the KALO calibration data included).
void noeini();
// Frees every per-restraint and KALO array, empties the store and for n >= 1
// allocates the arrays for n entries; classes and settings stay.
void noehp(std::int64_t n);
// RESEt: no restraints, one class "NIL" with its defaults.
void noeres();
// Settings of a new class (CLASsification), into class c.
void noe_class_defaults(std::int64_t c);
// The counts of "?": restraints and classes, CEILing and the allocation in
// the widths given, the test set when one is chosen.
void noe_counts(int ceiling_width, int allocation_width);

// ---- Seam of the analysis statements ----

struct NoeMultidCall;

// Filled by the analysis module.  While a hook is empty its keyword reports
// "<word> is not available" and reads nothing more; a HIGH or 3DPO class adds
// nothing to the energy (with one warning per run).
struct NoeAnalysisHooks {
  // HIGH and 3DPO: restraint O of one evaluation call, the energy sum.
  std::function<void(NoeMultidCall& call, std::int64_t restraint, double& en)> multid;
  std::function<void(std::int64_t class1, std::int64_t class2, double switch_value)> reclassify;  // DIST
  std::function<void(std::int64_t cls)> count_violations;                    // COUNtviolations
  std::function<void(double threshold, int set)> noepri;                     // PRINt; set 0 working, 1 test
  std::function<void(int set)> noeout;                                       // OUTD
  std::function<void(std::string_view mode, double gamma, double kappa, int set)> noeden;  // DEN
  std::function<void(std::span<std::int64_t> iflags, std::span<std::int64_t> jflags)> noeprd;  // PREDict
};
NoeAnalysisHooks& noe_analysis_hooks();

// ---- Statement ----

// The NOE statement (two flag arrays of NATOM from the heap around noese2).
void noeset();
void noese2(std::span<std::int64_t> iflags, std::span<std::int64_t> jflags);
// One ASSIgn, its words read from the input.
void noeass(std::span<std::int64_t> iflags, std::span<std::int64_t> jflags);
// PARTition n of the restraints into working and test sets.
void noecvs(std::int64_t n);

// ---- Energy ----

// What the energy reads of the atoms; arrays indexed from 0 (atom a at a-1).
struct NoeAtoms {
  Positions r;
  std::span<const double> q;             // occupancies (ensemble weights)
  std::span<const std::string> segid;    // segment identifiers (ensemble test)
};

// Three scratch blocks of NOE_SCRATCH^2 entries each.
struct NoeScratch {
  std::span<double> x, y, z;
};

// What one evaluation call hands the multidimensional potentials.
struct NoeMultidCall {
  NoeStore& s;
  const NoeAtoms& atoms;
  const Gradient& g;
  std::int64_t counter = 0;  // the grouping counter, shared by HIGH and 3DPO
  unsigned said = 0;         // messages printed once per call (the potentials' own bits)
};

// The evaluation: mode "ANAL" evaluates restraint `restraint` alone (test
// set included, averages left alone) and fills fields 1-5 of `pk`; any other
// mode evaluates the working set and advances the running and time averages.
// Returns the energy; adds the gradient in both modes.
double enoe2(NoeStore& s, std::string_view mode, std::int64_t restraint, const NoeAtoms& atoms, const Gradient& g,
             const NoeScratch& w, Pickc& pk);
// The energy term on the main coordinates and DX, DY, DZ: takes the scratch
// blocks from the heap, sets en (not accumulated) and gives them back.
void enoe(double& en, std::string_view mode, std::int64_t restraint);
// enoe(en, "ANAL", r) for r = first..last with one set of scratch blocks;
// f(r) runs after each, with pickc() holding restraint r's values.
void enoe_each(std::int64_t first, std::int64_t last, const std::function<void(std::int64_t)>& f);
// Ensemble weight of the atom pair (a, b), atoms 1-based; below 0: left out.
double ensble(const NoeStore& s, const NoeAtoms& atoms, std::int64_t a, std::int64_t b);
// Reset of the averages of class c in target (NOE_TAVG or NOE_RAVG):
// "CURR" to the current distance, "CONS" to the target distance.
void resetn(std::int64_t c, std::span<double> target, std::string_view mode);

}  // namespace zeb
