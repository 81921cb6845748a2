// What the NMR restraint statements share: the table of class runs with its insert rules, the class walk, the PRINt THREshold frame, the statement loop of a class table with a curve, atom selections and labels, and the report of left-out restraints.
#pragma once

// Usual usage (a statement with classes):
//   ClassRuns runs{10};  runs.reset("DEFAULT");
//   CLASs:  runs.select(name)  (Opened / Found / Full)
//   FORCe:  runs.default_current(); params[runs.CURRENT] = ...
//   ASSIgn: read every value first, then
//           const std::int64_t p = runs.insert(ClassInsert::BeforeLast, [&](std::int64_t from) { move entries from..COUNT up one });
//           store the restraint at p
//   energy: walk_classes(runs.END, runs.COUNT, [&](std::int64_t c) { load class c }, [&](std::int64_t r, std::int64_t c) { ... });
// Class c owns the restraints END[c-1]+1 .. END[c] (END[0] = 0): one
// contiguous run per class in class order, possibly empty, the last class in
// use ending at COUNT.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "energy/ebond.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "services/heap_array.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {

// Where ASSIgn puts a restraint when its class was selected again by name.
enum class ClassInsert {
  BeforeLast,  // in front of the class's former last restraint; into an empty run right after the runs before it
  AfterLast,   // behind the class's last restraint
  Never,       // at the end of the table, whatever the class
};

struct ClassRuns {
  explicit ClassRuns(std::int64_t capacity) : CAPACITY(capacity) { reset("DEFAULT"); }

  std::int64_t CAPACITY;            // classes a statement can hold
  std::vector<std::int64_t> END;    // [c], c = 0..CAPACITY; END[0] = 0
  std::vector<std::string> NAME;    // [c], c = 1..CAPACITY: used characters
  std::int64_t COUNT = 0;           // restraints stored
  std::int64_t NCLASSES = 0;        // classes in use
  std::int64_t CURRENT = 0;         // class of FORCe, COEFficient, ASSIgn ...; 0 = none yet
  std::int64_t MODE = 1;            // 1: ASSIgn appends (CURRENT is the newest class); 2: it inserts

  // No classes, no restraints, every name preset.
  void reset(std::string_view preset);
  // Class 1 becomes current (in use, with the name it holds) when none is.
  void default_current();

  enum class Select { Found, Opened, Full };
  // CLASs: the class of that name (first matching, compared as stored) becomes
  // current with MODE 2; otherwise a new class opens behind the last
  // restraint with MODE 1.  Full: all classes in use, nothing changes (the
  // current class and its mode stay).
  Select select(std::string_view name);

  // Places one new restraint of the current class (default_current first)
  // and returns its position.  shift(from) must move the restraints
  // from..COUNT (the count before the insert) up by one place; it is not
  // called when nothing moves.  COUNT and the ends are updated.  The caller
  // checks COUNT against its capacity first.
  template <class Shift>
  std::int64_t insert(ClassInsert rule, Shift&& shift) {
    default_current();
    const std::int64_t c = CURRENT;
    if (rule == ClassInsert::Never || (MODE == 1 && c == NCLASSES)) {
      ++COUNT;
      END[static_cast<std::size_t>(c)] = COUNT;
      return COUNT;
    }
    const std::int64_t e = END[static_cast<std::size_t>(c)];
    const bool empty = e == END[static_cast<std::size_t>(c - 1)];
    const std::int64_t p = rule == ClassInsert::BeforeLast && MODE == 2 && !empty ? e : e + 1;
    if (p <= COUNT) shift(p);
    ++COUNT;
    grow_from(c);
    return p;
  }

  // First and last restraint of class c (last < first: empty run).
  std::int64_t first(std::int64_t c) const { return END[static_cast<std::size_t>(c - 1)] + 1; }
  std::int64_t last(std::int64_t c) const { return END[static_cast<std::size_t>(c)]; }

 private:
  // Ends of class c and of every later class in use grow by one.
  void grow_from(std::int64_t c) {
    for (std::int64_t k = c; k <= NCLASSES; ++k) ++END[static_cast<std::size_t>(k)];
  }
};

// CLASs name of a statement: runs.select(name); a full table is reported by
// the parse errors "Too many classes." and "Increase <capacity> and
// recompile." of routine, then wrndie(-5, stop_routine, message).
ClassRuns::Select select_class(ClassRuns& runs, std::string_view name, std::string_view routine,
                               std::string_view capacity, std::string_view stop_routine, std::string_view message);
