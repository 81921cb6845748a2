// What the two anisotropy statements share: a store of bond vectors restrained in a frame of four pseudo-atoms, its statement, the energy walk with its potentials and gradient, and the listing.
#pragma once

// Usual usage (a term with its own model of the calculated value):
//   FrameStore& s = ...;  FrameStatement text{...};
//   statement:  read_frame_statement(s, text);
//   energy:     frame_energy<Model>(s, positions, gradient, analyze, calc, left_out);
//               the walk's Model{s}: model.enter(c) loads class c, model.value(v)
//               gives the value of one restraint and its derivatives by the four vectors.
//   term:       frame_term<Model>(s, e, mode, routine);
//   listing:    frame_print<Model>(s, routine, threshold, heading).
// A restraint names an origin O, pseudo-atoms on the z, x and y axes and the
// bond atoms B1 (tail) and B2 (head); the model sees the axis vectors Z - O,
// X - O, Y - O and the bond vector B2 - B1 only.  The atoms of a restraint
// are always within the structure: the store is erased when the atom list
// changes.

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>

#include "energy/ebond.hpp"
#include "energy/etor.hpp"
#include "nmr/common/nmr_restraints.hpp"
#include "services/heap_array.hpp"

namespace zeb {

constexpr std::int64_t MAXFRAMECLASSES = 10;
constexpr std::int64_t FRAME_DEFAULT_NRES = 200;
constexpr std::size_t MAXFRAMECOEFS = 5;

// FrameStore::POTENTIAL codes.
namespace frame_code {
constexpr std::int64_t SQUARE = 1, HARMONIC = 2;
}

template <class T>
using FrameClassArray = std::array<T, MAXFRAMECLASSES + 1>;  // [class], classes 1..10; [0] unused

// The records of one anisotropy term (for DANI: `idani1`, `idani2`, `rdani`,
// `cdani`, `ldani`; SANI alike).  The class table (CLASS_END, CLASS_NAME,
// COUNT, CURRENT_CLASS, CLASS_COUNT, INSERT_MODE) is `runs`.  The class
// constants are single precision, as stored, and enter the arithmetic
// widened.  Restraint r is entry r-1 of every array; the arrays exist
// (NRES entries) exactly when allocated() says so.
struct FrameStore {
  ClassRuns runs{MAXFRAMECLASSES};
  std::int64_t POTENTIAL = frame_code::SQUARE;  // one setting for every class
  std::int64_t NRES = FRAME_DEFAULT_NRES;
  FrameClassArray<float> FORCE_CONSTANT{};
  std::array<FrameClassArray<float>, MAXFRAMECOEFS> COEF{};  // COEF[k][class]
  FrameClassArray<bool> PRINT_CLASS{};                        // set by PRINt, kept by the defaults
  HeapArray<std::int64_t> ORIGIN_ATOM, Z_ATOM, X_ATOM, Y_ATOM, BOND_ATOM1, BOND_ATOM2;
  HeapArray<double> OBS, ERR, CALC;  // CALC: written by the analysis pass only

  [[nodiscard]] bool allocated() const { return ORIGIN_ATOM.allocated(); }
};

// The words and messages that tell the two statements apart.
struct FrameStatement {
  std::string_view prompt;        // "DANI>": the statement, also the routine of a full store
  std::string_view routine;       // "DANI": parse errors
  std::string_view read_routine;  // "READDANI": the class limit
  std::string_view class_limit;   // "MAXDANICLASSES"
  std::string_view full_message;  // "exceeded allocation for DANI restraints"
  std::string_view help;          // the help topic
  std::string_view erased;        // the eraser's line
  std::size_t ncoef;              // coefficients of COEFficient
  // The coefficients read (widened single precision) are usable; false: refused, reported by it.
  bool (*accept)(std::span<const double> coef) = nullptr;
  // PRINt after its threshold (>= 0) and class flags are read.
  void (*print)(double threshold) = nullptr;
};

// ---- Store and statement ----

// Every default (force constant 50, coefficients 1, square well, 200 slots,
// no classes, no restraints) and no arrays; the print flags stay.
void frame_defaults(FrameStore& s);
// The arrays for n slots, the stored restraints kept (the caller checks that they fit); n = 0: none.
void frame_alloc(FrameStore& s, std::int64_t n);
// Release after STOP.
void frame_release(FrameStore& s);
// Eraser on an atom-list change: nothing without arrays; else the line, release and defaults.
void frame_erase(FrameStore& s, const FrameStatement& text);
// The statement (defaults and 200 slots first when the store has no arrays).
void read_frame_statement(FrameStore& s, const FrameStatement& text);
// ASSIgn, its words read from the input; flags: scratch of NATOM entries.
void read_frame_assign(FrameStore& s, const FrameStatement& text, std::span<std::int64_t> flags);

// ---- Energy ----

namespace frame {

// The vector of the dihedral terms, which the frame direction (nmr/common) takes too.
using V3 = TorsionVec;
[[nodiscard]] inline bool finite(V3 a) { return std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z); }

// The vectors of one restraint: the axes from the origin and the bond.
struct Vectors {
  V3 z{}, x{}, y{}, b{};
};
// A model's value of one restraint with its derivatives by the four vectors.
struct Value {
  double calc = 0;
  V3 dz{}, dx{}, dy{}, db{};
};

inline V3 at(const Positions& r, std::int64_t a) {
  const auto k = static_cast<std::size_t>(a - 1);
  return {r.x[k], r.y[k], r.z[k]};
}
inline void add(const Gradient& g, std::int64_t a, V3 v) {
  const auto k = static_cast<std::size_t>(a - 1);
  g.dx[k] += v.x, g.dy[k] += v.y, g.dz[k] += v.z;
}

}  // namespace frame

