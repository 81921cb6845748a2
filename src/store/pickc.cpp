// Record `pickc`: the last covalent term analysed, written by the energy kernels and read by the analysis statements.
#include "store/pickc.hpp"

namespace zeb {

Pickc& pickc() {
  static Pickc p;
  return p;
}

}  // namespace zeb
