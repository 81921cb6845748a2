// Symmetry operators written as text (x+1/2,-y,z) to integer rotation and translation.
#include "services/xyzparse.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

#include "services/report.hpp"

namespace zeb {
namespace {

// The number at text[0..]: how many characters and digits it has.  The text
// is taken from its first character (no blanks skipped here).
struct NumberSpan {
  std::size_t end = 0;  // one past the last character
  int digits = 0;
};

NumberSpan scan_number(std::string_view t, std::size_t pos) {
  NumberSpan s;
  std::size_t i = pos;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  bool point = false;
  for (; i < t.size(); ++i) {
    if (isdigit(t[i])) {
      ++s.digits;
    } else if (t[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // An exponent counts only with at least one digit.
  if (s.digits > 0 && i < t.size() && (t[i] == 'D' || t[i] == 'E' || t[i] == 'd' || t[i] == 'e')) {
    std::size_t k = i + 1;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
    if (k < t.size() && isdigit(t[k])) {
      while (k < t.size() && isdigit(t[k])) ++k;
      i = k;
    }
  }
  s.end = i;
  return s;
}

// The value of a scanned number text; a failure stops the run (the scanner
// only hands over texts that read).
double read_number(std::string_view t) {
  std::string buf(t);
  for (char& c : buf) {
    if (c == 'D' || c == 'd') c = 'E';
  }
  char* end = nullptr;
  const double v = std::strtod(buf.c_str(), &end);
  if (end != buf.c_str() + buf.size()) {
    wrndie(-5, "StrToVal", "Fatal Coding Error");
    die();
  }
  return v;
}

// Single-precision 1.0E-4 as a double.
constexpr double kTolerance = static_cast<double>(1.0e-4f);

}  // namespace

bool isdigit(char c) { return c >= '0' && c <= '9'; }

void strtoval(std::string_view text, std::int64_t& length, double& value, std::int64_t& last) {
  if (length > static_cast<std::int64_t>(text.size())) length = static_cast<std::int64_t>(text.size());
  if (length < 0) length = 0;
  const std::string_view t = text.substr(0, static_cast<std::size_t>(length));
  std::size_t start = 0;
  while (start < t.size() && t[start] == ' ') ++start;
  const NumberSpan s = scan_number(t, start);
  last = static_cast<std::int64_t>(s.end);
  value = s.digits == 0 ? 0.0 : read_number(t.substr(start, s.end - start));
}

void discretize(double value, std::int64_t& ival, std::int64_t den, bool& error) {
  ival = 0;
  error = true;
  if (den == 0) return;
  const double p = value * static_cast<double>(den);
  if (!(std::fabs(p) < 4.0e18)) return;  // also NaN
  ival = std::llround(p);
  error = std::fabs(p - static_cast<double>(ival)) > kTolerance;
}

void xyzparse(std::string_view text, std::int64_t& length, std::array<std::int64_t, 12>& mx, std::int64_t rden,
              std::int64_t tden, std::int64_t& status) {
  if (length > static_cast<std::int64_t>(text.size())) length = static_cast<std::int64_t>(text.size());
  if (length < 0) length = 0;
  mx.fill(0);
  const std::string_view t = text.substr(0, static_cast<std::size_t>(length));

  enum class Last { Start, Sign, Number, Variable, Times, Divide };
  std::array<std::int64_t, 12> out{};
  double coef[3] = {0.0, 0.0, 0.0}, trans = 0.0;
  int comp = 0;  // components finished
  Last last = Last::Start;
  double sign = 1.0, value = 0.0;
  int var = -1;

  auto end_term = [&]() {
    if (var >= 0) {
      coef[var] += value;
    } else {
      trans += value;
    }
    var = -1;
    value = 0.0;
    sign = 1.0;
  };
  // Closes component `comp`; false when a value is not a multiple of 1/den.
  auto end_component = [&]() {
    end_term();
    bool err = false;
    for (int c = 0; c < 3 && !err; ++c) discretize(coef[c], out[static_cast<std::size_t>(3 * c + comp)], rden, err);
    if (!err) discretize(trans, out[static_cast<std::size_t>(9 + comp)], tden, err);
    coef[0] = coef[1] = coef[2] = trans = 0.0;
    ++comp;
    last = Last::Start;
    return !err;
  };
  auto fail = [&](std::size_t i) { status = -static_cast<std::int64_t>(i + 1); };
  auto complete = [&]() { return last == Last::Number || last == Last::Variable; };

  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == ' ' || c == '_') continue;
    if (c == '+' || c == '-') {
      if (last != Last::Start && !complete()) return fail(i);
      if (complete()) end_term();
      sign = c == '-' ? -1.0 : 1.0;
      last = Last::Sign;
    } else if (isdigit(c) || c == '.') {
      if (last == Last::Number || last == Last::Variable) return fail(i);
      const NumberSpan s = scan_number(t, i);
      if (s.digits == 0) return fail(i);  // a point alone is not a number
      const double v = read_number(t.substr(i, s.end - i));
      if (last == Last::Times) {
        value *= v;
      } else if (last == Last::Divide) {
        if (v != 0.0) {
          value /= v;
        } else if (value != 0.0) {
          return fail(i);
        }  // 0/0 stays 0
      } else {
        value = sign * v;
      }
      last = Last::Number;
      i = s.end - 1;
    } else if (c == '*') {
      if (!complete()) return fail(i);
      last = Last::Times;
    } else if (c == '/' || c == ':') {
      if (!complete()) return fail(i);
      last = Last::Divide;
    } else if (c == 'x' || c == 'y' || c == 'z' || c == 'X' || c == 'Y' || c == 'Z') {
      // One variable per term: x*y and 2x3y are not linear operators.
      if (last == Last::Variable || last == Last::Divide || var >= 0) return fail(i);
      if (last == Last::Start || last == Last::Sign) value = sign;
      var = (c == 'x' || c == 'X') ? 0 : (c == 'y' || c == 'Y') ? 1 : 2;
      last = Last::Variable;
    } else if (c == ',' || c == ';') {
      if (!complete() || comp >= 2) return fail(i);
      if (!end_component()) return fail(i);
    } else {
      return fail(i);
    }
  }
  if (!complete() || comp != 2) return fail(t.size());
  if (!end_component()) return fail(t.size());
  mx = out;
  status = length + 1;
}

}  // namespace zeb
