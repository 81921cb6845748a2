#include "store/pickc.hpp"

namespace zeb {

Pickc& pickc() {
  static Pickc p;
  return p;
}

}  // namespace zeb
