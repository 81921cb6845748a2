// The SHOW sub-statement of XRAY over reflections: sums, averages, extremes, norms and element lists of an expression.
#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <string>

#include "xray/expressions/xdo.hpp"

namespace zeb {

// The running reduction of one SHOW statement: op is "SUM ", "AVE ", "MIN ",
// "MAX ", "RMS ", "NORM" or "ELEM".  MIN and MAX start from the first element.
struct ShowSums {
  std::string op;
  std::complex<double> s{};
  double q = 0.0;
  std::int64_t n = 0;
};
// xdoshoi: the start values.
ShowSums xdoshoi(const std::string& op);
// xdoshow: one evaluated block (the values of the n listed reflections).
void xdoshow(ShowSums& a, bool complex, std::span<const std::complex<double>> v, std::span<const std::int64_t> list,
             const ReflView& view);
// xdoshof: the result line and the $symbols.
void xdoshof(const ShowSums& a, bool complex);

// SHOW [operation] ( expression ) ( selection )
void xshow();

}  // namespace zeb
