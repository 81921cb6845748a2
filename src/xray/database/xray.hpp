// The XRAY statement: its entry and loop, the crystal and reflection-set settings, and the database storage.
#pragma once

// Usual usage (scripts):
//   xray
//     a=61.2 b=61.2 c=97.4 alpha=90 beta=90 gamma=120
//     symmetry=(x,y,z) symmetry=(-y,x-y,z+1/3) ...
//     nreflections=20000  anomalous=false  method=fft  mapresolution=2.0
//     associate=fcalc ( not hydrogen )
//   end
// Usual usage (code): the database storage changes only through the routines
// below: xraref(n) to grow the reflection columns, xsfal for an object's
// column at its first assignment, xmapal for a map, xrmapr when the map
// grid is no longer valid, xraatm(NATOM) after an atom-list change.
// Keywords are dispatched through the row registry (xray/xparse.hpp).

#include <array>
#include <complex>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "geometry/xsymm.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xtarg.hpp"

namespace zeb {

// The XRAY statement (top-level keyword XRAY, prompt "XRAY>").
void xray();
// The sub-statement loop.
void xrefi2();
// The "?" summary of the diffraction data.
void xrquer();
// The FFT sub-statement (prompt "XFFT>"): the FFT settings up to END.

// Reset of the database and the target state to their defaults (start-up,
// RESEt); the heap storage must have been released before (xrafre, xraatm(0), xrmapr).
void xreres();
// Release of every reflection column (declarations stay) and of the map stores.
void xrafre();
// Reflection capacity n: grows every allocated column keeping all its
// elements; n = 0 releases them; a smaller capacity changes nothing.
void xraref(std::int64_t n);
// A cleared column of n elements for the type word "COMP" or "SF" (complex),
// "REAL" or "HL" (real), "INTE" (integer); any other word allocates nothing.
void xsfal(ReflColumn& column, std::int64_t n, std::string_view type);
// A cleared map of nrho values; the imaginary part has nrhoim values
// (set here: 1 while hermitian, its one value not cleared).
void xmapal(RhoParts& map, bool hermitian, std::int64_t nrho, std::int64_t& nrhoim);
// Release of every map and the mask; the names stay, the grid is stale.
void xrmapr(bool quiet);
// The per-atom arrays of the target state sized for n atoms; ASSOciate
// entries and SCATter assignments are forgotten.
void xraatm(std::int64_t n);
// The default association: flag 1 for every atom that is no hydrogen, and
// every ASELection flag 0 (atoms 1..natom).
void xrinat(std::span<std::int64_t> assoc, std::span<std::int64_t> asel, std::int64_t natom);

// The Friedel mode (HERMFLAG) set: when it changes the maps go, and when
// reflections are stored they are converted at once (mates merged, or
// added) and the set flags are stale.  Without the conversion of the
// reflection files the change is refused (wrndie level -5) and the mode stays.
void xray_set_friedel(bool hermitian);
// The SYMMetry= keyword (the word has been read): the operators, and when
// their count changed a pending reduction and stale targets (the maps go
// with every operator text).
void xray_symmetry();
// The HERMitian value that ANOMalous= (anomalous) or HERMitian= reads; the
// mode itself is not changed.
[[nodiscard]] bool xray_read_friedel(bool anomalous);

// 1/d^2 of reflection (h, k, l) with the orthogonal-to-fractional matrix m (by columns).
double xrssq(std::int64_t h, std::int64_t k, std::int64_t l, const std::array<double, 9>& m);
// xphase: the amplitude and the phase in radians, in [0, 2 pi): 1e-10 for a
// value below 1e-10 in both parts, the quarter turns for a zero real part.
void xphase(std::complex<double> f, double& amplitude, double& phase);
// xab: amplitude (cos phase, sin phase), phase in radians.
std::complex<double> xab(double amplitude, double phase);

// ---- Structure factors of the model ----
//
// Usual usage: xrener (the energy term XREF) calls xcalcs; xcalcs runs, per
// ASSOciate entry, xrassoc (atoms with classes, anomalous ones last, weights
// 1/m of special positions), then the route of METHod: the FFT route of
// xray_fft_route() or xrdrct alone.  The kernel alone:
//   DirectSum in{...};  in.ops = sf_operators(...);
//   xrdrct(in, false, false, 1, n, fcalc, {}, false, false);   // F added to fcalc

// The reach of the direct summation: fractional images within this many
// cells of the origin along every axis.  Its phases reduce h.x exactly
// below 2^49 turns, which holds there for |h| + |k| + |l| below 2^18.
constexpr std::int64_t SF_CELL_LIMIT = std::int64_t{1} << 31;

// One operator of the summation: fractional image C x + t of an orthogonal
// position x (C by columns), strict NCS operator k inside crystal operator s.
struct SfOperator {
  CellMatrix c{};
  std::array<double, 3> t{};
  std::int64_t ncs = 1;  // k
};
// The operators (k, s) for the first nncs strict NCS operators and the nsym
// crystal operators of `symmop` (capacity XRMSYM), in that order.
std::vector<SfOperator> sf_operators(std::int64_t nncs, std::int64_t nsym, std::span<std::int64_t> symmop,
                                     const CellMatrix& orthtofrac);

// What the direct summation reads: reflections (NREFL each), the listed
// atoms with their classes (list positions from 1), and per atom (atom i at
// i-1) the weights and the model.
struct DirectSum {
  std::span<const std::int64_t> testflags, h, k, l;
  std::span<const std::int64_t> list, classes;
  std::span<const double> weight, x, y, z, b, q;
  const ScatCoef* scat = nullptr;
  CellMatrix orthtofrac{};
  std::vector<SfOperator> ops;
};
// The derivative arrays (atom i at i-1): with coordinates 1..3 are d/dx,
// d/dy, d/dz; with B mode 1 is d/df', 2 d/df'', 4 d/dB, 5 d/dQ.
struct SfDerivs {
  std::span<double> d1, d2, d3, d4, d5;
};
// xrdrct: positions first..last of the list.  Structure factors (neither
// flag) are added to `column`; with qdxyz or qdb `column` holds dT/dF and
// the derivatives are added.  anom: f'' included; fft_complement: the real
// form factor left out (the FFT route has it).  False, nothing changed,
// after the refusal of an image beyond SF_CELL_LIMIT cells of the origin.
[[nodiscard]] bool xrdrct(const DirectSum& in, bool qdxyz, bool qdb, std::int64_t first, std::int64_t last,
            std::span<std::complex<double>> column, const SfDerivs& d, bool anom, bool fft_complement);
// The summation's input for the model as it stands (coordinates, B, Q,
// classes, reflections, cell and operators); list and classes are the
// caller's, per ASSOciate entry.
DirectSum direct_sum_input(std::span<const std::int64_t> testflags, std::span<const double> weight);

// xrassoc: the association list of one selection (flags per atom, restored
// on return): list and classes (n entries, the r not anomalous first), the
// weight 1/m of each listed atom, and the summary line under `name`.  False
// when a listed atom has unknown coordinates (reported; n is then 0): the
// caller computes nothing from the list, whatever the abort mode.
[[nodiscard]] bool xrassoc(std::span<std::int64_t> selection, std::span<std::int64_t> list,
                           std::span<std::int64_t> classes, std::span<double> weights, std::int64_t& n,
                           std::int64_t& r, std::string_view name);

// One ASSOciate entry as a route sees it.
struct SfEntry {
  std::span<const std::int64_t> list, classes;  // n positions
  std::int64_t n = 0, r = 0;
  std::span<const double> weights;              // per atom
};
// The FFT route, filled by its module: the structure factors of all n atoms
// of an entry without f'' into the column, and the derivatives from the
// entry's dT/dF (the slice may be left scaled).  Empty until it is built:
// METHod=FFT is then refused.
struct SfFftRoute {
  // Each returns false when it refused (reported): xcalcs then stops.
  std::function<bool(const SfEntry& entry, std::span<std::complex<double>> column)> structure_factors;
  std::function<bool(bool qdxyz, bool qdb, const SfEntry& entry, std::span<std::complex<double>> dtdf)> derivatives;
};
SfFftRoute& xray_fft_route();

// xcalcs: structure factors of every ASSOciate entry into its object, the
// target into `energy`, and with qdxyz or qdb the derivatives into the
// XRAYGRAD arrays (coordinates: X, Y, Z; B mode: FP, FDP, B, Q).  False when
// nothing was computed (the refusal has been reported).
[[nodiscard]] bool xcalcs(bool qdxyz, bool qdb, double& energy);

// xrener: the energy term XREF (stored into its slot, gradient added).
void xrener(double& energy);

// The map-store modules that the reset empties: each is called with false
// to start empty without releasing (xreres) and with true to release what
// it holds and start empty (xrafre).
struct XrayStores {
  std::function<void(bool release)> fmap, mapyard, translation, patterson_peaks;
};
XrayStores& xray_stores();

}  // namespace zeb