// The end of an ASSIgn's words: whether its restraint is stored.  Not when
// the table was full (reported at its start), nor when a selection was empty
// (the parse error "no atoms in one or more selections. Ignoring this
// entry." of routine) or numbers refused a value (reported as read).
[[nodiscard]] bool entry_stored(bool full, bool missing, bool refused, std::string_view routine);

// The release after STOP and the eraser on an atom-list change of a
// restraint store (allocated() tells whether its arrays exist): the eraser
// shows its warning, then releases the arrays and resets the store.
template <class Store>
void release_store(Store& s, void (*release)(Store&)) {
  if (s.allocated()) release(s);
}
void show_erased(std::string_view warning);
template <class Store>
void erase_store(Store& s, std::string_view warning, void (*release)(Store&), void (*defaults)()) {
  if (!s.allocated()) return;
  show_erased(warning);
  release(s);
  defaults();
}

// CLASsification: "class name =" (four characters) selected as select_class
// does; true when it opened a new class.
bool read_class(ClassRuns& runs, std::string_view routine, std::string_view capacity, std::string_view stop_routine,
                std::string_view message);
// The start of an ASSIgn: with count restraints in nres slots the table is
// full, reported by the parse errors "Too many assignments." and "Increase
// NREStraints and run again." of routine, then wrndie(-1, stop_routine,
// message), and false; otherwise class 1 becomes current when none is, and true.
[[nodiscard]] bool assign_room(ClassRuns& runs, std::int64_t nres, std::string_view routine, std::string_view stop_routine,
                 std::string_view message);

// The walk of the energy terms and listings: restraints 1..count in order,
// the class moving on (past empty runs) while its end is below the restraint.
// enter(c) is called for class 1 first and for every class the walk steps
// into; visit(r, c) for each restraint.
template <class Enter, class Visit>
void walk_classes(std::span<const std::int64_t> end, std::int64_t count, Enter&& enter, Visit&& visit) {
  const std::int64_t last = static_cast<std::int64_t>(end.size()) - 1;
  std::int64_t c = 1;
  enter(c);
  for (std::int64_t r = 1; r <= count; ++r) {
    while (c < last && end[static_cast<std::size_t>(c)] < r) enter(++c);
    visit(r, c);
  }
}

// The prompts and messages of PRINt THREshold; statements differ in their spelling.
struct PrintTexts {
  std::string_view print_prompt = "PRINt>";
  std::string_view no_threshold = "print expects THREshold parameter.";
  std::string_view negative = "cutoff must be positive.";
  std::string_view classes_prompt = "ALL or CLASs>";
  std::string_view name_prompt = "class name =";
};

// PRINt THREshold t: the word after the print prompt must begin with THRE,
// else the parse error no_threshold and false; t is read after
// "THREshold =", a negative t reported (negative) and taken as its magnitude.
[[nodiscard]] bool read_print_threshold(std::string_view routine, double& threshold, const PrintTexts& texts = {});

// The classes prompt: ALL sets the flag of every class in use, CLASs name the
// flags of the classes of that name (the others cleared); any other word
// sets every flag, after the parse error `other` unless it is empty.
// flags[c] for c = 1..NCLASSES.
void read_print_classes(std::string_view routine, std::string_view other, const ClassRuns& runs,
                        std::span<bool> flags, const PrintTexts& texts = {});

// NREStraints n of slot_bytes each: false, after wrndie (level -5, routine)
// naming "NREStraints=<n>" as typed, when the machine's memory cannot hold
// them (so that no size computed from n can overflow).
[[nodiscard]] bool nrestraints_in_memory(std::string_view routine, std::int64_t n, double slot_bytes);
// NREStraints n with `count` restraints stored: false, after a parse error
// of routine, when n is negative or below the count (the stored restraints
// would not fit), or when memory cannot hold n slots (nrestraints_in_memory).
[[nodiscard]] bool nrestraints_fit(std::string_view routine, std::int64_t n, std::int64_t count, double slot_bytes);
// NREStraints: "number of slots =" into n (the current size shown); true
// when the stored restraints fit it, so the caller moves them into arrays of
// that size; otherwise nothing changes (nrestraints_fit reported why).
[[nodiscard]] bool read_nrestraints(std::string_view routine, std::int64_t current, std::int64_t count, std::int64_t& n,
                                    double slot_bytes);

