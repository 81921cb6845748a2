// Interaction groups: pairs of atom selections with per-atom membership codes and per-term weights (IGROup).
#include "energy/pig.hpp"

#include <algorithm>
#include <cmath>

#include "energy/energy.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "model/read_selection.hpp"
#include "services/fformat.hpp"
#include "services/heap.hpp"
#include "services/heap_array.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/string.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

// Keeps the table of interacting pairs: a heap array of per-atom membership codes for each pair,
// plus that pair's row of term weights in dener(). An IGROup statement runs from pig through pig2,
// which reads both selections before it touches the table, and then through interaction, which
// stores codes and weights. pigrset("INIT") has to run first, because it allocates the array of
// pair 1 that later resets and the first INTEraction reuse. The objects at the end connect the
// statement and the resets to the rest of the program.
void fill_weights(std::int64_t p, double v) {
  for (int t = 1; t <= NENERGY_TERMS; ++t) dener().weight(p, t) = v;
}

// The length goes to frehp in the same integ4 form that allocate used, so PAIRATOM_SIZE must stay
// intact until the block is freed. Zeroing the index makes a second release do nothing and makes
// membership() return an empty span.
void release(std::int64_t p) {
  InteractionGroups& g = igroups();
  if (g.PAIRATOM(p) != 0) frehp(g.PAIRATOM(p), integ4(g.PAIRATOM_SIZE(p)));
  g.PAIRATOM(p) = 0;
  g.PAIRATOM_SIZE(p) = 0;
}

// Overwrites the slot without freeing it, so the pair must already be released. The codes are not
// set here; the caller has to fill them.
std::int64_t allocate(std::int64_t p, std::int64_t n) {
  InteractionGroups& g = igroups();
  g.PAIRATOM(p) = allhp(integ4(n));
  g.PAIRATOM_SIZE(p) = n;
  return g.PAIRATOM(p);
}

// The WEIGhts block of one INTEraction into `w` (45 weights, [0] unused).
void read_weights(EnergyArray& w) {
  parse_block("WEIGHT>", [&] {
    const WildcardPattern pat(word_key(4));
    int first = 0;
    for (int t = 1; t <= NENERGY_TERMS; ++t) {
      if (pat.match(caenr().TERMNAME[static_cast<std::size_t>(t)])) {
        first = t;
        break;
      }
    }
    if (first == 0) return false;
    // The current weight of the first matching term is the starting value for the read, and the
    // result goes to every term the pattern matches. If terms 3 and 7 match with weights 1.0 and
    // 2.0, the read starts from 1.0 and both end up with the same value.
    double v = w[static_cast<std::size_t>(first)];
    nextf("WEIGHT>", v);
    for (int t = first; t <= NENERGY_TERMS; ++t)
      if (pat.match(caenr().TERMNAME[static_cast<std::size_t>(t)])) w[static_cast<std::size_t>(t)] = v;
    return true;
  });
}

void list_pairs() {
  InteractionGroups& g = igroups();
  Dener& d = dener();
  wrout(" INTE: " + ff::I(g.NPIG, 3) + " active pairs of interacting groups");
  for (std::int64_t i = 1; i <= g.NPIG; ++i) {
    // PAIRENER serves as the buffer for print2, so a listing leaves the weights of the last pair
    // in it.
    for (int t = 1; t <= NENERGY_TERMS; ++t) d.PAIRENER[static_cast<std::size_t>(t)] = d.weight(i, t);
    wrout(" ---------- Interacting Groups: pair " + ff::I(i, 6) + " ------------------------------------");
    wrout(" | WEIGhts :         " + std::string(58, ' ') + "|");
    print2(false, d.PAIRENER);
    wrout(" " + std::string(79, '-'));
  }
}

// The two selections of an INTEraction; false when one was refused.
bool read_pair(std::span<std::int64_t> s1, std::span<std::int64_t> s2) {
  std::fill(s1.begin(), s1.end(), 0);
  std::int64_t count = 0;
  bool whole = true;
  read_atom_selection("IGROup", s1, count).note(whole);
  // The second selection starts from the flags of the first, not from zeros.
  std::copy(s1.begin(), s1.end(), s2.begin());
  read_atom_selection("IGROup", s2, count).note(whole);
  return whole;
}

// The rest of an INTEraction after its selections: optional WEIGhts, and the
// pair stored in p (p = 0: read and dropped, after the pair limit was
// exceeded or a selection was refused).
void interaction(std::int64_t p, std::span<std::int64_t> s1, std::span<std::int64_t> s2) {
  const std::int64_t natom = mtf().NATOM;
  EnergyArray w{};
  w.fill(1.0);
  if (natom > 0 && p > 0) {
    // The array of pair 1 has MAXA entries while s1 and s2 have NATOM, and pigint runs over the
    // length of its output. Without the cut to natom it would read past the end of both
    // selections.
    pigint(s1, s2, igroups().membership(p).first(static_cast<std::size_t>(natom)));
    nbd_rebuild_all(p, p);
    fill_weights(p, 1.0);
  }
  if (p > 0) {
    // Starting from the stored weights lets a WEIGhts block name a few terms and leave the others
    // unchanged.
    for (int t = 1; t <= NENERGY_TERMS; ++t) w[static_cast<std::size_t>(t)] = dener().weight(p, t);
  }
  nextwd("IGROup>");
  if (word_key(4) == "WEIG") {
    read_weights(w);
    if (p > 0)
      for (int t = 1; t <= NENERGY_TERMS; ++t) dener().weight(p, t) = w[static_cast<std::size_t>(t)];
  } else {
    // The word was not WEIGhts, so it goes back for the loop in pig2 to read as its next keyword.
    savewd();
  }
}

