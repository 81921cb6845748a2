// Tensor fits of the shift and coupling classes: the Hermitian eigenvalue adapter, the fits' generator, the simplex engine, FRUN with its Monte Carlo errors and FMED over the saved fits.
#include "nmr/paramagnetic/tessofit.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "energy/energy.hpp"
#include "interpreter/define.hpp"
#include "interpreter/util.hpp"
#include "nmr/paramagnetic/xdipo_pcs.hpp"
#include "services/fformat.hpp"
#include "services/machine_f.hpp"
#include "services/matrix.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"

namespace zeb {

// ---- Eigenvalues of a Hermitian matrix ----

void f02axf(std::int64_t n, std::span<const double> ar, std::span<const double> ai, std::span<double> wr) {
  // The Hermitian matrix A + iB is diagonalised as the real symmetric matrix [[A, -B], [B, A]] of
  // order 2n. That matrix has the same eigenvalues, each of them twice.
  const std::int64_t m = 2 * n;
  std::vector<double> a(static_cast<std::size_t>(m * m)), vect(static_cast<std::size_t>(m * m)),
      root(static_cast<std::size_t>(m));
  auto at = [&](std::int64_t i, std::int64_t j) -> double& { return a[static_cast<std::size_t>(i + m * j)]; };
  for (std::int64_t j = 0; j < n; ++j)
    for (std::int64_t i = 0; i < n; ++i) {
      const double re = ar[static_cast<std::size_t>(i + n * j)], im = ai[static_cast<std::size_t>(i + n * j)];
      // Non-finite input is caught before the iteration starts. The caller then gets n NaNs in wr,
      // so a result must be tested for NaN before it is used.
      if (!std::isfinite(re) || !std::isfinite(im)) {
        wrndie(-5, "F02AXF", "the matrix holds an element that is not a finite number");
        std::fill(wr.begin(), wr.begin() + n, std::nan(""));
        return;
      }
      at(i, j) = re;
      at(i + n, j + n) = re;
      at(i + n, j) = im;
      // The minus sign makes the doubled matrix symmetric, because B is antisymmetric in a
      // Hermitian matrix.
      at(i, j + n) = -im;
    }
  const std::int64_t ierr = diagsq_checked(m, m, a, vect, root);
  if (ierr != 0) {
    wrndie(-5, "F02AXF", "the eigenvalue iteration failed (IERR = " + std::to_string(ierr) + ")");
    std::fill(wr.begin(), wr.begin() + n, std::nan(""));
    return;
  }
  // Equal roots stand next to each other, so every second one gives each eigenvalue once. For n =
  // 3 these are root[0], root[2] and root[4].
  for (std::int64_t k = 0; k < n; ++k) wr[static_cast<std::size_t>(k)] = root[static_cast<std::size_t>(2 * k)];
}

// ---- Shared pieces of the fits ----

namespace {
// One generator with a fixed seed serves the start points, the simplex restarts and the Monte
// Carlo selection. The result of a fit therefore depends on how many numbers were drawn before it.
std::mt19937& fit_generator() {
  static std::mt19937 g(19937u);
  return g;
}
}  // namespace

// The top 24 bits of the draw fit a float exactly, so the result lies in [0, 1) and is at most
// 16777215/16777216. Converting all 32 bits could round up to 1.0.
float fit_uniform() { return static_cast<float>(fit_generator()() >> 8) * (1.0f / 16777216.0f); }
// Reseeding makes the following fits repeat the sequence of a fresh program start.
void fit_uniform_restart() { fit_generator().seed(19937u); }

std::string free_item(double v) { return " " + ff::free_real(v); }
std::string free_item(std::int64_t v) { return " " + std::to_string(v); }

namespace {
// Tells a file rewritten within one command from a file that an earlier command left behind. The
// number goes up by one per command and is compared with the entry under the file's name.
struct FitFileSession {
  std::int64_t number = 0;
  std::map<std::string, std::int64_t> written;  // file name -> the command that wrote it last
};
FitFileSession& fit_file_session() {
  static FitFileSession s;
  return s;
}
}  // namespace

// Must run once at the start of each command that writes fit files. Without it, FitFile::open
// would take the previous command's output for its own and delete it.
void begin_fit_files() { ++fit_file_session().number; }

// Opens a file for a fit, but keeps its lines in memory until close. A name already written by the
// current command is removed first, so the repeated fits of a Monte Carlo run replace one
// another's output. A file from an earlier command is left for assfil, except when a "_99" version
// exists.
bool FitFile::open(std::string_view routine, const std::string& file) {
  name = file.substr(0, file.find_last_not_of(' ') + 1);
  lines.clear();
  bool error = false;
  unit = 0;
  FitFileSession& session = fit_file_session();
  std::error_code ec;
  const auto mine = session.written.find(name);
  if (mine != session.written.end() && mine->second == session.number) {
    std::filesystem::remove(name, ec);
  } else if (std::filesystem::exists(name + "_99", ec) && std::filesystem::is_regular_file(name, ec)) {
    wrout(" %" + std::string(routine) + "-warning: 99 versions of " + name + " are kept already; " + name +
          " is written over");
    std::filesystem::remove(name, ec);
  }
  // The name is recorded before the open is tried, so it counts as written by this command even if
  // assfil then fails.
  session.written[name] = session.number;
  assfil(name, unit, "WRITE", "FORMATTED", error);
  if (error) {
    unit = 0;
    wrndie(-5, routine, "cannot open the file " + name);
    return false;
  }
  return true;
}

// The buffered lines reach the disk only here. After the first failed write the rest are skipped
// and the unit is closed with DELETE, so no partial file is kept. With unit 0, after a failed open
// or an earlier close, the call does nothing.
void FitFile::close(std::string_view routine) {
  if (unit == 0) return;
  bool ok = true;
  for (const std::string& l : lines)
    if (ok && !wrline(unit, l)) ok = false;
  if (!ok) wrout(" %" + std::string(routine) + "-ERR: error while writing " + name);
  bool cerr = false;
  vclose(unit, ok ? "KEEP" : "DELETE", cerr);
  unit = 0;
  lines.clear();
}

// Must be called once per nucleus, in the order in which the positions are stored, because
// name_columns finds the names by datum index alone. Padding to four characters keeps the output
// columns aligned.
void FitNames::add(std::int64_t atom) {
  const Mtf& m = mtf();
  protres.push_back(pad_name(m.RESNAME(atom), 4));
  protname.push_back(pad_name(m.NAME(atom), 4));
  protresid.push_back(pad_name(m.RESID(atom), 4));
}

FitNames& fit_names() {
  static FitNames n;
  return n;
}

// Result pair of the latest fit, in reversed order: element 1 holds A1 and element 0 holds A2.
// Every call of tessofitexe that gets as far as the search overwrites it.
std::array<double, 2>& frun() {
  static std::array<double, 2> f{};
  return f;
}

namespace {
// Residue id, residue name and atom name of datum i, each after a blank.
std::string name_columns(std::size_t i) {
  // The result is 15 characters long, with the three names at offsets 1, 6 and 11. The log output
  // in tessofitexe cuts them out at these offsets, so the widths must change together. An index
  // beyond the stored names gives blanks.
  const FitNames& f = fit_names();
  auto at = [&](const std::vector<std::string>& v) { return i < v.size() ? pad_name(v[i], 4) : std::string(4, ' '); };
  return " " + at(f.protresid) + " " + at(f.protres) + " " + at(f.protname);
}
}  // namespace

// ---- The engine ----

namespace {

constexpr double kF = 0.800000011920929;   // 0.8 in single precision
constexpr double kG = 1.2000000476837158;  // 1.2 in single precision
constexpr double kTwoThirds = 0.6666666865348816;
constexpr double kScale = 37.699198722839355;  // 6 x 6.2832 in single precision
// A simplex in 10 dimensions needs 11 vertices. The cost reads only the first five components,
// which are C1 to C5.
constexpr int kComp = 10, kVert = 11;

using Point = std::array<double, kComp>;

// The work record: the data of the running fit as the cost reads them.
struct Work {
  std::int64_t n = 0;
  // Basis values 1.5 b_k / r^3 of each datum (calc = sum C_k basis_k); defined
  // is false for a nucleus at its centre.
  std::array<std::vector<double>, 5> basis;
  // One flag per datum; where it is 0 the basis values stay 0 and the datum adds nothing to the
  // cost.
  std::vector<char> defined;
  std::vector<double> tol, weight, calc, obs;
  std::int64_t violations = 0;
  Point best{};
  // The kept values are reset at the start of each search. The large number stands for "no
  // solution yet" and is also the highest cost that a search may end with and still be accepted.
  double kept_cost = 1e9;
  std::int64_t kept_violations = 1000000;
  std::array<double, 5> kept{};  // outlive the fit
  double a1 = 0.0, a2 = 0.0;
  FitFile result;
  std::array<Point, kVert> simp{};  // outlives the fit (components 6..10 stay 0)
};

Work& work() {
  static Work w;
  return w;
}

// Weighted cost with a dead band: a deviation within the tolerance costs nothing, and beyond it
// only the excess is squared. With obs 10, calc 12.5, tol 0.5 and weight 1 the excess is 2 and the
// cost 4. Each call also overwrites w.calc and w.violations, which then describe the point
// evaluated last.
double cash(const Point& p) {
  Work& w = work();
  w.violations = 0;
  double cost = 0.0;
  const double c1 = p[0], c2 = p[1], c3 = p[2], c4 = p[3], c5 = p[4];
  const double *b1 = w.basis[0].data(), *b2 = w.basis[1].data(), *b3 = w.basis[2].data(), *b4 = w.basis[3].data(),
               *b5 = w.basis[4].data();
  for (std::int64_t i = 0; i < w.n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    if (!w.defined[k]) {
      // NaN makes the later comparison in fit_result_table false, so this datum gets a row without
      // an error and does not enter the summary values.
      w.calc[k] = std::nan("");
      continue;
    }
    const double calc = c1 * b1[k] + c2 * b2[k] + c3 * b3[k] + c4 * b4[k] + c5 * b5[k];
    w.calc[k] = calc;
    const double dev = std::abs(calc - w.obs[k]) - w.tol[k];
    if (dev > 0.0) {
      // A datum with weight 0 is still counted here, although it adds nothing to the cost.
      ++w.violations;
      cost += w.weight[k] * dev * dev;
    }
  }
  return cost;
}

// Downhill simplex search that changes simp and val in place. Each round sorts the vertices, then
// tries reflection, expansion and contraction of the worst one, and shrinks the simplex if none of
// them helps. The counter n limits the work and roughly follows the number of cost evaluations.
void simpcalc(std::array<Point, kVert>& simp, std::array<double, kVert>& val) {
  Work& w = work();
  std::int64_t n = 0, restarts = 0;
  auto assign = [](Point& a, const Point& b) { a = b; };
  while (true) {
    // Sorting puts the best vertex at index 0, the second worst at 9 and the worst at 10. All
    // comparisons below rely on these positions, so every path that changes val must come back
    // through here.
    for (bool swapped = true; swapped;) {
      swapped = false;
      for (int v = 0; v + 1 < kVert; ++v)
        if (val[v] > val[v + 1]) {
          std::swap(val[v], val[v + 1]);
          std::swap(simp[v], simp[v + 1]);
          swapped = true;
        }
    }
    double mean = 0.0;
    for (double c : val) mean += c;
    mean /= kVert;
    double spread = 0.0;
    for (double c : val) spread += (c - mean) * (c - mean);
    spread = std::sqrt(spread / kVert);
    // The search ends when the costs of the vertices differ by almost nothing, or when the counter
    // has passed its limit. The test follows the sort, so simp[0] is the best vertex on exit.
    if (n > 39999 || spread < 1e-9) break;
    ++n;
    Point pbar{}, pr{};
    // The centroid leaves out the worst vertex, which is then mirrored through it. In one
    // dimension, with the worst at 0 and the centroid at 1, the reflected point is 2.
    for (int c = 0; c < kComp; ++c) {
      double s = 0.0;
      for (int v = 0; v < kVert - 1; ++v) s += simp[v][c];
      pbar[c] = s / (kVert - 1);
      pr[c] = 2.0 * pbar[c] - simp[kVert - 1][c];
    }
    const double cr = cash(pr);
    if (cr < val[kVert - 2]) {
      Point pk = pr;
      double ck = cr;
      if (cr < val[0]) {
        Point pe{};
        // Expansion goes one step further in the same direction, in the example above to 3. It
        // replaces the reflected point only if it also beats the best vertex.
        for (int c = 0; c < kComp; ++c) pe[c] = 2.0 * pr[c] - pbar[c];
        const double ce = cash(pe);
        ++n;
        if (ce < val[0]) pk = pe, ck = ce;
      }
      assign(simp[kVert - 1], pk);
      val[kVert - 1] = ck;
      continue;
    }
    // Contraction starts from the better of the reflected and the worst point. With the worst at 0
    // and the centroid at 1 it gives 1.5 on the reflected side or 0.5 on the side of the worst.
    const Point pt = cr < val[kVert - 1] ? pr : simp[kVert - 1];
    Point pc{};
    for (int c = 0; c < kComp; ++c) pc[c] = 0.5 * pt[c] + 0.5 * pbar[c];
    const double cc = cash(pc);
    ++n;
    if (cc < val[kVert - 2]) {
      assign(simp[kVert - 1], pc);
      val[kVert - 1] = cc;
      continue;
    }
    // Shrink step: vertices 1 to 9 move halfway towards the best one. The old vertex 1 is saved
    // because the distance it moves shows whether the simplex has collapsed. The worst vertex is
    // moved separately, after that test.
    const Point oldp = simp[1];
    for (int v = 1; v < kVert - 1; ++v) {
      for (int c = 0; c < kComp; ++c) simp[v][c] = 0.5 * (simp[0][c] + simp[v][c]);
      val[v] = cash(simp[v]);
    }
    n += 9;
    double d = 0.0;
    for (int c = 0; c < kComp; ++c) d += std::abs(oldp[c] - simp[1][c]);
    // A collapsed simplex can make no more progress, so each component is multiplied by a random
    // factor in [1, 2), at most ten times per search. A component that is 0 stays 0, which keeps
    // components 6 to 10 out of the search.
    if (d < 1e-8 && restarts < 10) {
      ++restarts;
      wrout("RANDOM  " + ff::F(val[0], 16, 6));
      for (Point& p : simp)
        for (double& c : p) c *= 1.0 + static_cast<double>(fit_uniform());
      for (int v = 0; v < kVert; ++v) val[v] = cash(simp[v]);
      continue;
    }
    // With the restarts used up, this pushes the counter over the limit so that the loop ends
    // after one more sort. The ITERS value printed is then 50001 and not a count of evaluations.
    if (d < 1e-9) n = 50000;
    Point pk{};
    for (int c = 0; c < kComp; ++c) pk[c] = 0.5 * (simp[0][c] + simp[kVert - 1][c]);
    val[kVert - 1] = cash(pk);
    ++n;
    assign(simp[kVert - 1], pk);
  }
  wrout(" ITERS " + ff::I(n, 6) + "  VIOLATIONS " + ff::I(w.violations, 6) + " RESIDUALS= " + ff::F(val[0], 10, 3));
  std::string line;
  for (int c = 0; c < 5; ++c) line += " C" + std::to_string(c + 1) + "= " + ff::F(simp[0][c], 9, 3);
  wrout(line);
  w.best = simp[0];
}

void prres() {
  Work& w = work();
  wrout(" ");
  wrout(" " + std::string(59, '*'));
  w.result.line(" ");
  w.result.line(std::string(58, '*'));
}


void dispshift() {
  Work& w = work();
  // This call also closes w.result, so all other lines for that file have to be added before it.
  fit_result_table(w.result, "TESSOFIT", w.obs, w.calc, w.tol, w.weight);
}

// The search driver; true when its result was kept.
bool simplexrun() {
  Work& w = work();
  w.kept_cost = 1e9;
  w.kept_violations = 1000000;
  Point x{};
  // Random start for C1 to C5 between -1000 (excluded) and 1000. A draw of 0.25, for example,
  // gives 500.
  for (int k = 0; k < 5; ++k) x[k] = 1000.0 * (1.0 - 2.0 * static_cast<double>(fit_uniform()));
  for (int k = 5; k < kComp; ++k) x[k] = w.simp[0][k];
  std::array<Point, kVert>& simp = w.simp;
  // The base vertex has every component at 0.8 x, and vertex k + 1 has component k at 1.2 x
  // instead. For x = 500 these are 400 and 600. Components 6 to 10 are 0, so the last five
  // vertices start as copies of the base vertex.
  for (int c = 0; c < kComp; ++c) simp[0][c] = kF * x[c];
  for (int k = 0; k < kComp; ++k) {
    simp[k + 1] = simp[0];
    simp[k + 1][k] = (kF * x[k]) / kF * kG;
  }
  std::array<double, kVert> val{};
  for (int v = 0; v < kVert; ++v) val[v] = cash(simp[v]);
  simpcalc(simp, val);
  // A final cost above 1e9 is rejected. w.kept then still holds the coefficients of an earlier
  // fit, or zeros if there was none.
  const bool kept = !(w.kept_cost < val[0]);
  if (kept) {
    w.kept_cost = val[0];
    w.kept_violations = w.violations;
    for (int c = 0; c < 5; ++c) w.kept[c] = w.best[c];
  }
  wrout(" ");
  wrout("  *****    BEST SOLUTION    *****");
  wrout(" ");
  wrout("  VIOLATIONS " + ff::I(w.kept_violations, 6) + "  RESIDUALS " + ff::F(w.kept_cost, 10, 3));
  wrout(" C1= " + ff::F(w.kept[0], 15, 3) + " C2= " + ff::F(w.kept[1], 15, 3) + " C3= " + ff::F(w.kept[2], 15, 3));
  wrout(" C4= " + ff::F(w.kept[3], 15, 3) + " C5= " + ff::F(w.kept[4], 15, 3));
  const std::array<double, 2> a = tensor_diag(w.kept);
  w.a1 = a[0];
  w.a2 = a[1];
  // The second number on each line is the first one times kScale / 10000, so an A1 of 1000 is
  // followed by about 3.77 and the suffix E-32.
  const std::string l1 = " A1 = " + free_item(w.a1) + ", " + free_item(w.a1 * kScale / 10000.0) + "E-32";
  const std::string l2 = " A2 = " + free_item(-w.a2) + ", " + free_item(w.a2 * kScale / -10000.0) + "E-32";
  wrout(l1);
  wrout(l2);
  w.result.line(l1);
  w.result.line(l2);
  prres();
  // The last point tried by the simplex need not be the solution. This evaluation refills w.calc
  // from the kept coefficients before the table is written from it.
  cash(Point{w.kept[0], w.kept[1], w.kept[2], w.kept[3], w.kept[4]});
  dispshift();
  return kept;
}

}  // namespace

void fit_result_table(FitFile& f, std::string_view routine, std::span<const double> obs,
                      std::span<const double> calc, std::span<const double> tol, std::span<const double> weight) {
  // Applies the same dead band as cash, so the error column adds up to the cost of the
  // coefficients behind calc. Data within the tolerance get no error value. The table ends by
  // closing f, which must have been opened by the caller.
  for (int k = 0; k < 3; ++k) f.line("");
  f.line("     PROTONS              OBS.    CALC.    ERR.^2");
  double s = 0.0, s4 = 0.0;
  std::int64_t v = 0;
  for (std::size_t k = 0; k < obs.size(); ++k) {
    const double d = std::abs(obs[k] - calc[k]) - tol[k];
    std::string row = name_columns(k) + " " + ff::F(obs[k], 7, 3) + " " + ff::F(calc[k], 7, 3);
    if (d > 0.0) {
      const double e = weight[k] * d * d;
      ++v;
      s += e;
      s4 += weight[k] * d * d * d * d;
      row += " " + ff::F(e, 10, 5);
    }
    f.line(row);
  }
  // No violating datum: both summary values are 0.
  const double mean = v > 0 ? s / static_cast<double>(v) : 0.0;
  const double second = v > 0 ? s4 / static_cast<double>(v) : 0.0;
  wrout(" ");
  f.line(" ");
  for (const std::string& l :
       {" Mean value of error = " + ff::F(mean, 10, 6), " Standard deviation = " + ff::F(second, 10, 6)}) {
    wrout(l);
    f.line(l);
  }
  f.close(routine);
}

// Gets the two anisotropies from the eigenvalues of the tensor. Both are differences of
// eigenvalues, so the multiple of the identity that was subtracted from the matrix cancels out.
// The eigenvalues must come in ascending order. If f02axf fails, both results are NaN.
std::array<double, 2> tensor_diag(const std::array<double, 5>& c) {
  const double c1 = c[0], c2 = c[1], c3 = c[2], c4 = c[3], c5 = c[4];
  // (T - (C1 + C2) I) / 2, column-major.
  const std::array<double, 9> arr{0.0, c3, c4, c3, -c2, c5, c4, c5, -(3.0 * c1 + c2) / 2.0};
  const std::array<double, 9> zero{};
  std::array<double, 3> wr{};
  f02axf(3, arr, zero, wr);
  double a1 = wr[2] - (wr[0] + wr[1]) / 2.0, a2 = wr[1] - wr[0];
  // The unique axis belongs to the eigenvalue farthest from the other two. The test is true when
  // the middle one lies nearer to the largest, and the smallest is then the unique one. For 0, 3,
  // 4 the first formulas give 2.5 and 3; since 3 > 1.67, the results become 3.5 and 1.
  if (std::abs(wr[1] - wr[0]) > kTwoThirds * std::abs(wr[2] - (wr[0] + wr[1]) / 2.0)) {
    a1 = std::abs(wr[0] - (wr[1] + wr[2]) / 2.0);
    a2 = std::abs(wr[2] - wr[1]);
  }
  wrout(" Eigenvalues:" + free_item(wr[0]) + free_item(wr[1]) + free_item(wr[2]));
  return {a1, a2};
}

// Coefficients of the last accepted search; a rejected one leaves them unchanged.
std::array<double, 5> tensor_kept_components() { return work().kept; }

// Runs one complete fit: it loads the shared work record, writes the log, computes the basis
// values, searches and puts the result into frun(). When errore is not 0, wprot must hold a weight
// for each datum; otherwise it is not read and may be empty. NoFile means that no search was made
// and frun() is unchanged.
FitOutcome tessofitexe(const TensorFitData& d, std::int64_t mdipo, const std::string& file,
                       std::span<const double> wprot, std::int64_t errore, bool tolerance) {
  Work& w = work();
  const std::int64_t n = d.size();
  wrout(" " + std::string(20, ' '));
  wrout(" ===---TESSOFIT---===");
  wrout(" MDIPO is:" + free_item(mdipo));
  wrout(" ERRORE flag is:" + free_item(errore));
  wrout(" IHP is:" + free_item(n));
  w.n = n;
  const auto un = static_cast<std::size_t>(n);
  // Everything is sized and reset for this fit, so no value of a longer earlier fit remains. A
  // datum counts as undefined until its distance has been checked.
  for (auto& b : w.basis) b.assign(un, 0.0);
  w.defined.assign(un, 0);
  w.tol.assign(un, 0.0);
  w.weight.assign(un, 1.0);
  w.calc.assign(un, 0.0);
  w.obs.assign(un, 0.0);
  for (std::size_t i = 0; i < un; ++i)
    if (errore != 0) w.weight[i] = wprot[i];

  FitFile log;
  if (!log.open("TESSOFIT", "TESSOFIT.LOG")) return FitOutcome::NoFile;
  double mx = 0.0, my = 0.0, mz = 0.0;  // the one metal of a shift fit: the last datum's
  for (std::size_t i = 0; i < un; ++i) {
    w.tol[i] = tolerance ? d.err[i] : 0.0;
    w.obs[i] = d.obs[i];
    if (mdipo == 1) mx = d.xm[i], my = d.ym[i], mz = d.zm[i];
    log.line("  " + ff::I(static_cast<std::int64_t>(i + 1), 3) + "  " + ff::F(w.obs[i], 8, 3) + "    " +
             ff::F(d.x[i], 8, 3) + "  " + ff::F(d.y[i], 8, 3) + "  " + ff::F(d.z[i], 8, 3) + "  " +
             ff::F(w.tol[i], 8, 3) + ff::F(w.weight[i], 8, 3));
    const std::string names = name_columns(i);
    log.line(" RESID " + names.substr(1, 4) + " RES " + names.substr(6, 4) + " TYPE " + names.substr(11, 4));
    log.line("  " + ff::F(d.xm[i], 8, 3) + "  " + ff::F(d.ym[i], 8, 3) + "  " + ff::F(d.zm[i], 8, 3));
  }
  log.close("TESSOFIT");
  for (std::size_t i = 0; i < un; ++i) {
    // With mdipo 1 all nuclei are measured from one metal; otherwise each datum has its own
    // centre.
    const double cx = mdipo == 1 ? mx : d.xm[i], cy = mdipo == 1 ? my : d.ym[i], cz = mdipo == 1 ? mz : d.zm[i];
    const double dx = d.x[i] - cx, dy = d.y[i] - cy, dz = d.z[i] - cz;
    const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
    // Written as a negated comparison so that a NaN distance is caught as well. A zero distance
    // would make the basis values infinite or NaN and spoil the whole cost.
    if (!(r > 0.0) || !std::isfinite(r)) {
      wrout(" %TESSOFIT-warning: nucleus" + name_columns(i) + " lies at its centre; left out of the fit");
      continue;
    }
    // The five functions depend on the direction and fall off with the cube of the distance. For a
    // nucleus 2 units along z, s = 1.5 / 8 = 0.1875, the first value is -0.375 and the others are
    // 0.
    const double ux = dx / r, uy = dy / r, uz = dz / r, s = 1.5 / (r * r * r);
    w.defined[i] = 1;
    w.basis[0][i] = s * (ux * ux + uy * uy - 2.0 * uz * uz);
    w.basis[1][i] = s * (ux * ux - uy * uy);
    // The factor 4 belongs to the matrix in tensor_diag: C3 to C5 are half the off-diagonal
    // elements, and each element enters the quadratic form twice. Changing the scale in one place
    // requires the same change in the other.
    w.basis[2][i] = s * 4.0 * ux * uy;
    w.basis[3][i] = s * 4.0 * ux * uz;
    w.basis[4][i] = s * 4.0 * uy * uz;
  }
  wrout(" NOMEFILE1 is:" + pad_name(file, 132));
  if (!w.result.open("TESSOFIT", file)) return FitOutcome::NoFile;
  const bool kept = simplexrun();
  // A2 is stored with its sign reversed, as in the printed A2 line.
  frun()[1] = w.a1;
  frun()[0] = -w.a2;
  return kept ? FitOutcome::Accepted : FitOutcome::Rejected;
}

// ---- Drivers ----

SavedFits& pcs_saved_fits() {
  static SavedFits s;
  return s;
}
SavedFits& rdc_saved_fits() {
  static SavedFits s;
  return s;
}

namespace {

void refuse(std::string_view routine, std::string_view why) { wrout(" %" + std::string(routine) + "-ERR: " + std::string(why)); }

// The data of class c; false (with the reason printed) when it cannot be fitted.
bool gather(const TensorFitKind& k, std::int64_t c, TensorFitData& d) {
  using namespace tensor_role;
  // Collects one position pair and one name per datum, all under the same index. The shared name
  // table is emptied first, so after a refusal it no longer describes the previous fit.
  const TensorStore& s = k.store();
  const TensorTable& t = s.table;
  const Coord& x = coord();
  const std::int64_t natom = para_natom();
  FitNames& names = fit_names();
  names.clear();
  d = {};
  std::int64_t in_class = 0;
  // The class is counted in a separate pass, so one that is too large is refused before anything
  // is collected.
  walk_classes(t.runs.END, t.runs.COUNT, [](std::int64_t) {}, [&](std::int64_t n, std::int64_t j) {
    if (j == c) ++in_class;
  });
  if (in_class > TESSO_MAXDATA) {
    refuse("FRUN", "a fit takes at most 1000 data; this class holds " + std::to_string(in_class));
    return false;
  }
  std::set<std::int64_t> metals;
  walk_classes(t.runs.END, t.runs.COUNT, [](std::int64_t) {}, [&](std::int64_t n, std::int64_t j) {
    if (j != c) return;
    d.obs.push_back(t.value(tensor_value_of::OBS, n));
    d.err.push_back(t.value(tensor_value_of::ERR, n));
    for (std::int64_t a = t.PTR[M][n - 1]; a < t.PTR[M][n]; ++a)
      for (std::int64_t b = t.PTR[N][n - 1]; b < t.PTR[N][n]; ++b) {
        const std::int64_t am = t.LIST[M][a], an = t.LIST[N][b];
        if (am < 1 || an < 1 || am > natom || an > natom) continue;  // beyond the structure: no position
        metals.insert(am);
        d.xm.push_back(x.X(am)), d.ym.push_back(x.Y(am)), d.zm.push_back(x.Z(am));
        d.x.push_back(x.X(an)), d.y.push_back(x.Y(an)), d.z.push_back(x.Z(an));
        names.add(an);
      }
  });
  // The fit needs one metal and one nucleus per observed value. Three data that give four atom
  // pairs make the sizes 4 and 3, and the class is refused. Atoms beyond the structure give no
  // pair and can cause the same refusal.
  if (d.x.size() != d.obs.size()) {
    wrout(" Error in atom count...");
    return false;
  }
  // tessofitexe uses a single metal position for a shift fit, so a second metal would silently be
  // treated as if it stood at the place of the first or last one.
  if (k.mdipo == 1 && metals.size() > 1) {
    refuse("FRUN", "the shifts of this class name " + std::to_string(metals.size()) +
                       " metal atoms; a fit takes one metal");
    return false;
  }
  return true;
}

// After a fit that cannot be used: nothing of it reaches the class, the store or the symbols.
void not_used() { wrout(" %FRUN-ERR: the fit failed; the class, the saved fits and the symbols are unchanged"); }

}  // namespace

// Estimates the errors of A1 and A2 by repeating the fit with a random part of the data switched
// off, and prints the spread of the results. False means that a file could not be opened or that
// at least one cycle was rejected.
bool tessoerrore(const TensorFitData& d, std::int64_t mdipo, bool tolerance, std::int64_t cycles, double fraction) {
  const std::int64_t n = d.size();
  const std::string file = "MONTECARLO.OUT";
  wrout(" FEPERC is:" + free_item(fraction));
  std::vector<double> wprot(static_cast<std::size_t>(n)), a1(static_cast<std::size_t>(cycles)),
      a2(static_cast<std::size_t>(cycles));
  bool all = true;
  for (std::int64_t t = 0; t < cycles; ++t) {
    std::fill(wprot.begin(), wprot.end(), 1.0);
    // Number of data left out in each cycle; 50 data and a fraction of 0.1 give 5.
    const std::int64_t m = std::llround(static_cast<double>(n) * fraction);
    wrout(" AA is:" + free_item(m));
    // Draws until m different data have weight 0. A draw that rounds to 0 or hits a datum already
    // left out is repeated. The loop needs m <= n to finish, so the fraction must not exceed 1.
    for (std::int64_t gone = 0; gone < m;) {
      const float r = fit_uniform();
      const std::int64_t s = std::llround(static_cast<double>(n) * static_cast<double>(r));
      wrout(" SEL IS:" + free_item(s));
      if (s >= 1 && s <= n && wprot[static_cast<std::size_t>(s - 1)] == 1.0) {
        wprot[static_cast<std::size_t>(s - 1)] = 0.0;
        ++gone;
      }
    }
    const FitOutcome o = tessofitexe(d, mdipo, file, wprot, 1, tolerance);
    if (o == FitOutcome::NoFile) return false;
    // A rejected cycle does not stop the run, but it makes the return value false, and
    // tensor_fit_run then discards the whole result.
    if (o != FitOutcome::Accepted) all = false;
    a1[static_cast<std::size_t>(t)] = frun()[1];
    a2[static_cast<std::size_t>(t)] = frun()[0];
    wrout(" A1 =" + free_item(a1[static_cast<std::size_t>(t)]));
    wrout(" A2 =" + free_item(a2[static_cast<std::size_t>(t)]));
  }
  // Divides by the number of cycles, not by one less: 10 and 14 have the mean 12 and the deviation
  // 2. At least one cycle is needed, since zero cycles would give NaN.
  auto deviation = [&](const std::vector<double>& v) {
    double mean = 0.0;
    for (double x : v) mean += x;
    mean /= static_cast<double>(cycles);
    double s = 0.0;
    for (double x : v) s += (x - mean) * (x - mean);
    return std::sqrt(s / static_cast<double>(cycles));
  };
  wrout(" Standard deviation for A1 =" + free_item(deviation(a1)));
  wrout(" Standard deviation for A2 =" + free_item(deviation(a2)));
  return all;
}

// Handles one fit command. All steps that can fail come before the first change to the class, the
// saved fits or the symbols, so an early return leaves these three untouched.
void tensor_fit_run(const TensorFitKind& k, std::int64_t c, const std::string& file) {
  begin_fit_files();
  TensorStore& s = k.store();
  wrout(" " + std::string(k.title));
  wrout(" " + std::string(k.count_line) + free_item(s.table.runs.COUNT));
  TensorFitData d;
  if (!gather(k, c, d)) return not_used();
  const FitOutcome o = tessofitexe(d, k.mdipo, file, {}, 0, s.TOLERANCE);
  if (o != FitOutcome::Accepted) return not_used();
  TensorFitSwitches& f = s.fit;
  wrout(" " + std::string(k.err_line) + free_item(f.ERR));
  if (f.ERR == 1 && !tessoerrore(d, k.mdipo, s.TOLERANCE, f.MC_CYCLES, f.MC_FRACTION)) return not_used();
  const std::array<double, 2> r = frun();
  wrout(" " + std::string(k.switch_line) + free_item(f.SWITCH));
  const auto ci = static_cast<std::size_t>(c);
  if (f.SWITCH == 1) {
    // The class tables hold single precision, while the symbols and the printed values keep the
    // double.
    s.A1[ci] = static_cast<float>(r[1]);
    s.A2[ci] = static_cast<float>(r[0]);
    wrout(" For class:" + free_item(c));
    wrout(" New value for A1 =" + free_item(r[1]));
    wrout(" New value for A2 =" + free_item(r[0]));
  }
  if (f.SAVE_SWITCH == 1) {
    SavedFits& st = k.saved();
    // The class number is checked before st.fits is indexed with it. A fit that cannot be saved is
    // only reported; the class values already set stay, and the symbols are still declared.
    if (c > TESSO_STORE_CLASSES) {
      refuse("FRUN", "fits are saved for classes 1 to 20 only; this fit is not saved");
    } else if (static_cast<std::int64_t>(st.fits[ci].size()) >= TESSO_STORE_FITS) {
      refuse("FRUN", "2000 fits of this class are saved already; this fit is not saved");
    } else {
      const SavedFit fit{fenerg(), r[0], r[1], s.ENERGY};
      st.fits[ci].push_back(fit);
      const std::int64_t kk = static_cast<std::int64_t>(st.fits[ci].size());
      if (k.pcs_save_lines) {
        wrout(" Value of A1 =" + free_item(r[1]));
        wrout(" Value of A2 =" + free_item(r[0]));
        wrout(" Total energy =" + free_item(fit.energy));
        wrout(" " + std::string(k.term_energy_line) + free_item(fit.term_energy));
      } else {
        wrout(" " + std::string(k.term_energy_line) + free_item(fit.term_energy));
        wrout(" Total energy =" + free_item(fit.energy));
      }
      wrout(" " + std::string(k.contsave_line) + free_item(kk));
    }
  }
  // The symbols are set whether or not the class was updated or the fit saved.
  declar_real(k.sym_a1, r[1]);
  declar_real(k.sym_a2, r[0]);
}

// Averages A1 and A2 over the p percent of a class's saved fits with the lowest total energy; it
// takes a mean, not a median. Class 0 empties the whole store instead. The result goes to the
// output and the symbols, and the class's own A1 and A2 are not changed.
void tensor_fit_median(const TensorFitKind& k, std::int64_t c, double p) {
  SavedFits& st = k.saved();
  if (c == 0) {
    st.reset();
    wrout(" Mean vectors reset.");
    return;
  }
  if (c > TESSO_STORE_CLASSES || st.fits[static_cast<std::size_t>(c)].empty())
    return refuse("FMED", "no saved fit of this class; nothing averaged");
  if (p > 100.0) return refuse("FMED", "the percentage must not exceed 100; nothing averaged");
  const std::vector<SavedFit>& fits = st.fits[static_cast<std::size_t>(c)];
  const auto b = static_cast<std::int64_t>(fits.size());
  std::vector<double> mark(static_cast<std::size_t>(b), 0.0);
  std::vector<SavedFit> ranked;
  // Selection sort by rising energy; mark is 1 for a fit already ranked. The search starts from
  // the last unranked fit, so the scan below can stop at b - 1. Because of the <=, the later of
  // two equal fits among those scanned wins: energies 3, 3, 5 are ranked as fits 2, 1, 3.
  for (std::int64_t s = 1; s <= b; ++s) {
    std::int64_t cur = 0;
    for (std::int64_t j = b; j >= 1; --j)
      if (mark[static_cast<std::size_t>(j - 1)] == 0.0) {
        cur = j;
        break;
      }
    for (std::int64_t j = 1; j <= b - 1; ++j)
      if (mark[static_cast<std::size_t>(j - 1)] == 0.0 &&
          fits[static_cast<std::size_t>(j - 1)].energy <= fits[static_cast<std::size_t>(cur - 1)].energy)
        cur = j;
    wrout(" NUM is:" + free_item(cur));
    mark[static_cast<std::size_t>(cur - 1)] = 1.0;
    ranked.push_back(fits[static_cast<std::size_t>(cur - 1)]);
  }
  // At least one fit is always averaged: 10 percent of 4 fits rounds to 0 and becomes 1, while 10
  // percent of 30 gives 3. The earlier check that p is at most 100 keeps q within the ranked list.
  const std::int64_t q = std::max<std::int64_t>(1, std::llround(p / 100.0 * static_cast<double>(b)));
  wrout(" CONFPRE is:" + free_item(q));
  wrout(" PERC is:" + free_item(p));
  wrout(" DBLE(CONTSAVE(FMA)) is:" + free_item(static_cast<double>(b)));
  for (std::int64_t s = 1; s <= b; ++s) {
    const SavedFit& f = ranked[static_cast<std::size_t>(s - 1)];
    wrout(" " + std::string(k.number_label) + free_item(s) + " " + std::string(k.energy_label) +
          free_item(mark[static_cast<std::size_t>(s - 1)]) + free_item(f.energy));
    wrout(" A1" + free_item(f.a1) + "  A2" + free_item(f.a2));
  }
  double s1 = 0.0, s2 = 0.0;
  for (std::int64_t s = 1; s <= q; ++s) {
    const SavedFit& f = ranked[static_cast<std::size_t>(s - 1)];
    wrout(" A1 =" + free_item(f.a1));
    wrout(" A2 =" + free_item(f.a2));
    s1 += f.a1;
    s2 += f.a2;
  }
  const double m1 = s1 / static_cast<double>(q), m2 = s2 / static_cast<double>(q);
  double dev = 0.0;
  // Only the spread of A1 is computed, over the same q fits as the mean.
  for (std::int64_t s = 1; s <= q; ++s) {
    const double e = ranked[static_cast<std::size_t>(s - 1)].a1 - m1;
    dev += e * e;
  }
  dev = std::sqrt(dev / static_cast<double>(q));
  wrout(" Averaged new A1 =" + free_item(m1));
  wrout(" Averaged new A2 =" + free_item(m2));
  wrout(" Standard deviation for new A1 =" + free_item(dev));
  declar_real(k.sym_a1, m1);
  declar_real(k.sym_a2, m2);
}

// Settings that make the shared fit and averaging routines work on the shift classes. The values
// are matched to the members by position, so their order must follow the declaration of
// TensorFitKind. The leading 1 is mdipo, which selects the fit with a single metal.
const TensorFitKind& pcs_fit_kind() {
  static const TensorFitKind k{1,
                               pcs_store,
                               pcs_saved_fits,
                               "This is TESSOFIT for PCS.",
                               "PCSNUM is:",
                               "FERR is:",
                               "FSWITCH is:",
                               true,
                               "XDIPO_PCS energy =",
                               "CONTSAVE is:",
                               "NUMBER",
                               "ENERGY",
                               "CHIAX",
                               "CHIRH"};
  return k;
}

void tessofit(std::int64_t c, const std::string& file) { tensor_fit_run(pcs_fit_kind(), c, file); }
void tessomedia(std::int64_t c, double p) { tensor_fit_median(pcs_fit_kind(), c, p); }

namespace {
// The initialiser runs during static initialisation and registers the two functions as hooks, so
// no explicit set-up call is needed. The constant itself exists only to trigger it.
const bool installed = [] {
  TensorFitHooks& h = pcs_fit_hooks();
  h.run = tessofit;
  h.median = tessomedia;
  return true;
}();
}  // namespace

}  // namespace zeb
