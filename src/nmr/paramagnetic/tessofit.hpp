// Tensor fits of the shift and coupling classes: the Hermitian eigenvalue adapter, the fits' generator, the simplex engine, FRUN with its Monte Carlo errors and FMED over the saved fits.
#pragma once

// Usual usage (scripts):
//   XPCS  FON  SON  ERRON 100 10  FRUN 1  FMED 50 1  END    (XRDC likewise)
// FRUN gathers the class's data (nucleus and metal, or detected and coupled
// nucleus), fits the five tensor components C1..C5 of
//   calc = 1.5 u^T T u / r^3,  T = [[C1+C2, 2C3, 2C4], [2C3, C1-C2, 2C5], [2C4, 2C5, -2C1]]
// (u = d / r, d = nucleus - centre) by a simplex search over the cost
// sum w (|calc - obs| - tol)^2 of the data beyond their tolerance, diagonalises
// T and reports A1 and A2.  The log "TESSOFIT.LOG" and the result file are
// written by every fit; FON writes A1, A2 into the class, SON saves the fit
// for FMED, which averages the lowest-energy part of the saved fits.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "nmr/paramagnetic/xdipo_tensor.hpp"

namespace zeb {

constexpr std::int64_t TESSO_MAXDATA = 1000;        // data of one fit
constexpr std::int64_t TESSO_MAXCYCLES = 10000;     // Monte Carlo cycles
constexpr std::int64_t TESSO_STORE_CLASSES = 20;    // classes the saved-fit stores hold
constexpr std::int64_t TESSO_STORE_FITS = 2000;     // saved fits per class

// Eigenvalues, ascending, of the Hermitian n x n matrix ar + i ai (column-major,
// leading dimension n) into wr (n values).  Solved as the real symmetric
// [[ar, -ai], [ai, ar]] of order 2n, whose eigenvalues come in equal pairs.  A
// failure of the solver or a non-finite element is wrndie(-5, "F02AXF", ...).
void f02axf(std::int64_t n, std::span<const double> ar, std::span<const double> ai, std::span<double> wr);

// The fits' uniform deviates: 24-bit values in [0, 1) of one generator with a
// fixed start, never seeded by a script (SET SEED does not reach it).
float fit_uniform();
// Back to the fixed start (tests only).
void fit_uniform_restart();

// A number as an item of a free-format record: a blank, then the number.
std::string free_item(double v);
std::string free_item(std::int64_t v);
inline std::string free_item(int v) { return free_item(static_cast<std::int64_t>(v)); }

// A file of a fit, opened through assfil (earlier versions kept), its lines
// kept until close() writes them.  open() false: wrndie(-5, routine, ...)
// has named the file (the run goes on only when the abort level allows).
// Within one command (begin_fit_files()) a file written again replaces the
// one the command wrote before (a Monte Carlo refits up to 10000 times); and
// when the file layer holds 99 versions already, the file itself is written
// over with a warning, as the layer would refuse a hundredth.
void begin_fit_files();
struct FitFile {
  std::string name;
  std::vector<std::string> lines;
  std::int64_t unit = 0;
  [[nodiscard]] bool open(std::string_view routine, const std::string& file);
  void line(std::string l) { lines.push_back(std::move(l)); }
  void close(std::string_view routine);
};

// The table of observed and calculated values (names from fit_names(), the
// squared excess of each violating datum) and its two summary values, also on
// standard output; then f is closed.
void fit_result_table(FitFile& f, std::string_view routine, std::span<const double> obs,
                      std::span<const double> calc, std::span<const double> tol, std::span<const double> weight);

// The names of each fitted nucleus (residue name, atom name, residue id),
// filled by the fit drivers, printed by the fits.
struct FitNames {
  std::vector<std::string> protres, protname, protresid;
  void clear() { protres.clear(), protname.clear(), protresid.clear(); }
  void add(std::int64_t atom);
};
FitNames& fit_names();

// `frun`: -A2 and A1 of the last tensor fit ([0] and [1]).
std::array<double, 2>& frun();

// The gathered data of one fit: nucleus and centre of each datum, observed value, error.
struct TensorFitData {
  std::vector<double> x, y, z, xm, ym, zm, obs, err;
  std::int64_t size() const { return static_cast<std::int64_t>(obs.size()); }
};

// How one engine run ended.
enum class FitOutcome {
  Accepted,   // the search's best was kept; frun holds its A1, A2
  Rejected,   // the search's best cost exceeded 1e9; the previous kept components were reported
  NoFile,     // the log or the result file could not be opened; no search ran
};

// tessofitexe: one complete fit of d (mode 1 shifts with one metal, 0
// couplings with a partner per datum) with its log, result file and report;
// weights from wprot when errore is not 0, else 1.  A nucleus at its centre is
// left out with a warning naming it.
FitOutcome tessofitexe(const TensorFitData& d, std::int64_t mdipo, const std::string& file,
                       std::span<const double> wprot, std::int64_t errore, bool tolerance);

// diag: A1 and A2 of the components C1..C5 (the 2/3 rule picks the axis);
// prints "Eigenvalues:".
std::array<double, 2> tensor_diag(const std::array<double, 5>& c);

// The best components the engine kept (they outlive a fit).
std::array<double, 5> tensor_kept_components();

// One saved fit, and the store of a statement (classes 1..20).
struct SavedFit {
  double energy = 0.0, a2 = 0.0, a1 = 0.0, term_energy = 0.0;
};
struct SavedFits {
  std::array<std::vector<SavedFit>, TESSO_STORE_CLASSES + 1> fits;  // [class], [0] unused
  void reset() {
    for (auto& f : fits) f.clear();
  }
};
SavedFits& pcs_saved_fits();
SavedFits& rdc_saved_fits();

// What the shift and coupling drivers differ in.
struct TensorFitKind {
  std::int64_t mdipo;
  TensorStore& (*store)();
  SavedFits& (*saved)();
  std::string_view title, count_line, err_line, switch_line;
  bool pcs_save_lines;  // "Value of A1 =" ... (shifts) or the coupling's shorter block
  std::string_view term_energy_line, contsave_line;
  std::string_view number_label, energy_label;  // of the FMED listing
  std::string_view sym_a1, sym_a2;
};
const TensorFitKind& pcs_fit_kind();
const TensorFitKind& rdc_fit_kind();

// FRUN of class c with the result file's name.
void tensor_fit_run(const TensorFitKind& k, std::int64_t c, const std::string& file);
// The Monte Carlo estimate on d: false when a refit was not accepted.
[[nodiscard]] bool tessoerrore(const TensorFitData& d, std::int64_t mdipo, bool tolerance, std::int64_t cycles, double fraction);
// FMED of class c at percentage p (not divided by 100 here: p / 100 of the fits).
void tensor_fit_median(const TensorFitKind& k, std::int64_t c, double p);

// The shift drivers (FRUN and FMED of XPCS).
void tessofit(std::int64_t c, const std::string& file);
void tessomedia(std::int64_t c, double p);

}  // namespace zeb
