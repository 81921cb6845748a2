// The STAR "loop_" table of reflections that WRITe REFLection writes for STAR ... END blocks.
#pragma once

// Usual usage (inside WRITe REFLection):
//   star label="_refln.index_h" object=h end
//   star label="_refln.F_meas" object=fobs value=ampl end
//   star label="_refln.status" object=test translate 1 string=o 0 string=f end end
// Each block adds one column; the writer gives one row per selected
// reflection, fields with six significant digits, lines of at most 78
// columns.  A field that holds a blank, is empty or starts like a STAR
// token (_ # $ ' " [ ] ; loop_ data_ save_ global_ stop_) is quoted.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zeb {

struct StarColumn {
  std::string label;                                         // as read, at most 160 characters
  std::int64_t object = 0;                                   // object position, -1/-2/-3 for H/K/L, 0 none
  std::string value;                                         // "AMPL", "PHAS", "REAL", "IMAG" or empty
  std::vector<std::pair<std::int64_t, std::string>> codes;  // TRANslate: integer and its text
};

// xwrstarp: one STAR ... END block; appends its column unless it is refused.
void xwrstarp(std::vector<StarColumn>& columns);
// xwrstar: the table of the reflections whose flag is 1, as lines (none when
// no reflection is selected).
std::vector<std::string> xwrstar(const std::vector<StarColumn>& columns, std::span<const std::int64_t> selected);

// The real format: six significant digits, fixed from 0.1 to below 1e6,
// else 0.dddddd with an exponent; "0" for exactly zero.
std::string star_real(double v);
// A field as written: quoted when a STAR reader would take it for something else.
std::string star_field(const std::string& text);

}  // namespace zeb
