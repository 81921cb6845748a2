// The standard van der Waals and electrostatic kernels' pair loops built for the base target (SSE2 lanes on x86-64).
#include "energy/enbkern_lanes.hpp"

#define ZEB_LANES_ENTRY nb_lanes_base
#define ZEB_LANES_WIDTH nb_lanes_base_width
#include "energy/enbkern_lanes.inc"