void pig2(std::span<std::int64_t> s1, std::span<std::int64_t> s2) {
  Reader& r = rdr();
  bool defined = false;
  parse_block("IGROup>", [&] {
    const std::string key = word_key(4);
    if (key == "HELP") {
      zebhelp("zeb-igroup");
    } else if (!r.CURRENT_WORD.empty() && r.CURRENT_WORD[0] == '?') {
      list_pairs();
    } else if (key == "INTE") {
      InteractionGroups& g = igroups();
      std::int64_t p = 1;
      // A refused selection leaves `defined` as it was, so the old pairs survive and a later good
      // INTEraction can still be the one that replaces them.
      if (!read_pair(s1, s2)) {
        selection_refused("INTEraction", "the pairs stay as they were");
        p = 0;
      } else if (!defined) {
        // Only the first accepted INTEraction of a statement clears the old pairs. It then takes
        // pair 1, whose array RESE keeps, so three accepted ones fill pairs 1, 2 and 3 and
        // allocate only 2 and 3. The flag is set after the call because pigrset clears it.
        pigrset("RESE");
        g.IGROUP_DEFINED = true;
        defined = true;
      } else if (g.NPIG + 1 > NPIGMAX) {
        wrndie(-5, "IGROup", "NPIGMAX (cnst) exceeded --> recompile program");
        p = 0;
      } else {
        p = ++g.NPIG;
        allocate(p, mtf().NATOM);
      }
      interaction(p, s1, s2);
    } else {
      return false;
    }
    return true;
  });
}

}  // namespace

InteractionGroups& igroups() {
  static InteractionGroups g;
  return g;
}

// The span points into the heap block itself, so it must not be used after the pair is released.
// For pair 1 it covers MAXA entries, not just the current atoms.
std::span<std::int64_t> InteractionGroups::membership(std::int64_t p) {
  if (p < 1 || p > NPIGMAX || PAIRATOM(p) == 0) return {};
  return {heap_i8(PAIRATOM(p)), static_cast<std::size_t>(PAIRATOM_SIZE(p))};
}

// INIT frees every slot and allocates pair 1; RESE drops pairs 2 to NPIG but keeps the array of
// pair 1; FREE releases that one too, after which INIT is needed before pair 1 can hold codes
// again.
void pigrset(std::string_view mode) {
  InteractionGroups& g = igroups();
  if (mode == "INIT") {
    for (std::int64_t q = 1; q <= NPIGMAX; ++q) release(q);
    g.NPIG = 1;
    allocate(1, MAXA);
    fill_weights(1, 1.0);
    auto m = g.membership(1);
    // Zero is PIG_BOTH, so this fill puts every atom in both selections.
    std::fill(m.begin(), m.end(), 0);
  }
  g.IGROUP_DEFINED = false;
  if (mode == "RESE" || mode == "FREE") {
    for (std::int64_t q = 2; q <= g.NPIG; ++q) {
      release(q);
      fill_weights(q, 0.0);
    }
    g.NPIG = 1;
    if (mode == "FREE") {
      release(1);  // its membership (the size of the largest structure) needs no clearing first
    } else {
      auto m = g.membership(1);
      std::fill(m.begin(), m.end(), 0);
    }
    fill_weights(1, 1.0);
  }
}

// Only a flag equal to 1 counts as selected, and both inputs must be at least as long as `code`.
// Flags 1,1,0,0 and 1,0,1,0 give 0, 1, -1, 9999.
void pigint(std::span<const std::int64_t> s1, std::span<const std::int64_t> s2, std::span<std::int64_t> code) {
  for (std::size_t i = 0; i < code.size(); ++i) {
    const bool a = s1[i] == 1, b = s2[i] == 1;
    code[i] = a ? (b ? PIG_BOTH : PIG_FIRST) : (b ? PIG_SECOND : PIG_NEITHER);
  }
}

void pig() {
  const std::int64_t n = mtf().NATOM;
  HeapArray<std::int64_t> s1(n), s2(n);
  pig2(s1.span(), s2.span());
}

namespace {
const RoutineRegistrar init_routine("pigrset_init", [] { pigrset("INIT"); });
const RoutineRegistrar free_routine("pigrset_free", [] { pigrset("FREE"); });
const StatementRegistrar igro_stmt("IGRO", [] { pig(); });
const bool registered = [] {
  register_scratc(ScratcStep::InteractionGroups,
                  ScratcHooks{[] { return igroups().IGROUP_DEFINED; }, [] { pigrset("RESE"); }});
  register_atmini_membership([](std::int64_t first, std::int64_t last) {
    auto m = igroups().membership(1);
    // Atom numbers are 1-based and are clamped to the array: first = 0 and last = 5 clear entries
    // 0 to 4. If pair 1 has been released the size is 0 and the loop does not run.
    const std::int64_t hi = std::min<std::int64_t>(last, static_cast<std::int64_t>(m.size()));
    for (std::int64_t i = std::max<std::int64_t>(first, 1); i <= hi; ++i) m[static_cast<std::size_t>(i - 1)] = 0;
  });
  return true;
}();
}  // namespace

}  // namespace zeb
