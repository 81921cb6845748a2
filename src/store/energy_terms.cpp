#include "store/energy_terms.hpp"

namespace zeb {

Enaccm& enaccm() {
  static Enaccm e;
  return e;
}

}  // namespace zeb
