// Random partition of a restraint list into numbered cross-validation sets.
#include "energy/cvpartition.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/vfynum.hpp"

namespace zeb {

bool cv_partition(std::span<std::int64_t> part, std::int64_t p, std::string_view noun, int trials,
                  std::string_view routine, std::string_view message) {
  const std::int64_t n = static_cast<std::int64_t>(part.size());
  if (p <= 0) {
    wrout(" Data are not partitioned or partitioning removed.");
    std::fill(part.begin(), part.end(), -1);
    return false;
  }
  // Every set needs a restraint of its own: no trial could succeed, and each
  // would list all p sets.
  if (p > n) {
    wrndie(-1, routine,
           "cannot make " + std::to_string(p) + " sets of " + std::to_string(n) + " " + std::string(noun) +
               "; the partitions are unchanged");
    return false;
  }
  const std::string tail = " " + std::string(noun) + ".";
  // Counts per set from a sorted copy: p may be far above the restraint count.
  std::vector<std::int64_t> sorted(part.size());
  for (int trial = 1;; ++trial) {
    for (std::int64_t t = 0; t < n; ++t) {
      const double u = ggubfs();
      const std::int64_t k = std::clamp<std::int64_t>(static_cast<std::int64_t>(static_cast<double>(p) * u) + 1, 1, p);
      part[static_cast<std::size_t>(t)] = p == n ? t + 1 : k;
    }
    std::copy(part.begin(), part.end(), sorted.begin());
    std::sort(sorted.begin(), sorted.end());
    bool empty = false;
    std::size_t at = 0;
    for (std::int64_t k = 1; k <= p; ++k) {
      std::int64_t cnt = 0;
      while (at < sorted.size() && sorted[at] == k) ++at, ++cnt;
      if (cnt == 0) empty = true;
      wrout(" For set " + ff::I(k, 3) + " there are " + ff::I(cnt, 5) + tail);
    }
    if (!empty) return true;
    if (trial >= trials) {
      wrndie(-1, routine, message);
      return false;
    }
    wrout(" Test set with 0 constraints! New trial...");
  }
}

}  // namespace zeb
