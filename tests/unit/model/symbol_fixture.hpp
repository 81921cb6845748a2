// Standard output of a call, and the value of a script symbol, for the coordinate tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "interpreter/define.hpp"
#include "services/output.hpp"
#include "unit/common/silence.hpp"

namespace zeb::test {

// Standard output written while f runs.
template <class F>
std::string captured(F&& f) {
  return capture_stdout(std::forward<F>(f));
}

// The real value of $name (a failed substitution fails the test).
inline double symbol(const std::string& name) {
  std::string w = "$" + name;
  SubstResult s = wdsub(w, 160);
  EXPECT_TRUE(s.ok) << name;
  return s.real;
}

}  // namespace zeb::test