// The evaluation of the store on positions r, each restraint with the
// constants of its class: delta = calc - obs scores k delta^2 (the square
// well: nothing while |delta| < err, the whole k delta^2 from there on).
// analyze: calc[r-1] receives every calculated value and g is untouched;
// otherwise the gradient is added to g.  Returns the energy.  A restraint
// whose energy or gradient is not finite is left out and noted.  The
// calculated values are those of a Model{s}.
template <class Model>
double frame_energy(const FrameStore& s, const Positions& r, const Gradient& g, bool analyze, std::span<double> calc,
                    LeftOut& left_out) {
  using frame::V3;
  Model model{s};
  const std::int64_t n = s.runs.COUNT;
  if (n < 1) return 0.0;
  const std::int64_t *O = s.ORIGIN_ATOM.data(), *Z = s.Z_ATOM.data(), *X = s.X_ATOM.data(), *Y = s.Y_ATOM.data(),
                     *B1 = s.BOND_ATOM1.data(), *B2 = s.BOND_ATOM2.data();
  const double *obs = s.OBS.data(), *err = s.ERR.data();
  const bool well = s.POTENTIAL == frame_code::SQUARE;
  double k = 0.0, energy = 0.0;
  walk_classes(
      s.runs.END, n,
      [&](std::int64_t c) {
        k = static_cast<double>(s.FORCE_CONSTANT[static_cast<std::size_t>(c)]);
        model.enter(c);
      },
      [&](std::int64_t rr, std::int64_t) {
        const auto q = static_cast<std::size_t>(rr - 1);
        const V3 o = frame::at(r, O[q]);
        const frame::Vectors v{frame::at(r, Z[q]) - o, frame::at(r, X[q]) - o, frame::at(r, Y[q]) - o,
                               frame::at(r, B2[q]) - frame::at(r, B1[q])};
        const frame::Value fv = model.value(v);
        if (analyze) calc[q] = fv.calc;
        const double d = fv.calc - obs[q];
        if (well && err[q] > std::abs(d)) return;
        const double e = k * d * d;
        if (analyze) {
          if (!std::isfinite(e)) return left_out.note(rr);
          energy += e;
          return;
        }
        const double f = 2.0 * k * d;
        const V3 gz = f * fv.dz, gx = f * fv.dx, gy = f * fv.dy, gb = f * fv.db;
        if (!std::isfinite(e) || !frame::finite(gz) || !frame::finite(gx) || !frame::finite(gy) ||
            !frame::finite(gb))
          return left_out.note(rr);
        energy += e;
        frame::add(g, Z[q], gz);
        frame::add(g, X[q], gx);
        frame::add(g, Y[q], gy);
        frame::add(g, O[q], -1.0 * (gz + gx + gy));
        frame::add(g, B2[q], gb);
        frame::add(g, B1[q], -1.0 * gb);
      });
  return energy;
}

// The term on the main coordinates: nothing without arrays; else e is set,
// MODE "ANALYZE" fills CALC and adds no gradient, any other mode adds it to
// DX, DY, DZ.  Restraints left out are reported under routine.
template <class Model>
void frame_term(FrameStore& s, double& e, std::string_view mode, std::string_view routine) {
  if (!s.allocated()) return;
  const bool analyze = mode == "ANALYZE";
  LeftOut left_out;
  const AtomFrame f = main_atom_frame();
  e = frame_energy<Model>(s, f.r, f.g, analyze, analyze ? s.CALC.span() : std::span<double>{}, left_out);
  left_out.report(routine);
}

// The listing after an analysis pass: the three heading lines, then, walking
// the classes, "class name" for each flagged class entered and, for the
// restraints of flagged classes, one line per |delta| above the threshold.
struct FrameListing {
  double sum = 0.0;            // delta^2 over the restraints of flagged classes
  std::int64_t count = 0;      // their number
  std::int64_t violations = 0; // lines listed
};
FrameListing frame_listing(const FrameStore& s, double threshold, const std::array<std::string_view, 3>& heading);
// PRINt's listing: the analysis pass of the term (its energy set aside), then frame_listing.
template <class Model>
FrameListing frame_print(FrameStore& s, std::string_view routine, double threshold,
                         const std::array<std::string_view, 3>& heading) {
  double discarded = 0.0;
  frame_term<Model>(s, discarded, "ANALYZE", routine);
  return frame_listing(s, threshold, heading);
}

}  // namespace zeb
