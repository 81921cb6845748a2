// The TEST statement: finite-difference check of the energy gradient (FIRSt) and the heap exerciser (HEAP).
#include "energy/test.hpp"

#include <algorithm>
#include <cmath>

#include "energy/energy.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "model/parmio.hpp"
#include "model/read_selection.hpp"
#include "services/fformat.hpp"
#include "services/heap.hpp"
#include "services/heap_array.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

// Checks the energy gradient against finite differences and lets a user allocate and free heap
// blocks by hand. testzeb reads one qualifier and passes control to test_first, which collects the
// options and then calls testfd, or to test_heap. Both readers run their own loop on the shared
// PARSER_DONE flag, clearing it before they start and again when they finish. testfd moves atoms
// in the shared coordinate store and puts them back from a saved copy.
void test_first() {
  Reader& r = rdr();
  const std::int64_t natom = mtf().NATOM;
  FirstDerivativeTest s;
  HeapArray<std::int64_t> flags(natom);
  // Without a SELEction every atom is tested, so nsel starts at natom to agree with the flags.
  std::fill(flags.span().begin(), flags.span().end(), 1);
  std::int64_t nsel = natom;
  bool whole = true;
  const std::string prompt = "TEST-FIRST>";
  pusend(prompt);
  r.PARSER_DONE = false;
  while (!r.PARSER_DONE) {
    nextwd(prompt);
    const std::string key = word_key(4);
    if (key == "HELP") {
      zebhelp("zeb-test-first");
    } else if (key == "STEP") {
      nextf("STEP=", s.step);
    } else if (word_key(3) == "TOL") {
      nextf("TOLerance=", s.tolerance);
    } else if (key == "MASS") {
      nextlo("MASS=", s.mass);
    } else if (key == "SELE") {
      read_atom_selection("TEST-FIRST", flags.span(), nsel).note(whole);
    } else {
      chkend(prompt, r.PARSER_DONE);
    }
  }
  // The flag was set by this block's own END; left set, it could also end the loop of an enclosing
  // parser.
  r.PARSER_DONE = false;
  if (!whole) {
    selection_refused("TEST FIRSt", "nothing computed");
    return;
  }
  testfd(s, flags.span(), nsel);
}

void test_heap() {
  Reader& r = rdr();
  // The level comes back also when a heap error ends the run.
  struct LevelGuard {
    std::int64_t saved = timer().MESSAGE_LEVEL;
    ~LevelGuard() { timer().MESSAGE_LEVEL = saved; }
  } guard;
  // The guard must be built before this line, because it saves the level that is being replaced.
  timer().MESSAGE_LEVEL = 15;
  const std::string prompt = "TESTHP>";
  pusend(prompt);
  r.PARSER_DONE = false;
  while (!r.PARSER_DONE) {
    nextwd(prompt);
    const std::string key = word_key(4);
    if (key == "HELP") {
      zebhelp("zeb-test-heap");
    } else if (key == "ALLO") {
      std::int64_t n = 0;
      nexti("ALLOcate=", n);
      // Set ahead of the allocation, so the mark is in place even if allhp does not return.
      heap_blocks_by_hand() = true;
      allhp(n);
    } else if (key == "FREE") {
      std::int64_t index = 0, n = 0;
      nexti("FREE (base)=", index);
      nexti("FREE (length)=", n);
      // Only a live block is handed to the heap: an index that is no block
      // would make it read arbitrary memory for the trailer.
      heap_blocks_by_hand() = true;
      // Index and length must both match a live block: one allocated with length 100 and freed
      // with length 96 gets the error and stays allocated. The index is tested first, so
      // heap_block_length is asked only about positive values.
      if (index > 0 && n >= 0 && heap_block_length(index) == n) frehp(index, n);
      else wrndie(-5, "FREHP", "corrupt heap");
    } else {
      chkend(prompt, r.PARSER_DONE);
    }
  }
  r.PARSER_DONE = false;
}

}  // namespace

// Returns a reference so that callers can set the mark as well as read it. It starts false, and
// this code never clears it.
bool& heap_blocks_by_hand() {
  static bool by_hand = false;
  return by_hand;
}