// A statement of a class table with a curve (COUPling, ONEBond): its words,
// its store's slots and the routines of its rows.
template <class Store>
struct ClassStatement {
  std::string_view prompt;                 // of the statement loop
  std::string_view help;                   // HELP's topic
  std::string_view routine;                // NREStraints' parse errors
  std::int64_t Store::*nres;               // the slots
  std::int64_t default_nres;               // the slots after RESEt
  double slot_bytes;                       // of one slot in the restraint arrays
  void (*release)(Store&);                 // the restraint arrays
  void (*resize)(Store&, std::int64_t n);  // to n slots (n > 0), the stored restraints kept
  void (*defaults)();                      // every field to its start-up default
  void (*classification)(Store&), (*coefficients)(Store&), (*force)(Store&), (*potential)(Store&),
      (*print)(Store&);
  void (*assign)(std::span<std::int64_t> flags);
};
// Start-up: the arrays released, every default.
template <class Store>
void restart_store(Store& s, const ClassStatement<Store>& st) {
  st.release(s);
  st.defaults();
}
// The arrays for n slots, the stored restraints kept (the caller checks that
// they fit); n <= 0: none.
template <class Store>
void size_store(Store& s, const ClassStatement<Store>& st, std::int64_t n) {
  s.*st.nres = n;
  if (n <= 0) return st.release(s);
  st.resize(s, n);
}
// RESEt: the start-up state with arrays of the default size.
template <class Store>
void reset_store(Store& s, const ClassStatement<Store>& st) {
  restart_store(s, st);
  size_store(s, st, st.default_nres);
}
// NREStraints: the stored restraints move into arrays of the size read;
// fewer slots than that would lose some (refused, nothing changes).
template <class Store>
void read_store_slots(Store& s, const ClassStatement<Store>& st) {
  std::int64_t n = 0;
  if (read_nrestraints(st.routine, s.*st.nres, s.runs.COUNT, n, st.slot_bytes)) size_store(s, st, n);
}
// The class table of a store emptied, every class's constants to their
// defaults by class_defaults(s, c).
template <class Store>
void default_classes(Store& s, void (*class_defaults)(Store&, std::size_t)) {
  s.runs.reset("DEFAULT");
  for (std::int64_t c = 1; c <= s.runs.CAPACITY; ++c) class_defaults(s, static_cast<std::size_t>(c));
}
// The statement from its first word to END: a scratch of NATOM flags for the
// selections, the arrays at their size unless they exist, then the rows
// HELP, CLAS, COEF, FORC, RESE, POTE, NRES, ASSI and PRIN; own() for the
// statement's other words (false for a word it does not know).
template <class Store, class Own>
void read_class_statement(Store& s, const ClassStatement<Store>& st, Own&& own) {
  HeapArray<std::int64_t> flags(mtf().NATOM);
  if (!s.allocated()) size_store(s, st, s.*st.nres);
  parse_block(st.prompt, [&] {
    const std::string key = word_key(4);
    if (key == "HELP") zebhelp(st.help);
    else if (key == "CLAS") st.classification(s);
    else if (key == "COEF") st.coefficients(s);
    else if (key == "FORC") st.force(s);
    else if (key == "RESE") reset_store(s, st);
    else if (key == "POTE") st.potential(s);
    else if (key == "NRES") read_store_slots(s, st);
    else if (key == "ASSI") st.assign(flags.span());
    else if (key == "PRIN") st.print(s);
    else return own();
    return true;
  });
}

// One atom of an ASSIgn: reads a selection into flags (NATOM entries) and
// gives its lowest-numbered atom; a selection of several atoms is reported as
// "more than 1 atom in <noun> for atom <letter>. Using first" (letter '\0':
// "more than 1 atom in <noun>. Using first").  False (atom 0) when it
// selects nothing.
[[nodiscard]] bool read_one_atom(std::string_view routine, char letter, std::span<std::int64_t> flags, std::int64_t& atom,
                   std::string_view noun = "selection");
// The same with the atom named by a label of several characters ("Ci-1").
[[nodiscard]] bool read_one_atom(std::string_view routine, std::string_view label, std::span<std::int64_t> flags,
                   std::int64_t& atom, std::string_view noun = "selection");

