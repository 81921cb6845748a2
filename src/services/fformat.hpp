// Fortran edit-descriptor output (Iw, Fw.d, Ew.d, Gw.d with kP, Aw, Lw, nX ...), byte for byte as gfortran writes it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zeb::ff {

// Single descriptors.  Each returns exactly the field gfortran writes: right-adjusted,
// asterisks when the value does not fit, "Inf"/"Infinity"/"NaN" for non-finite reals.
// e = 0 means "no Ee part"; k is the scale factor of a preceding kP.
// A scale factor outside the range E allows (k <= -d or k >= d + 2), or E/G with d = 0
// where gfortran stops with an error, gives a field of w asterisks here.
std::string I(std::int64_t v, int w, int m = -1);             // Iw / Iw.m (w = 0: I0)
std::string F(double v, int w, int d, int k = 0);             // [kP]Fw.d (w = 0: F0.d)
// Fw.d where the value fits; otherwise one blank and F0.d, so that a number in a
// file that is read back word by word (restraint lists) stays a number and apart
// from the text before it.
std::string F_wide(double v, int w, int d);
std::string E(double v, int w, int d, int e = 0, int k = 0);  // [kP]Ew.d[Ee]
std::string G(double v, int w, int d, int e = 0, int k = 0);  // [kP]Gw.d[Ee]
std::string L(bool v, int w);
std::string A(std::string_view s, int w);  // w < 0: the whole text (plain A)

// List-directed (free-format) output of one item, as gfortran writes it:
// free_int is the whole record of an 8-byte integer (a blank and I20);
// free_real is the text of a double without the blanks around it, 17
// significant digits, in F form from 0.1 to below 1e17 (after rounding)
// and in the form 1.2345678901234567E+017 outside.
std::string free_int(std::int64_t v);
std::string free_real(double v);

// One item of an output list.
struct Item {
  enum Kind { Int, Real, Text, Logical } kind;
  std::int64_t i = 0;
  double r = 0;
  std::string_view s;
  bool l = false;

  static Item integer(std::int64_t v) { return Item{Int, v, 0.0, {}, false}; }
  static Item real(double v) { return Item{Real, 0, v, {}, false}; }
  static Item text(std::string_view v) { return Item{Text, 0, 0.0, v, false}; }
  static Item logical(bool v) { return Item{Logical, 0, 0.0, {}, v}; }
};

// Apply a whole format text such as "(1PG13.6)", "(2F8.3,A1)", "(I5,1X,A)"
// to the items in order (format reversion as Fortran output does).  Returns false
// when the format is malformed or an item's kind does not suit its descriptor
// (gfortran refuses e.g. a real under I or A), leaving `out` unspecified.
// Records are separated by "\n" (from "/" and from format reversion); no
// newline follows the last record.
//
// Accepted: I, F, E, ES, EN, D, G (integers, reals, texts and logicals), A, L,
// X, T, TL, TR, /, :, kP, S, SP, SS, BN, BZ, DP, '..', "..", nH, repeat
// counts and nested groups.  Blanks outside literals have no meaning; letters
// may be in either case; text after the final ")" is ignored (as gfortran does).
[[nodiscard]] bool write(std::string_view format, std::span<const Item> items, std::string& out);
// The same, for an internal write whose records hold at most `record`
// characters: a field or literal that would run past the end of a record
// fails the write before the field is built (widths of any size stay cheap).
[[nodiscard]] bool write(std::string_view format, std::span<const Item> items, std::string& out, std::size_t record);

}  // namespace zeb::ff
