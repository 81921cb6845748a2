// Non-bonded options (NBONds), the per-pair list bookkeeping and rebuild flags, and the van der Waals type look-up.
#pragma once

// Usual usage: nbdset("INIT") once at start-up; PARAmeter NBONds ... END
// runs nbdset("PARSE"); the non-bonded energy reads nbnd()/ibnd()/lbnd(),
// rebuilds a pair's lists when its REBUILD_ flags are set, and calls nbupda()
// (after clearing NB_LOOKUP) when NB_LOOKUP is set.

#include <array>
#include <cstdint>
#include <string_view>

#include "services/state.hpp"
#include "services/vec1.hpp"

namespace zeb {

constexpr std::int64_t NPIGMAX = 4000;  // interaction-group pairs

// Record `nbnd`.
struct Nbnd {
  double TOLE = 0.5;
  double CUTNB = 8.5;
  double WMIN = 1.5;
  double EPS = 1.0;
  double E14FAC = 1.0;
  double REPEL = 0.0;
  double RCON = 100.0;
  double CTONNB = 6.5;
  double CTOFNB = 7.5;
  std::array<double, 9> IMAGE_ROT{};  // rotation of the image pass in progress, by columns
  double INHIBIT = 0.25;
  double BSHFO = 1.0;
  double RATT = 0.0;
  double DEPTH = 0.0;
  double SPEC = 0.1;
};
Nbnd& nbnd();

// Descriptor of a pair list: a chain of heap blocks.
struct ListDescriptor {
  std::int64_t FIRST_BLOCK = 0, CURRENT_BLOCK = 0, NEXT_POS = 0, BLOCK_SIZE = 0;
};

// The pruned copy of a pair's intra list that the cut-off kernels read
// (energy/nbinner.cpp): heap indices, 0 when there is none.
struct InnerList {
  std::int64_t part = 0, part_len = 0;  // the partners (32-bit), room for part_len
  std::int64_t counts = 0;              // one 32-bit count per atom
  std::int64_t ref = 0;                 // x, y, z of the atoms when it was pruned (3 natom reals)
  std::int64_t natom = 0;
  std::int64_t source = 0;  // the INTRA_WRITES count of the intra list it was pruned from
  double cut = 0.0;         // pairs farther apart than this were left out
  std::int64_t whole = 0;   // one 32-bit count per atom: its leading partners in whole clusters of four
  std::int64_t lanes = 0;   // room for the kernels' copies of the atoms by clusters of four (28 reals per cluster, 4 to align)
};

// Record `ibnd`; per-pair arrays are indexed by the pair p = 1..NPIGMAX.
struct Ibnd {
  std::int64_t NBXMOD = 5;
  std::int64_t REXP = 2;
  std::int64_t IREXP = 2;
  Vec1<std::int64_t> INTRA_COUNT = Vec1<std::int64_t>(NPIGMAX), INTRA_ATOMPTR = Vec1<std::int64_t>(NPIGMAX),
                     INTRA_ATOMLEN = Vec1<std::int64_t>(NPIGMAX);
  Vec1<ListDescriptor> INTRA_LIST = Vec1<ListDescriptor>(NPIGMAX);
  Vec1<std::int64_t> IMAGE_COUNT = Vec1<std::int64_t>(NPIGMAX), IMAGE_ATOMPTR = Vec1<std::int64_t>(NPIGMAX),
                     IMAGE_ATOMLEN = Vec1<std::int64_t>(NPIGMAX);
  Vec1<ListDescriptor> IMAGE_LIST = Vec1<ListDescriptor>(NPIGMAX);
  Vec1<std::int64_t> ONE4_COUNT = Vec1<std::int64_t>(NPIGMAX), ONE4_ATOMLEN = Vec1<std::int64_t>(NPIGMAX),
                     ONE4_ATOMPTR = Vec1<std::int64_t>(NPIGMAX);
  Vec1<ListDescriptor> ONE4_LIST = Vec1<ListDescriptor>(NPIGMAX);
  Vec1<std::int64_t> EXCL_ATOMLEN = Vec1<std::int64_t>(NPIGMAX), EXCL_ATOMPTR = Vec1<std::int64_t>(NPIGMAX),
                     EXCL_COUNT = Vec1<std::int64_t>(NPIGMAX), EXCL_LEN = Vec1<std::int64_t>(NPIGMAX),
                     EXCL_PTR = Vec1<std::int64_t>(NPIGMAX);
  std::int64_t XOLD_PTR = 0, YOLD_PTR = 0, ZOLD_PTR = 0;
  std::int64_t NATOM_OLD = 0;
  // Times each pair's intra list was written or released, and its pruned copy.
  Vec1<std::int64_t> INTRA_WRITES = Vec1<std::int64_t>(NPIGMAX);
  Vec1<InnerList> INNER = Vec1<InnerList>(NPIGMAX);
};
Ibnd& ibnd();

// Record `lbnd`.
struct Lbnd {
  Vec1<bool> REBUILD_INTRA = Vec1<bool>(NPIGMAX, true), REBUILD_IMAGE = Vec1<bool>(NPIGMAX, true),
             REBUILD_ALL = Vec1<bool>(NPIGMAX, true);
  // crystal_change_count() when each pair's image lists were built: another
  // count means the cell or the operators changed since.
  Vec1<std::int64_t> IMAGE_CRYSTAL_COUNT = Vec1<std::int64_t>(NPIGMAX, 0);
  // The look-up flag itself lives with the bonded ones in upcod(), where the
  // modules below this one (DO assigning CHEMical) can set it.
  bool& NB_LOOKUP = upcod().nonbonded;
  bool SHFORCE = false;
  bool GROUP = false;
  bool CDIE = true;
  bool SHIFT = true;
  bool VSHIFT = false;
  bool TRUNC = false;
};
Lbnd& lbnd();

// nbdset(action): "INIT" (start-up defaults), "PARSE" (the NBONds statement
// and its consistency repairs), "PRINT" (the listing); anything else nothing.
void nbdset(std::string_view action);
void nbdpri();
void nbdini();
// Every pair's lists must be built again (all three flags, pairs first..last).
void nbd_rebuild_all(std::int64_t first = 1, std::int64_t last = NPIGMAX);

// NONB_TYPE of every atom whose NONB_TYPE_T is true, by its CHEMICAL name.
void nbupda();

}  // namespace zeb
