/*
 * Hands out the one program-wide expression store, built on first use.
 */
#include "xray/expression.hpp"

namespace zeb {

RpnStore& xexpre() {
  static RpnStore s;
  return s;
}

}  // namespace zeb
