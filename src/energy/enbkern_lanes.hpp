// The standard kernels' pair loops as each instruction-set build offers them to the dispatcher in enbkern.cpp.
#pragma once

// The dispatcher packs the partners and the pair parameters once (nothing
// here allocates or calls an inline function of a shared header: see
// zeb_isa_sources in CMakeLists.txt), then calls the build that cpu_unit()
// names, which walks the central atoms and leaves the partner forces in
// fk for the dispatcher to add.

#include <cstdint>

#include "energy/enbkern.hpp"

namespace zeb {

// The electrostatic forms of the standard kernels.
enum class NbStandard { RDielectric, Shift, ForceShift1, ForceShift4, ForceShiftB, Truncated };

struct NbLanesTables {
  const double* pk = nullptr;        // (x, y, z, q) of every partner, then the spare entry; 32-byte aligned
  double* fk = nullptr;              // (fx, fy, fz, 0) summed over the pass, the same layout
  const std::int64_t* ct = nullptr;  // per atom: 4 (type number), the entry's offset in a table row
  const double* tab = nullptr;       // (A, B, floor^2, 0) by rows of the central atom's type; aligned
  std::int64_t nt = 0;               // types in the table (the last one of zero parameters)
  std::int64_t spare = 0;            // the spare entry's index (natom)
  std::int32_t* scratch = nullptr;   // room for a run (the list's runs are read through it)
  double *ix = nullptr, *iy = nullptr, *iz = nullptr;  // room for a run's minimum-image vectors + one group
  const double* rot = nullptr;       // image_rot, by columns
  // When set, partners that make up whole clusters (p.whole_counts) are read from here: the atoms
  // 4c+1..4c+4 at ck + 16c as (x[4], y[4], z[4], q[4]), their forces summed at cf + 12c as (fx[4], fy[4], fz[4]);
  // ct then has an entry for every lane of a cluster.
  const double* ck = nullptr;
  double* cf = nullptr;
};

using NbLanesEntry = void (*)(NbStandard, const NbPass&, const NbKernelOptions&, const NbLanesTables&);

// The builds: base (SSE2 on x86-64), AVX, AVX2 with FMA; and their lanes.
void nb_lanes_base(NbStandard k, const NbPass& p, const NbKernelOptions& o, const NbLanesTables& t);
void nb_lanes_avx(NbStandard k, const NbPass& p, const NbKernelOptions& o, const NbLanesTables& t);
void nb_lanes_avx2(NbStandard k, const NbPass& p, const NbKernelOptions& o, const NbLanesTables& t);
std::int64_t nb_lanes_base_width();
std::int64_t nb_lanes_avx_width();
std::int64_t nb_lanes_avx2_width();

}  // namespace zeb
