// On/off flags of the energy-term table (record `enaccm`), kept below every module that reads them.
#pragma once

#include <array>
#include <cstdint>

namespace zeb {

// Slot numbers of the energy-term table that modules below the driver read.
namespace slot {
constexpr int BOND = 6, ANGL = 7, DIHE = 8, IMPR = 9, VDW = 10, ELEC = 11, PVDW = 12, PELE = 13;
}
constexpr int NENERGY_TERMS = 45;

// Record `enaccm`: TERMFLAG(slot), slots 1..45 (element 0 unused).  The
// terms on at start-up are BOND, ANGL, DIHE, IMPR, VDW and ELEC.
struct Enaccm {
  std::array<bool, NENERGY_TERMS + 1> TERMFLAG{};
  Enaccm() {
    for (int s = slot::BOND; s <= slot::ELEC; ++s) TERMFLAG[static_cast<std::size_t>(s)] = true;
  }
  [[nodiscard]] bool on(int s) const { return TERMFLAG[static_cast<std::size_t>(s)]; }
};
Enaccm& enaccm();

}  // namespace zeb
