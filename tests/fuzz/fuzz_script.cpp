// A script through the real statement loop from a fresh state.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zeb::fuzz::Run run;
  run.script(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