// The numbers of one restraint entry (ASSIgn, OBSErved): a word that is no
// number refuses the whole entry, which is never stored with a 0 in that
// number's place.  Under the reader's own report the first such word gets
// the parse error "a number could not be read. Ignoring this entry." of
// routine.
struct EntryNumbers {
  std::string_view routine;
  bool unreadable = false;
  void real(std::string_view prompt, double& v);
  void integer(std::string_view prompt, std::int64_t& v);
  [[nodiscard]] bool refused() const { return unreadable; }
  // Refuses the entry for another reason, with its own parse error (the first only).
  void refuse(std::string_view message);
};

// POTEntial SQUAre|HARMonic of a statement with one setting for all classes:
// code 1 (square well) or 2 (harmonic) with "using square well potential." or
// "using harmonic potential." on the print file; any other word is the parse
// error "unknown potential. Using square well." and the square well.
void read_square_or_harmonic(std::string_view routine, std::int64_t& code);

// A class name read as a whole word after prompt: its first `length`
// characters, trailing blanks dropped.
std::string read_class_name(std::string_view prompt, std::size_t length);

// A grid point without data in the conformational database grids: 1.0e20
// taken in single precision; any value above 1.0e17 (single) is no data.
inline constexpr double GRID_UNSET = static_cast<double>(1.0e20f);
inline constexpr double GRID_NO_DATA = static_cast<double>(1.0e17f);
// FORCeconstant of the current class (class 1 made when none is): its value
// shown, "force constant =" read and "<echo><class> to <F8.3>" on the print
// file; the value read into force[class] (rounded as the array keeps it).
double read_force_echoed(const ClassRuns& runs, double shown, std::string_view echo);
template <class Array>
void read_class_force(ClassRuns& runs, Array& force, std::string_view echo) {
  runs.default_current();
  const auto c = static_cast<std::size_t>(runs.CURRENT);
  force[c] = static_cast<typename Array::value_type>(read_force_echoed(runs, force[c], echo));
}

// Entries from..n of an array with `per` values a restraint move up one
// place: room for a restraint inserted at from.
template <class T>
void shift_entries_up(HeapArray<T>& a, std::int64_t from, std::int64_t n, std::int64_t per = 1) {
  T* d = a.data();
  std::copy_backward(d + per * (from - 1), d + per * n, d + per * (n + 1));
}

// The grid released, then one of n points without data (none for n <= 0).
void fresh_grid(HeapArray<double>& grid, std::int64_t n);

// Text padded with blanks (or cut) to n characters.
std::string pad_name(std::string_view s, std::size_t n);
// SEGID, RESID, RESNAME and NAME of an atom, four characters each.
std::array<std::string, 4> atom_fields(std::int64_t atom);

// A term on the main coordinates through kernel(r, g, analyze, calc,
// left_out): MODE "ANALYZE" has the calculated values stored in calc, any
// other mode passes none; the restraints left out are reported by routine.
// Defined below the left-out count.
template <class Kernel>
double restraint_term(std::string_view mode, std::span<double> calc, std::string_view routine, Kernel&& kernel);

// The registrations of a restraint statement whose table refers to atom
// numbers: its energy term (in "ENERGY " mode), its eraser on an atom-list
// change, the statement, its start-up routine and its release after STOP.
struct RestraintRegistrar {
  struct Routine {
    std::string_view name;
    void (*run)();
  };
  RestraintRegistrar(std::string_view keyword, void (*read)(), int term_slot, void (*term)(double&, std::string_view),
                     ScratcStep scratc_step, void (*erase)(), Routine init, Routine release);
};

// The main coordinates and the gradient DX, DY, DZ of the NATOM atoms.
struct AtomFrame {
  Positions r;
  Gradient g;
};
AtomFrame main_atom_frame();

// Restraints a term left out because their energy or gradient was not
// finite: the count and the first, reported once per evaluation through
// wrndie at level -5.
struct LeftOut {
  std::int64_t count = 0, first = 0;
  void note(std::int64_t r) {
    if (count++ == 0) first = r;
  }
  void report(std::string_view routine) const;
};

template <class Kernel>
double restraint_term(std::string_view mode, std::span<double> calc, std::string_view routine, Kernel&& kernel) {
  const bool analyze = mode == "ANALYZE";
  LeftOut left_out;
  const AtomFrame f = main_atom_frame();
  const double e = kernel(f.r, f.g, analyze, analyze ? calc : std::span<double>{}, left_out);
  left_out.report(routine);
  return e;
}

}  // namespace zeb
