// What the two anisotropy statements share: a store of bond vectors restrained in a frame of four pseudo-atoms, its statement, the energy walk with its potentials and gradient, and the listing.
#include "nmr/orientation/frame_restraints.hpp"

#include <algorithm>
#include <string>

#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

void echo(const std::string& line) { put_line(units().PRINT_UNIT, line); }

std::string class_name(const FrameStore& s, std::int64_t c) {
  return pad_name(s.runs.NAME[static_cast<std::size_t>(c)], 8);
}

// The order is a contract: origin, z, x, y, bond tail, bond head is the order in which ASSIgn
// reads its six selections, and read_frame_assign stores selection k in array k. Swapping two
// entries here would silently turn the frame or the bond.
std::array<HeapArray<std::int64_t>*, 6> atom_arrays(FrameStore& s) {
  return {&s.ORIGIN_ATOM, &s.Z_ATOM, &s.X_ATOM, &s.Y_ATOM, &s.BOND_ATOM1, &s.BOND_ATOM2};
}

// Releases all nine arrays together, since allocated() looks at ORIGIN_ATOM alone to answer for
// the whole set. The class table and NRES are untouched, so a caller that goes on using the store
// resets them itself.
void release_arrays(FrameStore& s) {
  for (HeapArray<std::int64_t>* a : atom_arrays(s)) a->reset();
  s.OBS.reset();
  s.ERR.reset();
  s.CALC.reset();
}

// Restraints from..COUNT move up one place with their atoms, observed values
// and errors (the calculated values are rewritten by every listing).
void shift_up(FrameStore& s, std::int64_t from) {
  const std::int64_t n = s.runs.COUNT;
  for (HeapArray<std::int64_t>* a : atom_arrays(s)) shift_entries_up(*a, from, n);
  shift_entries_up(s.OBS, from, n);
  shift_entries_up(s.ERR, from, n);
}

// ---- Sub-statements ----

void classification(FrameStore& s, const FrameStatement& text) {
  read_class(s.runs, text.routine, text.class_limit, text.read_routine, "Too many Anisotropy classes.");
}

void force(FrameStore& s) { read_class_force(s.runs, s.FORCE_CONSTANT, "Setting force const for class "); }

// Works in two passes: every coefficient is read into local arrays first, and the store is written
// only at the end, so a refused set leaves the class with its former values.
void coefficients(FrameStore& s, const FrameStatement& text) {
  s.runs.default_current();
  const auto c = static_cast<std::size_t>(s.runs.CURRENT);
  static constexpr const char* kPrompts[MAXFRAMECOEFS] = {"coefficient 0 =", "coefficient 1 =", "coefficient 2 =",
                                                          "coefficient 3 =", "coefficient 4 ="};
  std::array<double, MAXFRAMECOEFS> read{}, widened{};
  for (std::size_t k = 0; k < text.ncoef; ++k) {
    // Each read starts from the value the class already holds.
    read[k] = s.COEF[k][c];
    nextf(kPrompts[k], read[k]);
    // The check sees the number the energy will use, not the one typed: 1e-50 is nonzero as a
    // double but becomes 0 in single precision, which a test on the double would let through.
    widened[k] = static_cast<double>(static_cast<float>(read[k]));
  }
  if (text.accept && !text.accept(std::span<const double>(widened.data(), text.ncoef))) return;
  std::string line = "Setting coefficients for class " + class_name(s, s.runs.CURRENT) + "to";
  for (std::size_t k = 0; k < text.ncoef; ++k) line += ff::F(read[k], 8, 3);
  echo(line);
  for (std::size_t k = 0; k < text.ncoef; ++k) s.COEF[k][c] = static_cast<float>(read[k]);
}

// The defaults come before the allocation because they release the arrays and set NRES back; in
// the other order the store would end without arrays.
void reset(FrameStore& s) {
  release_arrays(s);
  frame_defaults(s);
  frame_alloc(s, FRAME_DEFAULT_NRES);
}

void potential(FrameStore& s, const FrameStatement& text) {
  // The word starts as the current setting. An unknown word does not keep that setting: it selects
  // the square well, even if harmonic was in force.
  std::string word = s.POTENTIAL == frame_code::HARMONIC ? "HARM" : "SQUA";
  nexta4("potential type =", word);
  if (word == "SQUA") {
    echo("using square well potential.");
    s.POTENTIAL = frame_code::SQUARE;
  } else if (word == "HARM") {
    echo("using harmonic potential.");
    s.POTENTIAL = frame_code::HARMONIC;
  } else {
    dsperr(text.routine, "unknown potential. Using square.");
    s.POTENTIAL = frame_code::SQUARE;
  }
}

void nrestraints(FrameStore& s, const FrameStatement& text) {
  std::int64_t n = 0;
  // The stored restraints move into the new arrays: a size they do not fit changes nothing.
  const double slot_bytes = 8.0 * static_cast<double>(atom_arrays(s).size() + 3);  // the atoms, OBS, ERR, CALC
  // With six atom arrays and three of reals a slot takes 8 * 9 = 72 bytes, so 1000 slots ask for
  // 72000.
  if (!read_nrestraints(text.routine, s.NRES, s.runs.COUNT, n, slot_bytes)) return;
  frame_alloc(s, n);
  echo(std::string(text.routine) + ": Allocating space for" + ff::I(n, 8));
  echo("number of constraints ");
}

void print(FrameStore& s, const FrameStatement& text) {
  double t = 0.0;
  if (!read_print_threshold(text.routine, t)) return;
  // The class flags must be set before the callback runs, because the listing selects its
  // restraints by them.
  read_print_classes(text.routine, "", s.runs, s.PRINT_CLASS);
  if (text.print) text.print(t);
}

}  // namespace

