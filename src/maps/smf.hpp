// The symmetry minimum function of a P1 Patterson map from Harker operators (SMF).
#pragma once

// Usual usage (scripts, FMAP built with the crystal's operators):
//   smf patmap=patt smfmap=smfm harkeroperator=1(2X,1/2,2Z) sgorderp=2 end
// Kernel (tests, benchmarks): one row of 13 integers per operator, the
// weight, the rotation by columns, the translation in twelfths.
//   std::array<bool, 3> mis = calcsmfmap(patt, smfm, flagmap, {na, nb, nc}, 2, ops, false, false);

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zeb {

constexpr std::int64_t SMFMAXOP = 34;  // Harker operators of one statement

using HarkerOp = std::array<std::int64_t, 13>;

// The sweep; returns the axes along which some Harker vector fell between
// grid points (those operators are skipped at those points).  False in
// `ok` when the grid's arithmetic would not fit 64 bits.
std::array<bool, 3> calcsmfmap(std::span<const float> patt, std::span<float> smfmap,
                               std::span<const std::int64_t> flagmap, const std::array<std::int64_t, 3>& n,
                               std::int64_t sgorderp, const std::vector<HarkerOp>& ops, bool unit_weights,
                               bool chkindep, bool& ok);

// The SMF statement.
void smf();

}  // namespace zeb
