// Text helpers every module uses: capacity-checked copies, trimming, lexical tests,
// number text both ways, residue identifiers, wildcard matching and the FORMAT function.
#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zeb {

// A text is a std::string holding exactly its used characters (used length =
// size()).  Comparisons treat a shorter text as padded with blanks and compare
// bytes as unsigned values.  Where a field has a fixed capacity the routines
// take it as `cap`.  The copy and encode routines report an overflow
// themselves and leave a defined text, so a caller may go on without the result.

// target := src when it fits in cap; otherwise the four-line " %COPYST-ERR"
// block on standard output and an empty target.  False on overflow.
bool copyst(std::string& target, std::int64_t cap, std::string_view src);
// s += add when the sum fits in cap; otherwise " %ADDST-ERR: STMAX too small.
// Check code" and s unchanged.  False on overflow.
bool addst(std::string& s, std::int64_t cap, std::string_view add);
// Used length without trailing blanks.
std::int64_t trimm(std::string_view s);
// Leading blanks removed (trailing ones kept); blank text becomes empty.
void triml(std::string& s);
// chknum: starts with a digit, or with "." and a digit.
[[nodiscard]] bool chknum(std::string_view t);
// chknumn: as chknum, allowing a leading minus sign ("-5", "-.5").
[[nodiscard]] bool chknumn(std::string_view t);
// chkwrd: a letter or "_", then letters, digits and "_".
[[nodiscard]] bool chkwrd(std::string_view t);
// a sorts before b (or equals it when orequal).
[[nodiscard]] bool ltsteq(std::string_view a, std::string_view b, bool orequal);
// Largest 1-based position of sub in str, 0 when none.
std::int64_t rindex(std::string_view str, std::string_view sub);

// Number text of any length (a double as other programs print it,
// 3.141592653589793e+00, is 21 characters).
// decodi: optional sign and digits, blanks anywhere ignored, blank text 0.
std::int64_t decodi(std::string_view t, bool& ok);
// decodf: optional sign, digits with at most one point, optional exponent
// (E or D in either case, or a bare sign, then digits); blanks ignored; blank
// text 0.0.  Rejects a lone exponent letter, texts without a digit, values
// beyond the range of doubles and special values such as NaN.
double decodf(std::string_view t, bool& ok);
// decodc: "(re,im)" or "re,im"; zero with ok false on bad parts.
std::complex<double> decodc(std::string_view t, bool& ok);
// encodi: the integer without blanks; " %ENCODI-ERR: check STMAX" and an
// empty text when it needs more than cap characters.
bool encodi(std::int64_t v, std::string& out, std::int64_t cap);
// encodf: the real in NUMBER_FORMAT, shortened (1.5, 100, 0, 1.5E+07,
// 1E-05); " %ENCODF-ERR: check STMAX" and an empty text when longer than cap.
bool encodf(double v, std::string& out, std::int64_t cap);
// encodc: "(" re "," im ")" with both parts as encodf writes them; the
// capacity is not consulted (callers hold at least 83 characters).
bool encodc(std::complex<double> v, std::string& out, std::int64_t cap);
// Residue identifier with an optional insertion code ("100A" -> 100, 'A');
// four characters led by a letter are a width-4 hybrid-36 number.
[[nodiscard]] bool spliti(std::string_view t, std::int64_t& number, char& inscode);

// Wildcard pattern: "*" any run, "%" any one character, "#" a run of digits,
// "+" one digit, a backslash makes the next character literal.  Case matters;
// trailing blanks of names and of the pattern never matter.  Compile once,
// then match many names.
class WildcardPattern {
 public:
  explicit WildcardPattern(std::string_view pattern);
  [[nodiscard]] bool has_wildcard() const { return any_code_; }
  enum class Result { No, Yes, Overflow };
  // Overflow: the match would need more pending "*" and "#" runs than the
  // backtracking stack of the system holds (33).
  Result try_match(std::string_view s) const;
  // As try_match; an overflow is reported through wrndie (level -5, routine
  // "EQSTWC") and counts as no match.
  [[nodiscard]] bool match(std::string_view s) const;

 private:
  enum Kind : unsigned char { Lit, Star, One, Digits, Digit };
  struct Tok {
    Kind kind;
    char c;
  };
  [[nodiscard]] bool from(std::string_view s, std::size_t si, std::size_t pi, bool& overflow) const;

  std::vector<Tok> toks_;                    // trailing blanks dropped
  std::vector<int> ordinal_;                 // for "*" and "#": how many of them up to and including it
  std::string plain_;                        // the compiled text when there is no wildcard
  int wild_ = 0;                             // number of "*" and "#"
  bool any_code_ = false;                    // any wildcard code at all
  mutable std::vector<std::uint32_t> seen_;  // failed (string pos, token) states of this match
  mutable std::uint32_t stamp_ = 0;
};

// A name as one word of the command language: in double quotes, so that
// braces, "!", "$", "@", wildcards, lower case and blanks are literal; a name
// holding a double quote, which quoted text cannot hold, as an unquoted pattern
// with "%" for every character other than A-Z and 0-9 (the atom still matches).
// Restraint files written for reading back name their atoms this way.
std::string quote_name(std::string_view name);

// flags[i] = strings[i] matches pattern, for every i (the caller passes the
// range it wants tested).  On a backtracking overflow wrndie is called and the
// remaining flags are left as they were.
void eqstwc(std::span<const std::string> strings, std::string_view pattern, std::span<bool> flags);

// The FORMAT function: the value of type "DP", "DC", "ST" or "LO" written by
// the FORMAT text (blank or "*" for the default text).  On failure dsperr
// (routine "STRFMT") and out = "?".  Returns the success flag.
[[nodiscard]] bool strfmt(std::string& out, std::int64_t cap, std::string_view type, std::complex<double> c, double r,
            std::string_view sval, std::string_view format);

}  // namespace zeb
