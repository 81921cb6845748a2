// Fresh file names for tests and benchmarks, in a private folder of this process.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace zeb::test {

// The folder is made by mkdtemp (no other process can predict or take it) and
// removed with everything in it when the process ends.
struct FixtureTempDir {
  std::string path = (std::filesystem::temp_directory_path() / "zebfix_XXXXXX").string();
  FixtureTempDir() {
    if (!mkdtemp(path.data())) throw std::runtime_error("cannot make a temporary folder");
  }
  ~FixtureTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline std::string fixture_temp_name(const char* ext) {
  static const FixtureTempDir dir;
  static int counter = 0;
  return dir.path + "/f" + std::to_string(++counter) + ext;
}

}  // namespace zeb::test
