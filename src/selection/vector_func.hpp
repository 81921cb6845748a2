// Operators and functions of atom-property and $symbol expressions, applied in place on the operation table.
#pragma once

// Every routine works on op_table() (selection/vector.hpp): a binary
// operator combines entry i-1 with entry i; a function finds its arguments
// in entries i .. j-1 (j - i of them) beside its placeholder in entry i-1.
// The result goes into entry i-1.  On failure the routine reports through
// dsperr, sets error and writes no result.

#include <cstdint>
#include <string_view>

#include "selection/akma_units.hpp"
#include "services/constants.hpp"

namespace zeb {

// The value of pi these expressions use everywhere (the program's PI).
constexpr double EXPR_PI = PI;

double rd2deg(double radians);
double dg2rad(double degrees);

void xradd(std::int64_t i, bool& error);
void xrsub(std::int64_t i, bool& error);
void xrmult(std::int64_t i, bool& error);
void xrdiv(std::int64_t i, bool& error);
void xrpowr(std::int64_t i, bool& error);
void xrequ(std::int64_t i, std::string_view mode, bool& error);
void xrcoma(std::int64_t i, std::string_view mode, bool& error);
void xrunm(std::int64_t i, bool& error);

void xrabs(std::int64_t i, std::int64_t j, bool& error);
void xrheav(std::int64_t i, std::int64_t j, bool& error);
void xrmin(std::int64_t i, std::int64_t j, bool& error);
void xrmax(std::int64_t i, std::int64_t j, bool& error);
void xrlog(std::int64_t i, std::int64_t j, bool& error);
void xrclog(std::int64_t i, std::int64_t j, bool& error);
void xrexp(std::int64_t i, std::int64_t j, bool& error);
void xrgaus(std::int64_t i, std::int64_t j, std::int64_t item, bool& error);
void xrmaxw(std::int64_t i, std::int64_t j, std::int64_t item, bool& error);
void xrsine(std::int64_t i, std::int64_t j, bool& error);
void xrcos(std::int64_t i, std::int64_t j, bool& error);
void xracos(std::int64_t i, std::int64_t j, bool& error);
void xrasin(std::int64_t i, std::int64_t j, bool& error);
void xrtan(std::int64_t i, std::int64_t j, bool& error);
void xrsqrt(std::int64_t i, std::int64_t j, bool& error);
void xrsign(std::int64_t i, std::int64_t j, bool& error);
void xrint(std::int64_t i, std::int64_t j, bool& error);
void xrnint(std::int64_t i, std::int64_t j, bool& error);
void xrmod(std::int64_t i, std::int64_t j, bool& error);
void xrimod(std::int64_t i, std::int64_t j, bool& error);
void xrencd(std::int64_t i, std::int64_t j, bool& error);
void xrdecd(std::int64_t i, std::int64_t j, bool& error);
void xrrand(std::int64_t i, std::int64_t j, bool& error);
void xrcapit(std::int64_t i, std::int64_t j, bool& error);
void xrlen(std::int64_t i, std::int64_t j, bool& error);
void xrsubstr(std::int64_t i, std::int64_t j, bool& error);
void xrindex(std::int64_t i, std::int64_t j, bool& error);
void xrrindex(std::int64_t i, std::int64_t j, bool& error);
void xrformat(std::int64_t i, std::int64_t j, bool& error);
void xradjustl(std::int64_t i, std::int64_t j, bool& error);
void xrtrim(std::int64_t i, std::int64_t j, bool& error);
void xrmatch(std::int64_t i, std::int64_t j, bool& error);

// Apply the operator or function of code `code` at entry i (j as above).
// The codes ">", "<", blank and those of S, H, K and L compute nothing.
void apply_operation(char code, std::int64_t i, std::int64_t j, std::string_view mode, std::int64_t item,
                     bool& error);

}  // namespace zeb