void frame_defaults(FrameStore& s) {
  release_arrays(s);
  s.runs.reset("DEFAULT");
  s.POTENTIAL = frame_code::SQUARE;
  s.NRES = FRAME_DEFAULT_NRES;
  s.FORCE_CONSTANT.fill(50.0f);
  for (FrameClassArray<float>& c : s.COEF) c.fill(1.0f);
}

void frame_alloc(FrameStore& s, std::int64_t n) {
  s.NRES = n;
  // Without arrays allocated() turns false, so the next statement starts again from the defaults
  // and 200 slots.
  if (n <= 0) {
    release_arrays(s);
    return;
  }
  for (HeapArray<std::int64_t>* a : atom_arrays(s)) a->resize(n);
  s.OBS.resize(n);
  s.ERR.resize(n);
  s.CALC.resize(n);
}

void frame_release(FrameStore& s) {
  if (s.allocated()) release_arrays(s);
}

// The stored atom numbers refer to the old atom list, so the restraints cannot outlive a change of
// it. Settings made in a store without arrays stay as they are.
void frame_erase(FrameStore& s, const FrameStatement& text) {
  if (!s.allocated()) return;
  wrout(text.erased);
  release_arrays(s);
  frame_defaults(s);
}

void read_frame_assign(FrameStore& s, const FrameStatement& text, std::span<std::int64_t> flags) {
  // A full table still reads the words of the ASSIgn, and keeps nothing.
  const bool full = !assign_room(s.runs, s.NRES, text.routine, text.prompt, text.full_message);
  std::array<std::int64_t, 6> atom{};
  bool missing = false;
  static constexpr char kLetters[] = "ijklmn";
  // A failed selection does not end the loop: the remaining selections and the two numbers are
  // still read, so the parser stays in step with the input.
  for (std::size_t k = 0; k < 6; ++k) {
    if (read_one_atom(text.routine, kLetters[k], flags, atom[k], "sel")) continue;
    dsperr(text.routine, "Error with atom selection");
    missing = true;
  }
  double obs = 0.0, err = 0.0;
  EntryNumbers numbers{text.routine};
  numbers.real("observed Anis =", obs);
  numbers.real("error in Anis =", err);
  if (full || missing || numbers.refused()) return;
  // The count and the class ends change only now, with the restraint complete.
  const std::int64_t r = s.runs.insert(ClassInsert::BeforeLast, [&](std::int64_t from) { shift_up(s, from); });
  // r counts from 1 and the arrays from 0. The insertion has already moved later entries up, so
  // slot r - 1 can be overwritten.
  const auto arrays = atom_arrays(s);
  for (std::size_t k = 0; k < 6; ++k) (*arrays[k])[r - 1] = atom[k];
  s.OBS[r - 1] = obs;
  s.ERR[r - 1] = err;
  s.CALC[r - 1] = 0.0;
}

void read_frame_statement(FrameStore& s, const FrameStatement& text) {
  // One scratch array serves every ASSIgn of the statement.
  HeapArray<std::int64_t> flags(mtf().NATOM);
  // Only a store without arrays is reset; a later statement therefore adds to the classes and
  // settings of the earlier ones.
  if (!s.allocated()) {
    frame_defaults(s);
    frame_alloc(s, s.NRES);
  }
  parse_block(text.prompt, [&] {
    const std::string key = word_key(4);
    if (key == "HELP") zebhelp(text.help);
    else if (key == "CLAS") classification(s, text);
    else if (key == "FORC") force(s);
    else if (key == "COEF") coefficients(s, text);
    else if (key == "RESE") reset(s);
    else if (key == "POTE") potential(s, text);
    else if (key == "NRES") nrestraints(s, text);
    else if (key == "ASSI") read_frame_assign(s, text, flags.span());
    else if (key == "PRIN") print(s, text);
    else return false;
    return true;
  });
}

// Reads CALC as it stands, so the analysis pass has to run first, as frame_print does.
FrameListing frame_listing(const FrameStore& s, double threshold, const std::array<std::string_view, 3>& heading) {
  for (std::string_view h : heading) echo(std::string(h));
  FrameListing out;
  const std::int64_t *B1 = s.BOND_ATOM1.data(), *B2 = s.BOND_ATOM2.data();
  const double *calc = s.CALC.data(), *obs = s.OBS.data();
  walk_classes(
      s.runs.END, s.runs.COUNT,
      [&](std::int64_t c) {
        if (s.PRINT_CLASS[static_cast<std::size_t>(c)]) echo("class " + class_name(s, c));
      },
      [&](std::int64_t r, std::int64_t c) {
        if (!s.PRINT_CLASS[static_cast<std::size_t>(c)]) return;
        const auto q = static_cast<std::size_t>(r - 1);
        const double delta = calc[q] - obs[q];
        // Summed before the threshold test, so the sum and count cover unlisted restraints too.
        // Differences of 0.3 and 0.6 at threshold 0.5 give sum 0.45, count 2 and one violation;
        // printsani then declares RESULT as sqrt(0.225), about 0.474.
        out.sum += delta * delta;
        ++out.count;
        // The comparison is strict, so a difference equal to the threshold is not listed. The
        // restraint's own ERR plays no part here.
        if (!(std::abs(delta) > threshold)) return;
        std::string line(5, ' ');
        for (std::int64_t a : {B1[q], B2[q]})
          for (const std::string& f : atom_fields(a)) line += " " + f;
        echo(line + ff::F(calc[q], 8, 3) + ff::F(obs[q], 8, 3) + ff::F(delta, 8, 3));
        ++out.violations;
      });
  return out;
}

}  // namespace zeb
