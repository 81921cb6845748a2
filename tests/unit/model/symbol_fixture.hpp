// Standard output of a call, and the value of a script symbol, for the coordinate tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "interpreter/define.hpp"
#include "services/output.hpp"

namespace zeb::test {

// Standard output written while f runs.
template <class F>
std::string captured(F&& f) {
  flush_stdout();
  testing::internal::CaptureStdout();
  f();
  flush_stdout();
  return testing::internal::GetCapturedStdout();
}

// The real value of $name (a failed substitution fails the test).
inline double symbol(const std::string& name) {
  std::string w = "$" + name;
  SubstResult s = wdsub(w, 160);
  EXPECT_TRUE(s.ok) << name;
  return s.real;
}

}  // namespace zeb::test
