// Fresh file names for tests and benchmarks, in a private folder of this process.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace zeb::test {

// A name no other process can predict or take: the folder is made by mkdtemp
// and removed with everything in it when the process ends.
inline std::string fixture_temp_name(const char* ext) {
  static const std::string dir = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "zebfix_XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("cannot make a temporary folder");
    static std::string removed;
    removed = templ;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removed, ec);
    });
    return templ;
  }();
  static int counter = 0;
  return dir + "/f" + std::to_string(++counter) + ext;
}

}  // namespace zeb::test
