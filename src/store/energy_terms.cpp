// On/off flags of the energy-term table (record `enaccm`), kept below every module that reads them.
#include "store/energy_terms.hpp"

namespace zeb {

Enaccm& enaccm() {
  static Enaccm e;
  return e;
}

}  // namespace zeb
