// The table every paramagnetic restraint statement keeps (classes, atom roles, values), its statement steps and listing frame, the flat-bottomed potential and the anisotropy tensor of a direction in the pseudo-atom frame.
#pragma once

// Usual usage (a statement over a table of R roles and V values):
//   ParaTable<R, V> t;  t.defaults();               // start-up
//   on entering the statement: unless t.allocated(), t.reallocate(t.NRES)
//   CLASsification: para_classification(t.runs, names)
//   FORCeconstant:  para_force(t.runs, t.FORCE)
//   NREStraints:    para_nrestraints(t, names);   RESEt: t.defaults(); t.reallocate(PARA_DEFAULT_NRES)
//   ASSIgn:         para_assign_room(t, names); read the atoms (para_one_atom) and values;
//                   unless a selection failed, t.store(atoms, values)
//   PRINt:          para_read_print(t, names, texts, threshold), the term in "ANALYZE" mode,
//                   then para_listing(...)
// Class c owns the restraints END[c-1]+1 .. END[c] (the shared class runs); a
// re-selected class takes new restraints behind its last one.  Each role of
// restraint n owns the list entries PTR[role][n-1]+1 .. PTR[role][n] (1-based
// positions; PTR[role][0] = 0), one atom as ASSIgn stores them.  The table is
// neither erased nor released: atom numbers stay as stored when the atom list
// changes, and the terms pass over restraints naming atoms beyond NATOM.
// The arrays come to the heap with the statement's first use (a run that
// never gives the statement leaves the heap as it was) and stay to the end.

#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "energy/ebond.hpp"
#include "energy/etor.hpp"
#include "interpreter/parser.hpp"
#include "nmr/common/frame_direction.hpp"
#include "nmr/common/nmr_restraints.hpp"
#include "services/heap_array.hpp"
#include "services/report.hpp"

namespace zeb {

constexpr std::int64_t MAXPARACLASSES = 40;
constexpr std::int64_t PARA_DEFAULT_NRES = 200;
constexpr std::int64_t PARA_GROWTH = 100;
constexpr float PARA_DEFAULT_FORCE = 5.0f;

template <class T>
using ParaClassArray = std::array<T, MAXPARACLASSES + 1>;  // [class], classes 1..40; [0] unused

// Names one statement reports under.
struct ParaNames {
  std::string_view routine;       // parse errors ("XDIPO_PCS")
  std::string_view capacity;      // in "Increase <capacity> and recompile."
  std::string_view stop_routine;  // the fatal error of a 41st class ("READXPCS")
  std::string_view class_limit;   // its message
};

template <std::size_t Roles, std::size_t Values>
struct ParaTable {
  static constexpr std::size_t ROLES = Roles, VALUES = Values;
  // Bytes of one slot: a pointer and a list entry per role, the values.
  static constexpr double SLOT_BYTES = 16.0 * Roles + 8.0 * Values;

  ClassRuns runs{MAXPARACLASSES};
  std::int64_t NRES = PARA_DEFAULT_NRES;  // slots allocated
  std::int64_t HIGH = 0;                  // highest atom-list position in use; full when it reaches NRES
  ParaClassArray<float> FORCE{};          // single precision, as stored
  ParaClassArray<bool> PRINT{};           // set by PRINt; RESEt leaves it
  std::array<HeapArray<std::int64_t>, Roles> PTR;   // NRES + 1 entries each
  std::array<HeapArray<std::int64_t>, Roles> LIST;  // NRES entries each (at least 1)
  std::array<HeapArray<double>, Values> VALUE;      // NRES entries each (at least 1)

  // Counters, classes and force constants to their presets; arrays kept.
  void defaults() {
    runs.reset("DEFAULT");
    NRES = PARA_DEFAULT_NRES;
    HIGH = 0;
    FORCE.fill(PARA_DEFAULT_FORCE);
  }
  // The arrays for n slots (NRES = n), restraints 1..COUNT kept with their atoms and values.
  void allocate(std::int64_t n) {
    NRES = n;
    const std::int64_t slots = std::max<std::int64_t>(n, 1);
    for (std::size_t a = 0; a < Roles; ++a) {
      const bool fresh = !PTR[a].allocated();
      PTR[a].resize(slots + 1);
      LIST[a].resize(slots);
      if (fresh) PTR[a][0] = 0;
    }
    for (HeapArray<double>& v : VALUE) v.resize(slots);
  }
  // Every array released.
  void release() {
    for (std::size_t a = 0; a < Roles; ++a) PTR[a].reset(), LIST[a].reset();
    for (HeapArray<double>& v : VALUE) v.reset();
  }
  [[nodiscard]] bool allocated() const { return PTR[0].allocated(); }
  // Every array released and allocated anew for n slots, nothing stored.
  void reallocate(std::int64_t n) {
    release();
    allocate(n);
  }
  [[nodiscard]] bool full() const { return HIGH >= NRES; }

