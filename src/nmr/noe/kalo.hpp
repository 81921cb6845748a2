// Ambiguous NOE assignment: the KALO statement, equivalent groups of atoms and the group flips.
#pragma once

// Usual usage (scripts):
//   KALO ?  CFLI (sel)  VFLI (sel)  FLIP (sel)          settings, exchanges of two atoms or groups
//        DO ( NOE_DISTANCE = NOE_DISTANCE * 1.1 )      per-restraint arrays (kalman.hpp)
//        COUNtviolations RESEt THREshold 0.5 ... END  violations over structures (kalvio.hpp)
//   END
// KALO keeps its words in the NOE store (noe_store().kalo); the per-atom
// arrays come with the first KALO statement and go with every reset or
// reallocation of the store.  A group of atoms is a chain in KALO_EQUIV:
// members s1 < ... < sn with EQUIV(s1) = sn and EQUIV(sk) = s(k-1); a group
// is visited from its first member:
//   std::int64_t j = f; bool more;
//   do { use(j); nexthy(j, equiv, more); } while (more);

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace zeb {

// ---- Equivalent groups (atom numbers 1-based; equiv[i - 1] is atom i's entry) ----

// Atom i is the first member of its group (a group of one included).
[[nodiscard]] bool frstel(std::int64_t i, std::span<const std::int64_t> equiv);
// One step along a chain: j becomes its successor; more is false once j is
// back on the first member.
void nexthy(std::int64_t& j, std::span<const std::int64_t> equiv, bool& more);
// INIT: every hydrogen a group of its own, every other atom in no group.
void hgrini(std::span<std::int64_t> equiv);
// One group from the flagged atoms (flags 1/0 per atom; cleared for atoms in
// no group).  Without overwrite a member of a larger group refuses it;
// with overwrite each member's chain successor is set free first.
void newgrp(std::span<std::int64_t> flags, bool overwrite, std::span<std::int64_t> equiv);
// METHyl (minimum 3) and 1-2 (minimum 2): the group members bonded to each
// atom in no group form one group.  A row holds `row_length` bonded members;
// members beyond it are left out with a warning naming the atom.
void allgrp(std::int64_t minimum, std::span<std::int64_t> equiv, std::int64_t row_length = 4);
// The EQUIvalent sub-statement, on its own END level.
void eqvgrp(std::span<std::int64_t> equiv);

// ---- The statement ----

// Filled by the restraint analysis module.  While a hook is empty its
// keyword reports "<word> is not available" and reads nothing more.
struct KaloAnalysisHooks {
  // ANALyse ... END: KALO_EQUIV and the two per-atom scratch arrays (FROM, TO).
  std::function<void(std::span<std::int64_t> equiv, std::span<std::int64_t> from, std::span<std::int64_t> to)>
      analyse;
  // CALIbrate ... END: the flag scratch array and KALO_CALGROUP.
  std::function<void(std::span<std::int64_t> flags, std::span<std::int64_t> calgroup)> calibrate;
};
KaloAnalysisHooks& kalo_analysis_hooks();

// The KALO statement: allocates the per-atom arrays when the store has none.
void kalset();
// Exchanges the groups with first members a and b in NOE_ILIST and NOE_JLIST
// when they have the same size; false (nothing changed) otherwise.
[[nodiscard]] bool kalfli(std::int64_t a, std::int64_t b, std::span<const std::int64_t> equiv);

// Sub-statements that overwrite NOE_TAVG or NOE_RAVG call this first: once per
// KALO statement it warns when a class keeps a time or running average there.
void kalo_warn_work_arrays();

}  // namespace zeb
