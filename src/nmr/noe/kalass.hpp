// KALO ANALyse: the per-pair store of the ambiguous NOE restraints, its accumulation over structures, the per-atom statistics, the listings and ASSIgn output, and the duplicate check, purge and transfer.
#pragma once

// Usual usage (inside KALO ... END), one accumulation per structure:
//   for each structure: COOR @model.pdb  KALO ANALyse ACCU END END
//   ANALyse LEVEl 0.9 LIST *  END          table of the partial assignments
//   ANALyse LEVEl 0.9 OR-R *  END          ASSIgn statements to the print file
//   ANALyse CHEC * PURG LONG AMBI RSTA * END
// The store holds one value and one flag per pair slot: restraint by
// restraint, selection pair by selection pair, every first member of a group
// in the i-set against every first member in the j-set.  Every walk counts
// the slots with one running counter (kalo_slots), so slot k is the same atom
// pair everywhere.  The store is built again, with a line saying so, when
// the restraints no longer have the slots it was built for.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nmr/noe/kalo.hpp"
#include "nmr/noe/noe.hpp"

namespace zeb {

// The pair slots of restraint r in order: f(i-atom, j-atom).
template <class F>
void kalo_slots(const NoeStore& s, std::span<const std::int64_t> equiv, std::int64_t r, F&& f) {
  for (std::int64_t p = s.first_pair(r); p <= s.last_pair(r); ++p)
    for (std::int64_t a : s.iset(p)) {
      if (!frstel(a, equiv)) continue;
      for (std::int64_t b : s.jset(p))
        if (frstel(b, equiv)) f(a, b);
    }
}
std::int64_t kalo_slot_count(const NoeStore& s, std::span<const std::int64_t> equiv, std::int64_t r);

// Counts the slots, sets KALO_MAXPAIRS and KALO_NPAIRS and prints the two ALLDSP lines.
void alldsp(NoeStore& s, std::span<const std::int64_t> equiv);
// Builds the store when there is none, or again when the restraints no
// longer fit it (values 0, flags 1, KALO_NACCUM 0); true when it built one.
bool kalo_pair_store(NoeStore& s, std::span<const std::int64_t> equiv);

// The accumulation of the current coordinates into KALO_PAIRVALUE; mode
// "FREQ", "SING", "MINI", "ACCU" or "AVER"; KALO_NACCUM counts this structure.
void ambacc(NoeStore& s, std::span<const std::int64_t> equiv, std::string_view mode);

// Per-atom statistics into RMSD: 'R' restraints in use, 'V' excluded ones,
// 'F' the fraction-weighted frequencies.
void kalo_statistics(NoeStore& s, std::span<const std::int64_t> equiv, char kind);

// The pseudo-atom name of first member x's group ("HB%"); false and NAME(x)
// when the group has none.
bool psunam(std::int64_t x, std::span<const std::int64_t> equiv, std::string& name);
// The selection lines of x's group; mode "PSEU" allows the pseudo form.
std::vector<std::string> rxwra2(std::int64_t x, std::span<const std::int64_t> equiv, std::string_view mode);

// Settings of one listing beyond the KALO words.
struct KaloListing {
  bool sort = false;
  std::string word = "LIST";  // "NONE", "LIST", "REST", "OR-R"
  std::string dispo = "SATI";
  double del1 = 0.0, del2 = 0.0;
};
// The listing of class cls; the score into NOE_TAVG.
void amblis(NoeStore& s, std::span<const std::int64_t> equiv, std::span<const std::int64_t> from,
            std::span<const std::int64_t> to, const KaloListing& l, std::int64_t cls);

// The duplicate check (NOE_TEST of the removed ones 0), the purge and the
// transfer of single-pair assignments from class src to class dst.
void noechk(NoeStore& s, std::span<const std::int64_t> equiv);
void noeprg(NoeStore& s, std::span<const std::int64_t> equiv, std::int64_t src, std::int64_t dst);
void noetrf(NoeStore& s, std::span<const std::int64_t> equiv, std::int64_t src, std::int64_t dst);

// The ANALyse sub-statement.
void analrs(std::span<std::int64_t> equiv, std::span<std::int64_t> from, std::span<std::int64_t> to);

// Fills the ANALyse and CALIbrate hooks of KALO.
void install_kalo_analysis();

}  // namespace zeb
