// One-bond scalar coupling restraints: the store, the ONEBond statement with its listing, and the ONEB energy term.
#pragma once

// Usual usage (scripts):
//   ONEBond
//     CLASs CAHA  FORCe 0.5  POTEntial HARMonic
//     COEFficient 140.3 1.4 -4.1 2.0 138 138 30
//     ASSIgn (i) (j) (k) (l) (m) (n) (p) (q) 143.2 1.0
//     PRINt THREshold 1.0
//   END
//   FLAGs INCLude ONEB END, then ENERgy, MINImize ... call eonebond.
// A restraint's atoms give two dihedrals (IUPAC sign), t1 of i-j-k-l and t2
// of m-n-p-q; its class's curve gives
//   J = A + B sin(t2 + p1) + C cos(2 (t2 + p2)) + D cos(2 (t1 + p3)),
// scored against the observed coupling by the square well (the default,
// flat inside the error, the whole k dJ^2 outside) or the harmonic
// potential, one setting for all classes.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "energy/ebond.hpp"
#include "nmr/common/nmr_restraints.hpp"
#include "services/heap_array.hpp"

namespace zeb {

constexpr std::int64_t MAXONECLASSES = 10;
constexpr std::int64_t ONE_DEFAULT_NRES = 200;

// ONE_POTENTIAL codes.
namespace one_code {
constexpr std::int64_t SQUARE = 1, HARMONIC = 2;
}

template <class T>
using OneClassArray = std::array<T, MAXONECLASSES + 1>;  // [class], classes 1..10; [0] unused

// Records `roneb`, `ioneb1`, `ioneb2` and `coneb` with the restraint arrays.
// The class table (ONE_CLASS_END, ONE_CLASS_NAME, ONE_COUNT, ONE_NCLASSES,
// ONE_CURRENT_CLASS, ONE_CLASS_MODE) is `runs`.  Restraint r is entry r-1
// of every array; the arrays exist (ONE_NRES entries) exactly when
// allocated() says so.
struct OneStore {
  ClassRuns runs{MAXONECLASSES};
  OneClassArray<double> ONE_FORCE{}, ONE_COEF_A{}, ONE_COEF_B{}, ONE_COEF_C{}, ONE_COEF_D{};
  OneClassArray<double> ONE_PHASE_1{}, ONE_PHASE_2{}, ONE_PHASE_3{};  // radians
  std::int64_t ONE_POTENTIAL = one_code::SQUARE;
  std::int64_t ONE_NRES = ONE_DEFAULT_NRES;
  HeapArray<std::int64_t> ONE_ATOM_I, ONE_ATOM_J, ONE_ATOM_K, ONE_ATOM_L;
  HeapArray<std::int64_t> ONE_ATOM_M, ONE_ATOM_N, ONE_ATOM_P, ONE_ATOM_Q;
  HeapArray<double> ONE_OBS_J, ONE_ERR_J, ONE_CALC_J;

  [[nodiscard]] bool allocated() const { return ONE_ATOM_I.allocated(); }
};
OneStore& one_store();

// ---- Store and statement ----

// Every field to its start-up default; releases nothing (oneinit: start-up).
void onedefaults();
void oneinit();
// The arrays for n restraints, the first ONE_COUNT kept (ONE_COUNT <= n); n = 0: none.
void allocones(std::int64_t n);
// Release after STOP.
void onehp();
// Eraser on an atom-list change: the warning line, release and defaults, when the arrays exist.
void scroneb();
// The ONEBond statement.
void readonebond();
// ASSIgn, its words read from the input; flags: scratch of NATOM entries.
void readone2(std::span<std::int64_t> flags);

// ---- Energy and listing ----

// The coupling curve of one class: its coefficients with cos and sin of p1, 2 p2 and 2 p3.
struct OneCurve {
  double a, b, c, d;
  double cos_p1, sin_p1, cos_2p2, sin_2p2, cos_2p3, sin_2p3;
};
OneCurve one_curve(double a, double b, double c, double d, double p1, double p2, double p3);
// J, dJ/dt1 and dJ/dt2 at the dihedrals t1 and t2, given their cosines and sines.
struct OneCoupling {
  double j, dj_dt1, dj_dt2;
};
OneCoupling one_coupling(const OneCurve& k, double cos_t1, double sin_t1, double cos_t2, double sin_t2);

// The evaluation of the store on positions r: analyze fills calc (every
// restraint) and leaves g alone; otherwise the gradient is added to g.
// Returns the energy.  Restraints with an energy or gradient that is not
// finite are left out and noted in left_out.
double eonebond2(const OneStore& s, const Positions& r, const Gradient& g, bool analyze, std::span<double> calc,
                 LeftOut& left_out);
// The term on the main coordinates: e is set; MODE "ANALYZE" fills
// ONE_CALC_J and adds no gradient, any other mode adds it to DX, DY, DZ.
void eonebond(double& e, std::string_view mode);
// The PRINt listing at a threshold >= 0.
void printones(double threshold);

}  // namespace zeb