// Calls energy() once for the analytic gradient and six times for each selected atom, so 10 atoms
// cost 61 evaluations. Atoms are chosen by flags equal to 1; nsel serves only to return early when
// nothing is selected.
void testfd(const FirstDerivativeTest& s, std::span<const std::int64_t> flags, std::int64_t nsel) {
  if (nsel <= 0) return;
  Mtf& m = mtf();
  Coord& c = coord();
  Deriv& d = deriv();
  const std::int64_t natom = m.NATOM;
  // The result arrays have room for all atoms, but the selected ones are packed at the front. The
  // three loops below must therefore skip the same atoms and take X, Y, Z in the same order, or n
  // would pair unrelated values.
  HeapArray<double> analytic(3 * natom), finite(3 * natom), sx(natom), sy(natom), sz(natom);
  std::copy_n(c.X.data(), natom, sx.data());
  std::copy_n(c.Y.data(), natom, sy.data());
  std::copy_n(c.Z.data(), natom, sz.data());
  auto restore = [&] {
    std::copy_n(sx.data(), natom, c.X.data());
    std::copy_n(sy.data(), natom, c.Y.data());
    std::copy_n(sz.data(), natom, c.Z.data());
  };
  energy();
  std::int64_t n = 0;
  for (std::int64_t i = 1; i <= natom; ++i) {
    if (flags[static_cast<std::size_t>(i - 1)] != 1) continue;
    // Copied out now because the energy calls below work at displaced positions.
    analytic[n++] = d.DX(i), analytic[n++] = d.DY(i), analytic[n++] = d.DZ(i);
  }
  const double h = s.step;
  n = 0;
  for (std::int64_t i = 1; i <= natom; ++i) {
    if (flags[static_cast<std::size_t>(i - 1)] != 1) continue;
    for (Vec1<double>* axis : {&c.X, &c.Y, &c.Z}) {
      // Restoring from the copy keeps a single coordinate displaced at a time and leaves no
      // rounding behind, which adding and subtracting h could do.
      restore();
      (*axis)(i) += h;
      energy();
      const double ep = dener().RENR[slot::ENER];
      restore();
      (*axis)(i) -= h;
      energy();
      const double em = dener().RENR[slot::ENER];
      // Central difference: for an energy of x squared at x = 1 with h = 0.01, (1.0201 - 0.9801) /
      // 0.02 gives 2.
      finite[n++] = (ep - em) / (2.0 * h);
    }
  }
  wrout(" TESTFD: Parameters: STEP=" + ff::F(h, 10, 5) + "  MASSweighting=" + ff::L(s.mass, 1));
  wrout(" TESTFD: The following first derivatives differ by more than TOL=" + ff::F(s.tolerance, 12, 6));
  wrout("");
  wrout("  DIM." + std::string(9, ' ') + "ATOM" + std::string(17, ' ') + "ANALYTIC" + std::string(8, ' ') +
        "FINITE-DIFF" + std::string(5, ' ') + "DEVIATION");
  static const char* const kAxis[] = {" X", " Y", " Z"};
  std::int64_t within = 0;
  n = 0;
  for (std::int64_t i = 1; i <= natom; ++i) {
    if (flags[static_cast<std::size_t>(i - 1)] != 1) continue;
    for (int k = 0; k < 3; ++k, ++n) {
      const double a = analytic[n], f = finite[n];
      // The deviation is relative for gradients larger than 1 and absolute below that, so tiny
      // gradients do not inflate it. For a = 200 and f = 200.1 it is 0.0005, while the printed
      // column shows the plain difference 0.1.
      const double dev = std::abs(a - f) / std::max(1.0, std::abs(a));
      if (dev >= s.tolerance) {
        wrout(" " + ff::I(i, 4) + kAxis[k] + " ( " + pad4(m.SEGID(i)) + " " + pad4(m.RESID(i)) + " " +
              pad4(m.RESNAME(i)) + " " + pad4(m.NAME(i)) + ")" + ff::F(a, 15, 6) + ff::F(f, 15, 6) +
              ff::F(std::abs(a - f), 15, 6));
      } else {
        ++within;
      }
    }
  }
  wrout(" TESTFD: A total of" + ff::I(within, 6) + " elements were within the tolerance");
  // The last coordinate is still displaced by -h at this point. Only positions are put back: the
  // stored energies and derivatives remain those of the last displaced evaluation until energy()
  // runs again.
  restore();
}

void testzeb() {
  nextwd("TEST-qualifier=");
  const std::string key = word_key(4);
  if (key == "HELP") zebhelp("zeb-test");
  else if (key == "FIRS") test_first();
  else if (key == "HEAP") test_heap();
  else dsperr("TEST", "unknown qualifier");
}

namespace {
const StatementRegistrar test_stmt("TEST", [] { testzeb(); });
}  // namespace

}  // namespace zeb
