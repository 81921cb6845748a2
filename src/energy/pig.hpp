// Interaction groups: pairs of atom selections with per-atom membership codes and per-term weights (IGROup).
#pragma once

// Usual usage: the energy driver loops p = 1..igroups().NPIG, takes
// membership(p) and dener().weight(p, slot), and each pair kernel keeps only
// the terms that join the pair's two selections (pair_accepts).  IGROup with
// INTEraction replaces the pairs; pigrset("RESE") restores the default pair
// (all atoms in both selections, every weight 1).

#include <cstdint>
#include <span>
#include <string_view>

#include "energy/nbonds.hpp"
#include "services/vec1.hpp"

namespace zeb {

// Membership codes of one atom in one pair.
constexpr std::int64_t PIG_FIRST = 1, PIG_SECOND = -1, PIG_BOTH = 0, PIG_NEITHER = 9999;

// Records `cnsti` / `cnstl` (the interaction-group part).
struct InteractionGroups {
  std::int64_t NPIG = 1;
  // Heap index of each pair's membership array (0 = absent) and its length
  // in entries (pair 1: MAXA; others: NATOM when IGROup created them).
  Vec1<std::int64_t> PAIRATOM = Vec1<std::int64_t>(NPIGMAX);
  Vec1<std::int64_t> PAIRATOM_SIZE = Vec1<std::int64_t>(NPIGMAX);
  bool IGROUP_DEFINED = false;

  // The membership codes of pair p (empty when absent).
  std::span<std::int64_t> membership(std::int64_t p);
};
InteractionGroups& igroups();

// "INIT" (start-up), "RESE" (the atom list changed) or "FREE" (teardown).
void pigrset(std::string_view mode);

// Membership codes of atoms 1..n from the flags of the two selections.
void pigint(std::span<const std::int64_t> s1, std::span<const std::int64_t> s2, std::span<std::int64_t> code);

// The IGROup statement.
void pig();

}  // namespace zeb
