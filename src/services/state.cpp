// Run-wide levels, output units, number format and random seed that every layer reads.
#include "services/state.hpp"

namespace zeb {

Timer& timer() {
  static Timer t;
  return t;
}
OutputUnits& units() {
  static OutputUnits u;
  return u;
}
NumberFormat& numfmt() {
  static NumberFormat n;
  return n;
}
Seed& seed() {
  static Seed s;
  return s;
}
LookupFlags& upcod() {
  static LookupFlags f;
  return f;
}

}  // namespace zeb
