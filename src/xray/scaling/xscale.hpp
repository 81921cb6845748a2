// The least-squares scaling engine: scale factors and isotropic or anisotropic B of reflection data sets fitted against a target set.
#pragma once

// Usual usage (a caller with its data sets in reflection columns):
//   ScaleSource src;                         // the listed sets' values
//   src.columns = {...};                     // one SetColumn per listed set
//   ScaleRun run;                            // settings as MULTiscale starts them
//   run.kscal = ..., run.bscal = ...;        // by data-set number; FREE_MARK = refine
//   run.nset = 2; run.itarg = 1; run.nnset = {1, 2}; run.labels = ...;
//   run.selind = ...; run.hkl = ...; run.source = &src; run.xrtr = ...;
//   xscalit(run);                            // prints its blocks; results in kscal, bscal, ffk
// The engine never stops the run and returns no code: a caller learns the
// outcome from the lines printed and the values written back.  All lines go
// to standard output.

#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"

namespace zeb {

constexpr double FREE_MARK = -9999.0;  // a parameter the engine is to refine

// One listed set read from a reflection column: type 1 complex, 2 real,
// 3 integer (the span of that type holds REFLCAP values), any other 0.
struct SetColumn {
  std::int64_t type = 0;
  std::span<const std::complex<double>> comp;
  std::span<const double> real;
  std::span<const std::int64_t> inte;
};

// Where the values of the listed sets at a reflection come from: the
// columns, or the evaluator's value stack (stklev the level of the last set,
// stkrow rows per level, rowmap(r) the row of reflection r, 1-based).
struct ScaleSource {
  bool stack = false;
  std::vector<SetColumn> columns;
  std::span<const std::complex<double>> value_stack;
  std::int64_t stklev = 0, stkrow = 0;
  std::span<const std::int64_t> rowmap;
};
// The element readers of one column type and the two gatherers (r from 1).
std::complex<double> xschpin(std::span<const std::int64_t> col, std::int64_t r);
std::complex<double> xschpdp(std::span<const double> col, std::int64_t r);
std::complex<double> xschpdc(std::span<const std::complex<double>> col, std::int64_t r);
void xscdraw(std::int64_t r, std::span<std::complex<double>> fset, std::span<const SetColumn> columns);
void xscstack(std::int64_t r, std::span<std::complex<double>> fset, const ScaleSource& s);
void gather(const ScaleSource& s, std::int64_t r, std::span<std::complex<double>> fset);

// The scale model of one run: listed sets, their layout in PARAM and the cell.
struct ScaleModel {
  std::int64_t nset = 0, itarg = 1, np = 2;
  bool aniso = false;
  std::array<double, 3> abcs{1, 1, 1};  // a*, b*, c*
  CellMatrix xrtr{};
  std::span<const std::int64_t> h, k, l;  // by reflection number - 1
  const ScaleSource* source = nullptr;
};

// The overall scale factors of a run and what they are fitted for.
struct OverallScale {
  double ffk = 1.0, ffk1 = 0.0, ffk2 = 0.0;
  bool qffk = true, qffk1 = true, qffk2 = true;
  double resk = 0.0;  // boundary as s^2; <= 1e-10: none
};
// The sums of xscffko over the selected reflections.
struct ScaleSums {
  double sumo = 0, sumo2 = 0, sumlow = 0, sumhigh = 0;
};
// The statistics of xsctarg.
struct ScaleStats {
  double rfactor = 0, target = 0, rlow = 0, tlow = 0, rhigh = 0, thigh = 0;
};

// xscfcal: s^2 of reflection r; fset the unscaled values, ft and fc the
// scaled target value and the scaled model sum.
double xscfcal(const ScaleModel& m, std::int64_t r, std::span<std::complex<double>> fset,
               std::span<const double> param, std::complex<double>& ft, std::complex<double>& fc);
// xsctarg: R-factor and target, overall and by resolution range.
ScaleStats xsctarg(const ScaleModel& m, const OverallScale& o, const ScaleSums& sums,
                   std::span<std::complex<double>> fset, std::span<const double> param,
                   std::span<const std::int64_t> selind);
// xscrstrc: the tensor blocks of the non-target sets of v restricted to the
// symmetry of the reciprocal cell (restrc "ALL " or "OFFD"), made traceless
// unless qiso.
void xscrstrc(std::string_view restrc, std::int64_t nset, std::int64_t itarg, std::int64_t np, std::span<double> v,
              const std::array<double, 3>& abcs, const std::array<double, 3>& cabgs, bool qiso);
// xscffko: the overall scale factors and the sums; true on failure (a zero sum).
[[nodiscard]] bool xscffko(const ScaleModel& m, OverallScale& o, ScaleSums& sums, std::span<std::complex<double>> fset,
             std::span<const double> param, std::span<const std::int64_t> selind);
// xrabcs: a*, b*, c* and the cosines of the reciprocal angles of the cell
// that xrfrac computed (cell[6..8], the fractionalisation matrix), its volume.
void xrabcs(std::array<double, 3>& abcs, std::array<double, 3>& cabgs, const std::array<double, 9>& cell,
            const CellMatrix& xrtr, double cellvolume, double& volume);

// Settings and results of one run of the engine (the driver's arguments).
struct ScaleRun {
  std::span<double> kscal;  // by data-set number n at n - 1
  std::span<double> bscal;  // NP - 1 values per data-set number: B, or B11 B22 B33 B12 B13 B23
  std::span<const std::int64_t> selind;
  double free_mark = FREE_MARK;
  std::span<const std::int64_t> h, k, l;
  std::int64_t nset = 0, itarg = 0;
  std::vector<std::int64_t> nnset;
  const ScaleSource* source = nullptr;
  std::span<const std::string> labels;  // SET labels by data-set number n at n - 1
  std::string mode = "TARG";
  std::int64_t ncyc = 30, diag = 0;
  double eps = 0.001, ksmin = 0.0, bmin = -500.0, bmax = 500.0;
  std::int64_t unif = 0;
  double resk = 0.0, kini = 1.0, bini = 0.0;
  bool update = true;
  double ffk = 1.0, rfactor = 0.0, target_value = 0.0;
  bool qffk = true;
  double ffk1 = 0.0, ffk2 = 0.0;
  bool qffk1 = true, qffk2 = true, qtlow = false;
  std::int64_t prlev = 5;
  bool qaniso = false, qiso = true;
  std::string restrc = "ALL ";
  CellMatrix xrtr{};
  std::array<double, 9> cell{1, 1, 1, 90, 90, 90, 1, 1, 1};  // a b c alpha beta gamma a* b* c*
  double cellvolume = 1.0;
  double volume = 1.0;
};

// The least-squares cycle's settings and work arrays beyond the model.
struct ScaleCycle {
  std::int64_t ncyc = 30, diag = 0, unif = 0, prlev = 5;
  double eps = 0.001, ksmin = 0.0, bmin = -500.0, bmax = 500.0;
  bool qtlow = false, qiso = true;
  std::string restrc = "ALL ";
  std::array<double, 3> cabgs{0, 0, 0};
  std::span<const std::int64_t> nnset;
  std::span<const std::string> labels;
  std::span<std::complex<double>> fset;
  std::span<double> param, dvec, psave, workmat, normat, dscale;
  std::span<std::int64_t> ifix, ifree;
};
// xsclsq: the damped least-squares cycles; err and the end code
// (0 converged, 1 cycle limit, 10 overall scale failed, 20 all fixed,
// 30 diverging, 40 no solution).
void xsclsq(const ScaleModel& m, ScaleCycle& c, OverallScale& o, std::span<const std::int64_t> selind, bool& err,
            std::int64_t& ierrc);
// xscfixc: the free positions of ifix (1-based) in ifree, then npt + 1; false when none.
[[nodiscard]] bool xscfixc(std::span<const std::int64_t> ifix, std::span<std::int64_t> ifree, std::int64_t& nfree);
// The solution step of a cycle on the normal matrix (nfree rows, the
// right-hand side in column nfree + 1, column-major with npt rows; under
// DIAG 0 scaled to a unit diagonal by dscale, whose element nfree + 1 is
// 1/sqrt(T0)): the shifts into dvec at the free positions; false when the
// matrix has no solution.
[[nodiscard]] bool xscsolve(std::int64_t diag, std::int64_t npt, std::int64_t nfree, double damp, std::span<const std::int64_t> ifree,
              std::span<const double> normat, std::span<double> workmat, std::span<double> dscale,
              std::span<double> dvec);

// xscparm: PARAM and IFIX from the caller's arrays.
void xscparm(ScaleRun& run, std::int64_t np, std::span<double> param, std::span<std::int64_t> ifix,
             const std::array<double, 3>& cabgs);
// xscparu: the caller's arrays from a parameter vector (err: free K 1, free B 0).
void xscparu(ScaleRun& run, std::int64_t np, std::span<const double> src, std::span<const std::int64_t> ifix,
             bool err, std::int64_t prlev);
// xscalit: one run of the engine.
void xscalit(ScaleRun& run);

}  // namespace zeb
