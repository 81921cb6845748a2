// The standard van der Waals and electrostatic kernels' pair loops built for AVX2 with FMA (flags from the build).
#include "energy/enbkern_lanes.hpp"

#define ZEB_LANES_ENTRY nb_lanes_avx2
#define ZEB_LANES_WIDTH nb_lanes_avx2_width
#include "energy/enbkern_lanes.inc"
