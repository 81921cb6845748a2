// Compiled reflection and map expressions: the layout of one postfix expression and the three-buffer store.
#pragma once

// Usual usage:
//   RpnStore& s = xexpre();
//   RpnBuffer& sel = s.buffer[1];            // buffer 2, the selection
//   ... compile into sel and s.RPNCOUNT[1] ...
//   for (std::int64_t c = 1; c <= s.RPNCOUNT[1]; ++c) use(sel(c).RPNWORD[0], sel(c).RPNLEVEL);
// A statement that keeps an expression of its own (the targets, the
// asymmetric unit) holds an RpnBuffer of its own capacity with its count
// and depth beside it.

#include <array>
#include <complex>
#include <cstdint>
#include <string>

#include "services/vec1.hpp"

namespace zeb {

constexpr std::int64_t RPNX = 20;    // characters of a command word
constexpr std::int64_t RPNMX = 200;  // commands of a buffer of the store

// One command of a postfix expression; the defaults are the state every
// command is given before a compilation.
struct RpnCommand {
  std::array<std::string, 4> RPNWORD;         // word 1 the command, 2..4 text parameters (used characters)
  std::array<std::int64_t, 4> RPNLEN{1, 1, 1, 1};  // used length of each word
  std::array<std::complex<double>, 4> RPNCONST{};  // constant of "CONS"; numeric parameters of a function
  std::int64_t RPNNARG = 0;                   // arguments of a function command, else 0
  std::string RPNTYPE = "??";                 // "DP" real, "DC" complex, "LO" logical, "ST" string
  std::string RPNDOMAIN = "??";               // "SF" reflections, "MP" maps, "  " neither
  std::int64_t RPNLEVEL = 0;                  // stack level of the result, from 1
};

// The commands 1..capacity of one compiled expression (its count is kept by its owner).
using RpnBuffer = Vec1<RpnCommand>;

// Records `sexpre`, `iexpre`, `dexpre`: buffer 1 the expression, 2 the
// selection, 3 the auxiliary expression, each of RPNMX commands.
struct RpnStore {
  std::array<RpnBuffer, 3> buffer{RpnBuffer(RPNMX), RpnBuffer(RPNMX), RpnBuffer(RPNMX)};
  std::array<std::int64_t, 3> RPNCOUNT{};
};
RpnStore& xexpre();

}  // namespace zeb
