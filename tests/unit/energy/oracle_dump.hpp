// The steps the oracle dumps share: the script a variable names, run in-process, and the gradient lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "test_nonbonded_fixture.hpp"

namespace zeb::test {

// The script in `path`, run through the top-level loop from a fresh start.
inline NbRun run_script_file(const char* path) {
  std::ifstream f(path);
  std::stringstream text;
  text << f.rdbuf();
  nb_startup();
  return nb_run(text.str());
}

// One line "GRAD i dx dy dz" per atom.
inline void dump_gradient(std::FILE* o) {
  const Mtf& m = mtf();
  const Deriv& g = deriv();
  for (std::int64_t i = 1; i <= m.NATOM; ++i)
    std::fprintf(o, "GRAD %lld %.17g %.17g %.17g\n", static_cast<long long>(i), g.DX(i), g.DY(i), g.DZ(i));
}

}  // namespace zeb::test