  // Atoms of role a in restraint n (1-based) and the first of them.
  std::int64_t atoms(std::size_t a, std::int64_t n) const { return PTR[a][n] - PTR[a][n - 1]; }
  std::int64_t atom(std::size_t a, std::int64_t n) const { return LIST[a][PTR[a][n - 1]]; }
  double value(std::size_t v, std::int64_t n) const { return VALUE[v][n - 1]; }

  // One restraint of the current class, one atom per role; values[v] for
  // v < Values-1 (the last value, the calculated one, starts at 0).  The
  // caller has made room (full() false).  Returns its number.
  std::int64_t store(const std::array<std::int64_t, Roles>& atom_of, const std::array<double, Values - 1>& values) {
    const std::int64_t count = runs.COUNT;
    const std::int64_t n = runs.insert(ClassInsert::AfterLast, [](std::int64_t) {});
    for (std::size_t a = 0; a < Roles; ++a) {
      std::int64_t* p = PTR[a].data();
      std::int64_t* l = LIST[a].data();
      const std::int64_t at = p[n - 1];  // list entries after it move up by one
      for (std::int64_t i = p[count]; i > at; --i) l[i] = l[i - 1];
      l[at] = atom_of[a];
      for (std::int64_t k = count + 1; k > n; --k) p[k] = p[k - 1] + 1;
      p[n] = at + 1;
      HIGH = std::max(HIGH, p[count + 1]);
    }
    for (std::size_t v = 0; v < Values; ++v) {
      double* d = VALUE[v].data();
      for (std::int64_t k = count; k >= n; --k) d[k] = d[k - 1];
      d[n - 1] = v + 1 < Values ? values[v] : 0.0;
    }
    return n;
  }
};

// ---- Statement steps ----

// The statement, its start-up routine and its energy term (in "ENERGY "
// mode), registered together from a static initialiser.
struct ParaStatementRegistrar {
  ParaStatementRegistrar(std::string_view keyword, std::string_view init_name, int term_slot, void (*init)(),
                         void (*read)(), void (*term)(double&, std::string_view));
};

// Fixed lines of the statements (DISPLAY_UNIT).
void para_display(std::string_view line);
// HELP: the parts in turn; between a statement's own first lines and the
// rest, para_help_rows(), the lines of FORCeconstant, NREStraints, PRINt
// and RESEt.
std::vector<std::string_view> para_help(std::initializer_list<std::span<const std::string_view>> parts);
std::span<const std::string_view> para_help_rows();
// The 8-character name of class c.
std::string para_class_name(const ClassRuns& runs, std::int64_t c);

// CLASsification: a class name ("Class name =", four characters); a 41st class
// is refused with the parse errors and the fatal error of names, and the
// current class stays.
void para_classification(ClassRuns& runs, const ParaNames& names);
// FORCeconstant: "Force constant =" for the current class (class 1 made when
// none is), echoed "<echo><name> to <F8.3>".
void para_force(ClassRuns& runs, ParaClassArray<float>& force,
                std::string_view echo = "Setting force constant for class ");
// "<routine>: Allocating space for<I8>number of restraints."
void para_allocated(const ParaNames& names, std::int64_t n);
// NREStraints: "Number of slots ="; below the number stored a parse error and
// the table stays; otherwise the arrays are resized, the restraints kept, and
// "<routine>: Allocating space for<I8>number of restraints." is shown.
template <std::size_t R, std::size_t V>
void para_nrestraints(ParaTable<R, V>& t, const ParaNames& names) {
  std::int64_t n = t.NRES;
  nexti("Number of slots =", n);
  if (!nrestraints_fit(names.routine, n, t.runs.COUNT, t.SLOT_BYTES)) return;
  t.allocate(n);
  para_allocated(names, n);
}
// "Too many assignments." and "Increasing NREStraints by 100.".
void para_growth_messages(const ParaNames& names);
// The start of an ASSIgn: a full table reports "Too many assignments." and
// "Increasing NREStraints by 100." and grows by 100 slots; class 1 becomes
// current when no class is.
template <std::size_t R, std::size_t V>
void para_assign_room(ParaTable<R, V>& t, const ParaNames& names) {
  if (t.full()) {
    para_growth_messages(names);
    t.allocate(t.NRES + PARA_GROWTH);
  }
  t.runs.default_current();
}
// One selection of an ASSIgn: its lowest-numbered atom, "More than 1 atom in
// SEL for atom <letter>. Using first" for several; none gives "Error with atom
// selection" and false.
[[nodiscard]] bool para_one_atom(const ParaNames& names, char letter, std::span<std::int64_t> flags, std::int64_t& atom);

// PRINt up to the listing: threshold and class choice into PRINT; false when
// the word after PRINt was not THREshold.
template <std::size_t R, std::size_t V>
[[nodiscard]] bool para_read_print(ParaTable<R, V>& t, const ParaNames& names, const PrintTexts& texts, double& threshold) {
  if (!read_print_threshold(names.routine, threshold, texts)) return false;
  read_print_classes(names.routine, "", t.runs, std::span<bool>(t.PRINT), texts);
  return true;
}
// The rows the table statements share: HELP (the lines of help), CLAS,
// NRES, given a print routine PRINt (THREshold read by texts, then
// print(threshold)) and given a reset routine RESEt (reset, then the table
// at its default size); true when the current word was one of them.
template <std::size_t R, std::size_t V>
bool para_shared_row(ParaTable<R, V>& t, const ParaNames& names, std::span<const std::string_view> help,
                     const PrintTexts& texts = {}, void (*print)(double) = nullptr, void (*reset)() = nullptr) {
  const std::string key = word_key(4);
  if (key == "HELP") {
    for (std::string_view line : help) para_display(std::string(10, ' ') + std::string(line));
  } else if (key == "CLAS") {
    para_classification(t.runs, names);
  } else if (key == "NRES") {
    para_nrestraints(t, names);
  } else if (key == "PRIN" && print) {
    double threshold = 0.0;
    if (para_read_print(t, names, texts, threshold)) print(threshold);
  } else if (key == "RESE" && reset) {
    reset();
    t.reallocate(PARA_DEFAULT_NRES);
  } else {
    return false;
  }
  return true;
}
// NATOM, never negative.
std::int64_t para_natom();
// A table statement from its first word to END: the table on the heap at its
// first use, the shared rows, ASSIgn by assign(flags) with flags for the
// selections, then own(key) for the statement's own words (false for a word
// it does not know).
template <std::size_t R, std::size_t V, class Own>
void para_statement(ParaTable<R, V>& t, std::string_view prompt, const ParaNames& names,
                    std::span<const std::string_view> help, const PrintTexts& texts, void (*print)(double),
                    void (*reset)(), void (*assign)(std::span<std::int64_t>), Own&& own) {
  HeapArray<std::int64_t> flags(para_natom());
  if (!t.allocated()) t.reallocate(t.NRES);
  parse_block(prompt, [&] {
    if (para_shared_row(t, names, help, texts, print, reset)) return true;
    const std::string key = word_key(4);
    if (key != "ASSI") return own(key);
    assign(flags.span());
    return true;
  });
}

// ---- Potential and listing ----

// The excess of calc over obs beyond the flat bottom of half-width err
// (|calc - obs| = err included in the bottom); err is used as stored.
inline double para_excess(double calc, double obs, double err) {
  const double d = calc - obs;
  if (d < 0.0 && -d > err) return d + err;
  if (d > 0.0 && d > err) return d - err;
  return 0.0;
}

// Restraints an evaluation or listing passed over because they name atoms
// beyond NATOM; one warning per run.
struct BeyondAtoms {
  std::int64_t count = 0;
  void report(std::string_view routine, std::int64_t natom) const;
};

// The observed value a listing shows and the deviation it scores.
struct ParaShown {
  double obs = 0.0, delta = 0.0;
};
// From the calculated value, the first value and the error.
using ParaDeviation = ParaShown (*)(double calc, double first, double err);

// What a listing prints of one statement.
struct ParaListing {
  std::span<const std::string_view> header;  // records before the first class
  std::size_t rule = 60;                     // "=" characters above each violation
  std::string_view set_m, set_n;             // labels of the two listed roles
  std::size_t role_m = 0, role_n = 0;        // the roles listed
  std::string_view set_o = {};               // a third listed role when not empty
  std::size_t role_o = 0;
  ParaDeviation deviation = nullptr;         // none: the first value observed, the flat-bottomed excess
};
struct ParaListed {
  double rms = 0.0, violations = 0.0;
};
// Records of the listing on PRINT_UNIT ("\n" separates records).
void para_print(std::string_view record);
// Nine blanks, then " " and the 4-character SEGID, RESID, RESNAME and NAME.
std::string para_atom_line(std::int64_t atom);
// "  Calc:  <F8.3>  Obs:  <F8.3>" and "  Error:  <F8.3>  Delta:  <F8.3>".
std::string para_value_lines(double calc, double obs, double err, double delta);
// The violations of the flagged classes at threshold t on PRINT_UNIT, from the
// calculated values (the last value) left by the analysis; restraints naming
// atoms beyond NATOM are passed over and counted in beyond.
template <std::size_t R, std::size_t V>
ParaListed para_listing(const ParaTable<R, V>& t, const ParaListing& how, double threshold, BeyondAtoms& beyond) {
  for (std::string_view line : how.header) para_print(line);
  const std::int64_t natom = para_natom();
  double sum = 0.0, examined = 0.0, violations = 0.0;
  walk_classes(
      t.runs.END, t.runs.COUNT,
      [&](std::int64_t c) {
        if (t.PRINT[static_cast<std::size_t>(c)]) para_print("Class " + para_class_name(t.runs, c));
      },
      [&](std::int64_t n, std::int64_t c) {
        if (!t.PRINT[static_cast<std::size_t>(c)]) return;
        for (std::size_t a = 0; a < R; ++a)
          for (std::int64_t k = t.PTR[a][n - 1]; k < t.PTR[a][n]; ++k)
            if (t.LIST[a][k] > natom) return void(++beyond.count);
        const double calc = t.value(V - 1, n), err = t.value(V - 2, n);
        const ParaShown shown = how.deviation ? how.deviation(calc, t.value(0, n), err)
                                              : ParaShown{t.value(0, n), para_excess(calc, t.value(0, n), err)};
        const double obs = shown.obs, delta = shown.delta;
        sum += delta * delta;
        examined += 1.0;
        if (!(std::abs(delta) >= threshold)) return;
        violations += 1.0;
        para_print(std::string(how.rule, '='));
        para_print(how.set_m);
        for (std::int64_t k = t.PTR[how.role_m][n - 1]; k < t.PTR[how.role_m][n]; ++k)
          para_print(para_atom_line(t.LIST[how.role_m][k]));
        para_print(how.set_n);
        for (std::int64_t k = t.PTR[how.role_n][n - 1]; k < t.PTR[how.role_n][n]; ++k)
          para_print(para_atom_line(t.LIST[how.role_n][k]));
        if (!how.set_o.empty()) {
          para_print(how.set_o);
          for (std::int64_t k = t.PTR[how.role_o][n - 1]; k < t.PTR[how.role_o][n]; ++k)
            para_print(para_atom_line(t.LIST[how.role_o][k]));
        }
        para_print(para_value_lines(calc, obs, err, delta));
      });
  return {examined > 0.0 ? std::sqrt(sum / examined) : 0.0, violations};
}

// ---- A term on the main coordinates ----

// What a term's kernel returns over its table.
struct ParaEval {
  double energy = 0.0;
  BeyondAtoms beyond;
  LeftOut left_out;
  bool layout_ok = true;  // every role of every restraint holds one atom
};
// The one atom of each role of restraint n into id.  False when a role
// holds another number of atoms (layout_ok cleared: a fault of the table)
// or an atom lies beyond natom (counted in beyond).
template <std::size_t R, std::size_t V>
[[nodiscard]] bool para_restraint_atoms(const ParaTable<R, V>& t, std::int64_t n, std::int64_t natom, std::array<std::int64_t, R>& id,
                          ParaEval& ev) {
  for (std::size_t a = 0; a < R; ++a) {
    const std::int64_t* p = t.PTR[a].data();
    if (p[n] - p[n - 1] != 1) return ev.layout_ok = false;
    id[a] = t.LIST[a].data()[p[n - 1]];
  }
  for (std::int64_t a : id)
    if (a > natom) return ++ev.beyond.count, false;
  return true;
}
// MODE "ANALYZE", compared on 7 characters.
[[nodiscard]] bool para_is_analyze(std::string_view mode);
// kernel(r, g, calc) on the main coordinates: in "ANALYZE" mode (analyze)
// with the values stored in calc and no gradient, else adding the gradient
// to DX, DY, DZ.  A layout fault stops the run through wrndie(-5, routine,
// "Fatal Coding Error") and gives energy 0; restraints left out for
// non-finite values are reported.
template <class Kernel>
ParaEval para_main_term(std::string_view routine, bool analyze, std::span<double> calc, Kernel&& kernel) {
  const AtomFrame f = main_atom_frame();
  ParaEval ev = kernel(f.r, analyze ? nullptr : &f.g, analyze ? calc : std::span<double>{});
  if (!ev.layout_ok) {
    wrndie(-5, routine, "Fatal Coding Error");
    ev.energy = 0.0;
  }
  ev.left_out.report(routine);
  return ev;
}
// The end of PRINt after the analysis ev: the listing, the warning of
// restraints beyond NATOM, $RESULT and $VIOLATIONS.
void para_declare_listed(const ParaListed& got);
template <std::size_t R, std::size_t V>
void para_print_listing(const ParaTable<R, V>& t, const ParaListing& how, double threshold, const ParaEval& ev,
                        std::string_view routine) {
  BeyondAtoms listed;  // a part of those the analysis counted
  const ParaListed got = para_listing(t, how, threshold, listed);
  ev.beyond.report(routine, para_natom());
  para_declare_listed(got);
}

// The run of a store's one table on the main coordinates through its kernel
// energy(store, r, g, calc): the store's ENERGY set, in "ANALYZE" mode the
// calculated values stored in calc.
template <class Store>
using ParaStoreKernel = ParaEval (*)(const Store&, const Positions&, const Gradient*, std::span<double>);
template <class Store>
ParaEval para_store_run(Store& s, ParaStoreKernel<Store> kernel, std::span<double> calc, std::string_view routine,
                        bool analyze) {
  ParaEval ev = para_main_term(routine, analyze, calc, [&](const Positions& r, const Gradient* g, std::span<double> c) {
    return kernel(s, r, g, c);
  });
  s.ENERGY = ev.energy;
  return ev;
}
// The energy term after its run: the atoms beyond the structure reported, e set.
void para_term_energy(const ParaEval& ev, std::string_view routine, double& e);
// A one-table statement's term and PRINt listing on the main coordinates.
template <class Store>
struct ParaStoreTerm {
  Store& (*store)();
  ParaStoreKernel<Store> kernel;
  std::size_t calc;  // the VALUE row of the calculated values
  std::string_view routine;
  const ParaListing& listing;

  ParaEval run(bool analyze) const {
    Store& s = store();
    return para_store_run(s, kernel, s.table.VALUE[calc].span(), routine, analyze);
  }
  void energy(double& e, std::string_view mode) const { para_term_energy(run(para_is_analyze(mode)), routine, e); }
  void print(double threshold) const { para_print_listing(store().table, listing, threshold, run(true), routine); }
};
// Start-up's end for a store: no arrays, no class printed, no energy.
template <class Store>
void para_store_init(Store& s) {
  s.table.release();
  s.table.PRINT.fill(false);
  s.ENERGY = 0.0;
}

// ---- The anisotropy tensor of a direction ----

// The anisotropy term A1 (3 cos^2 theta - 1) + 1.5 A2 sin^2 theta cos 2phi of
// a direction, and its gradient with respect to v, z, x and y (zero where the
// direction is undefined).  The gradient is formed in cos theta, p and q, so
// it stays finite where sin theta = 0.
struct TensorValue {
  double value = 0.0;
  TorsionVec dv{}, dz{}, dx{}, dy{};
};
TensorValue tensor_value(const FrameAxes& axes, const FrameDirection& f, TorsionVec v, double a1, double a2,
                         bool gradient);

}  // namespace zeb
