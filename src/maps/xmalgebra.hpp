// The map evaluator: expressions over the points of the map asymmetric unit, assignment into maps, and the map paths of DO and SHOW.
#pragma once

// Usual usage: nothing to call; the module fills xray_map_hooks() at start-up,
// so DO (RHO = ...) (...), DO (RHO = FT(F)), DO (F = FT(RHO)) and SHOW over
// maps reach it.  xmaeval is the evaluator of a compiled map expression:
//   std::vector<std::size_t> pts = asu_points();         // brick entries with RHOMASK > 0
//   MapValues v;
//   if (xmaeval(xexpre().buffer[0], xexpre().RPNCOUNT[0], pts, {}, v)) ...
// It knows constants, map objects, STORE (the values handed in, one per
// point), + - * / and CHS, the logical constants and nothing more.

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "xray/expression.hpp"

namespace zeb {

using MapValues = std::vector<std::complex<double>>;  // one value per listed point

// The brick entries of the asymmetric-unit points, in brick order.
std::vector<std::size_t> asu_points();
// The expression's value at each listed point (store indexed like the points);
// false, after a wrndie at level -5 from "XMAEVAL", for an item it cannot evaluate.
bool xmaeval(const RpnBuffer& expr, std::int64_t count, std::span<const std::size_t> points,
             std::span<const std::complex<double>> store, MapValues& out);

}  // namespace zeb
