// The standard van der Waals and electrostatic kernels' pair loops built for AVX (flags from the build).
#include "energy/enbkern_lanes.hpp"

#define ZEB_LANES_ENTRY nb_lanes_avx
#define ZEB_LANES_WIDTH nb_lanes_avx_width
#include "energy/enbkern_lanes.inc"
