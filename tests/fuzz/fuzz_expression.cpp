// A reflection expression compiled into slots of each result type (real target, logical selection, a listed
// derivative target) beside declared objects of every kind; a refused slot leaves the next ones to run.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "harness.hpp"

namespace {

const std::string kObjects =
    "set abort=off end\n"
    "xray\n"
    "  declare name=fa domain=reci type=real end\n"
    "  declare name=fb domain=reci type=real end\n"
    "  declare name=fi domain=reci type=integer end\n"
    "  declare name=fobs domain=reci type=complex end\n"
    "  declare name=fcalc domain=reci type=complex end\n"
    "  declare name=sigf domain=reci type=real end\n"
    "  declare name=map1 domain=real end\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The text may close a slot early; what follows is then read as XRAY statements.
  const std::string_view e(reinterpret_cast<const char*>(data), size);
  std::string s = kObjects;
  s.append("  target=( ").append(e).append("\n  ) target=?\n");
  s.append("  tselection=( ").append(e).append("\n  ) tselection=?\n");
  s.append("  dtarget ( fcalc ) = ( debug ").append(e).append("\n  )\nend\nstop\n");
  zeb::fuzz::Run run;
  run.script(s);
  return 0;
}
