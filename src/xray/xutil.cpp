#include "xray/xutil.hpp"

#include <cstdlib>

namespace zeb {

std::int64_t ilcm(std::int64_t a, std::int64_t b) {
  if (a == 0) a = 1;
  if (b == 0) return std::llabs(a);
  std::int64_t x = a;
  std::int64_t y = b;
  while (y != 0) {
    const std::int64_t r = x % y;
    x = y;
    y = r;
  }
  return std::llabs((a / x) * b);  // divided first: no intermediate above the result
}

}  // namespace zeb
