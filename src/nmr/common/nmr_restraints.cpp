// What the NMR restraint statements share: the table of class runs with its insert rules, the class walk, the PRINt THREshold frame, atom selections and labels, and the report of left-out restraints.
#include "nmr/common/nmr_restraints.hpp"

#include <algorithm>
#include <cmath>

#include "energy/energy.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/zeb.hpp"
#include "model/read_selection.hpp"
#include "services/array.hpp"
#include "services/checked_int.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

// Names are kept and compared without trailing blanks, so "CA  " and "CA" count as the same class.
// Leading and inner blanks stay, and an all-blank text becomes empty.
std::string used(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

void ClassRuns::reset(std::string_view preset) {
  // One entry more than CAPACITY lets the class number serve as the index. END[0] stays 0, so the
  // run of class 1 starts at restraint 1 without a special case.
  const auto n = static_cast<std::size_t>(CAPACITY + 1);
  END.assign(n, 0);
  NAME.assign(n, used(preset));
  NAME[0].clear();
  COUNT = 0;
  NCLASSES = 0;
  CURRENT = 0;
  MODE = 1;
}

// MODE is left as it is: after a reset it is 1, so the first insert into class 1 appends.
void ClassRuns::default_current() {
  if (CURRENT != 0) return;
  CURRENT = 1;
  NCLASSES = std::max<std::int64_t>(NCLASSES, 1);
}

ClassRuns::Select ClassRuns::select(std::string_view name) {
  const std::string n = used(name);
  // Only classes in use are searched. After reset("DEFAULT") every slot holds that name, yet
  // selecting DEFAULT then opens class 1 instead of finding it.
  for (std::int64_t c = 1; c <= NCLASSES; ++c) {
    if (NAME[static_cast<std::size_t>(c)] == n) {
      CURRENT = c;
      MODE = 2;
      return Select::Found;
    }
  }
  // Tested after the search, so a full table still lets an existing class be selected again.
  if (NCLASSES >= CAPACITY) return Select::Full;
  ++NCLASSES;
  CURRENT = NCLASSES;
  MODE = 1;
  NAME[static_cast<std::size_t>(CURRENT)] = n;
  // The new run starts empty behind the last restraint: with COUNT 5 its end is 5, and the next
  // append makes restraint 6 its first and moves the end to 6.
  END[static_cast<std::size_t>(CURRENT)] = COUNT;
  return Select::Opened;
}

ClassRuns::Select select_class(ClassRuns& runs, std::string_view name, std::string_view routine,
                               std::string_view capacity, std::string_view stop_routine, std::string_view message) {
  const ClassRuns::Select got = runs.select(name);
  if (got == ClassRuns::Select::Full) {
    dsperr(routine, "Too many classes.");
    dsperr(routine, "Increase " + std::string(capacity) + " and recompile.");
    wrndie(-5, stop_routine, message);
  }
  // If wrndie returns after Full, the previously current class is still selected, so a caller that
  // goes on must look at this result.
  return got;
}

bool assign_room(ClassRuns& runs, std::int64_t nres, std::string_view routine, std::string_view stop_routine,
                 std::string_view message) {
  // Tested before default_current, so a refused entry leaves the class table untouched. With nres
  // 0 even the first entry is refused.
  if (runs.COUNT >= nres) {
    dsperr(routine, "Too many assignments.");
    dsperr(routine, "Increase NREStraints and run again.");
    wrndie(-1, stop_routine, message);
    return false;
  }
  runs.default_current();
  return true;
}

bool read_print_threshold(std::string_view routine, double& threshold, const PrintTexts& texts) {
  nextwd(texts.print_prompt);
  if (word_key(4) != "THRE") {
    dsperr(routine, texts.no_threshold);
    return false;
  }
  nextf("THREshold =", threshold);
  if (threshold < 0.0) {
    dsperr(routine, texts.negative);
    // A typed -0.5 is used as 0.5; the sign alone does not stop the print.
    threshold = std::abs(threshold);
  }
  return true;
}

void read_print_classes(std::string_view routine, std::string_view other, const ClassRuns& runs,
                        std::span<bool> flags, const PrintTexts& texts) {
  std::string word = "    ";
  nexta4(texts.classes_prompt, word);
  // Entry 0 of flags is unused, so 11 flags serve at most 10 classes. An empty span gives -1 and
  // no loop runs.
  const std::int64_t n = std::min<std::int64_t>(runs.NCLASSES, static_cast<std::int64_t>(flags.size()) - 1);
  // Three letters decide here, so the blank that pads ALL to four characters does not matter.
  if (word.substr(0, 3) == "ALL") {
    for (std::int64_t c = 1; c <= n; ++c) flags[static_cast<std::size_t>(c)] = true;
  } else if (word == "CLAS") {
    std::string name = "    ";
    nexta4(texts.name_prompt, name);
    const std::string want = used(name);
    // Each flag is assigned, not just set, which clears earlier choices. A name that matches no
    // class leaves them all false, without a message.
    for (std::int64_t c = 1; c <= n; ++c)
      flags[static_cast<std::size_t>(c)] = runs.NAME[static_cast<std::size_t>(c)] == want;
  } else {
    if (!other.empty()) dsperr(routine, other);
    for (std::int64_t c = 1; c <= n; ++c) flags[static_cast<std::size_t>(c)] = true;
  }
}

bool nrestraints_in_memory(std::string_view routine, std::int64_t n, double slot_bytes) {
  return fits_memory(static_cast<double>(n), slot_bytes, routine, "NREStraints=" + std::to_string(n));
}

bool nrestraints_fit(std::string_view routine, std::int64_t n, std::int64_t count, double slot_bytes) {
  if (n < 0) {
    dsperr(routine, "negative number of slots. NREStraints not changed.");
    return false;
  }
  // Exactly as many slots as stored restraints is accepted, as is 0 when nothing is stored.
  if (n < count) {
    dsperr(routine, "fewer slots than restraints stored. NREStraints not changed.");
    return false;
  }
  return nrestraints_in_memory(routine, n, slot_bytes);
}

bool read_one_atom(std::string_view routine, std::string_view label, std::span<std::int64_t> flags,
                   std::int64_t& atom, std::string_view noun) {
  // Cleared first, so a failed or empty selection cannot leave the atom of an earlier call behind.
  atom = 0;
  std::int64_t count = 0;
  if (!read_atom_selection(routine, flags, count) || count < 1) return false;
  // From here the array holds atom numbers in place of selection flags, which is why its first
  // entry is the atom. The check for an empty selection has to come before this.
  makind(flags);
  if (count > 1) {
    const std::string what = "more than 1 atom in " + std::string(noun);
    dsperr(routine, label.empty() ? what + ". Using first"
                                  : what + " for atom " + std::string(label) + ". Using first");
  }
  atom = flags[0];
  return true;
}

bool read_one_atom(std::string_view routine, char letter, std::span<std::int64_t> flags, std::int64_t& atom,
                   std::string_view noun) {
  // The view points at this function's own copy of the letter, which lives until the call returns.
  return read_one_atom(routine, letter == '\0' ? std::string_view{} : std::string_view(&letter, 1), flags, atom, noun);
}

void EntryNumbers::refuse(std::string_view message) {
  // Later refusals stay silent, but real and integer go on reading, so the entry's remaining words
  // are still consumed.
  if (!unreadable) dsperr(routine, message);
  unreadable = true;
}

void EntryNumbers::real(std::string_view prompt, double& v) {
  Reader& r = rdr();
  // Cleared so that an error left by an earlier read is not blamed on this number.
  r.ERROR_FLAG = false;
  nextf(prompt, v);
  if (r.ERROR_FLAG) refuse("a number could not be read. Ignoring this entry.");
}

void EntryNumbers::integer(std::string_view prompt, std::int64_t& v) {
  Reader& r = rdr();
  r.ERROR_FLAG = false;
  nexti(prompt, v);
  if (r.ERROR_FLAG) refuse("a number could not be read. Ignoring this entry.");
}

void read_square_or_harmonic(std::string_view routine, std::int64_t& code) {
  // The word starts as the present setting; any code other than 2 counts as square well.
  std::string word = code == 2 ? "HARM" : "SQUA";
  nexta4("potential type =", word);
  if (word == "HARM") {
    code = 2;
    put_line(units().PRINT_UNIT, "using harmonic potential.");
    return;
  }
  if (word == "SQUA") put_line(units().PRINT_UNIT, "using square well potential.");
  else dsperr(routine, "unknown potential. Using square well.");
  // Reached for SQUA and for an unknown word alike, so a mistyped word also replaces a harmonic
  // setting.
  code = 1;
}

bool entry_stored(bool full, bool missing, bool refused, std::string_view routine) {
  // The full table comes first and silently because assign_room has reported it. An empty
  // selection is reported even when a number was refused too.
  if (full) return false;
  if (missing) {
    dsperr(routine, "no atoms in one or more selections. Ignoring this entry.");
    return false;
  }
  return !refused;
}

void show_erased(std::string_view warning) { wrout(warning); }

bool read_nrestraints(std::string_view routine, std::int64_t current, std::int64_t count, std::int64_t& n,
                      double slot_bytes) {
  n = current;
  nexti("number of slots =", n);
  // n already holds the typed number when this returns false, so callers may use it only on true.
  return nrestraints_fit(routine, n, count, slot_bytes);
}

bool read_class(ClassRuns& runs, std::string_view routine, std::string_view capacity, std::string_view stop_routine,
                std::string_view message) {
  std::string name = "    ";
  nexta4("class name =", name);
  // False covers both an existing class and a full table; only a new class gives true.
  return select_class(runs, name, routine, capacity, stop_routine, message) == ClassRuns::Select::Opened;
}

std::string read_class_name(std::string_view prompt, std::size_t length) {
  nextwd(prompt);
  // The cut comes before the trimming: with length 4, "HELIX" becomes "HELI".
  return used(std::string_view(rdr().CURRENT_WORD).substr(0, length));
}

void fresh_grid(HeapArray<double>& grid, std::int64_t n) {
  // The old grid is released before the new one is allocated, so the two never occupy memory
  // together.
  grid.reset();
  if (n <= 0) return;
  grid = HeapArray<double>(n);
  std::fill(grid.data(), grid.data() + n, GRID_UNSET);
}

double read_force_echoed(const ClassRuns& runs, double shown, std::string_view echo) {
  double k = shown;
  nextf("force constant =", k);
  // Needs a current class, which read_class_force ensures through default_current. The echo shows
  // the value as read, before the array's type rounds it.
  put_line(units().PRINT_UNIT, std::string(echo) + pad_name(runs.NAME[static_cast<std::size_t>(runs.CURRENT)], 8) + " to " +
                                   ff::F(k, 8, 3));
  return k;
}

RestraintRegistrar::RestraintRegistrar(std::string_view keyword, void (*read)(), int term_slot,
                                       void (*term)(double&, std::string_view), ScratcStep scratc_step, void (*erase)(),
                                       Routine init, Routine release) {
  // The lambda keeps its own copy of the function pointer, so it outlives this constructor.
  // "ENERGY " differs from "ANALYZE", so a term built on restraint_term stores no calculated
  // values in this mode.
  register_global_term(term_slot, [term](double& e) { term(e, "ENERGY "); });
  register_scratc(scratc_step, {{}, erase});
  register_statement(keyword, reading_data(read));  // restraint tables come in through it
  register_routine(init.name, init.run);
  register_routine(release.name, release.run);
}

std::string pad_name(std::string_view s, std::size_t n) {
  // Cut first, then padded: for n = 4, "CA" gives "CA  " and "GLYCINE" gives "GLYC".
  std::string t(s.substr(0, std::min(s.size(), n)));
  t.resize(n, ' ');
  return t;
}

std::array<std::string, 4> atom_fields(std::int64_t atom) {
  const Mtf& m = mtf();
  return {pad_name(m.SEGID(atom), 4), pad_name(m.RESID(atom), 4), pad_name(m.RESNAME(atom), 4),
          pad_name(m.NAME(atom), 4)};
}

AtomFrame main_atom_frame() {
  const std::int64_t n = std::max<std::int64_t>(mtf().NATOM, 0);
  Coord& c = coord();
  Deriv& d = deriv();
  // The arrays are brought to size before the spans are taken. The spans refer to the shared
  // stores, so kernels add to the gradient in place, and a later resize could leave them dangling.
  c.X.ensure(n), c.Y.ensure(n), c.Z.ensure(n);
  d.DX.ensure(n), d.DY.ensure(n), d.DZ.ensure(n);
  return {{c.X.span(n), c.Y.span(n), c.Z.span(n)}, {d.DX.span(n), d.DY.span(n), d.DZ.span(n)}};
}

void LeftOut::report(std::string_view routine) const {
  // Nothing is reported when no restraint was left out. Otherwise one message covers the
  // evaluation: after note(7) and note(9) it gives 2 restraints, first number 7.
  if (count == 0) return;
  wrndie(-5, routine,
         "energy or gradient not finite for " + std::to_string(count) + " restraint" + (count == 1 ? "" : "s") +
             ", first number " + std::to_string(first) + ": left out");
}

}  // namespace zeb
