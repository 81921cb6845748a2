// Rigid-body minimisation (MINImize RIGId): groups of atoms move as rigid bodies about their centres under zxcgr.
#pragma once

#include <cstdint>
#include <span>

namespace zeb {

// Record `mrigi`.
struct Mrigi {
  std::int64_t GROUP_COUNT = 0;
  std::int64_t GROUP_END_INDEX = 0;    // heap index of GROUP_END (capacity + 1 entries, entry 0 first)
  std::int64_t GROUP_ATOMS_INDEX = 0;  // heap index of GROUP_ATOMS (NATOM entries)
  std::int64_t GROUP_CAPACITY = 1;
  std::int64_t PRINT_FREQUENCY = 1;
  std::int64_t CALL_COUNT = 0;
};
Mrigi& mrigi();

// Record `lmrig`.
struct Lmrig {
  bool PRINT_CYCLES = false;
  bool TRANSLATE = true;
};
Lmrig& lmrig();

// Six parameters per group: thetaz, thetay, thetax (degrees), transx, transy, transz.
constexpr std::int64_t kRigidParameters = 6;

// MINImize RIGId: allocates the group arrays and runs the RIGID> statement.
void mrigid();
// The RIGID> statement on the selection flags, group atoms and group ends
// (NATOM, NATOM and GROUP_CAPACITY + 1 entries).
void mrigi2(std::span<std::int64_t> flags, std::span<std::int64_t> group_atoms, std::span<std::int64_t> group_end);
// Zeroes the 6 * groups parameters.
void rgdini(std::span<double> params, std::int64_t groups);

// The rigid-body function: moves the groups by the parameters, evaluates the
// energy into f and the parameter gradient into g (6 * groups entries).
// ncalc > 0 is a trial (the coordinates are restored); ncalc <= 0 the final
// evaluation (the moved coordinates stay).  xc, yc, zc receive the centres.
void rtfun2(std::int64_t ncalc, std::span<const double> params, double& f, std::span<double> g,
            std::span<const std::int64_t> group_atoms, std::span<const std::int64_t> group_end, std::int64_t groups,
            std::span<double> xc, std::span<double> yc, std::span<double> zc, bool print, std::int64_t& call_count,
            std::int64_t print_frequency, bool translate);
// The function handed to zxcgr: rtfun2 on the arrays of the records, with n
// the number of variables (g receives 6 * GROUP_COUNT entries).
void rtfunc(std::int64_t n, std::span<const double> params, double& f, std::span<double> g);

}  // namespace zeb
