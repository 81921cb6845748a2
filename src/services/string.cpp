// Text helpers every module uses: capacity-checked copies, trimming, lexical tests, number text, residue identifiers, wildcards and FORMAT.
#include "services/string.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "services/fformat.hpp"
#include "services/hybrid_36_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"

namespace zeb {
namespace {

// Converts between text and values for the other modules and tests text against lexical rules and
// wildcard patterns. Most readers report through a flag or a bool and leave the reaction to the
// caller, while the bounded writers also print a message when a result exceeds its capacity.
// decodi and decodf first try a fast path for ordinary fields and fall back to a general reading
// of the text without its blanks; decodc and spliti build on them. encodf writes through the
// shared number format, and strfmt uses it when no explicit format is given. Work buffers are
// static, so these routines expect one thread.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string_view trim_right(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return s.substr(0, n);
}

std::string_view trim_both(std::string_view s) {
  s = trim_right(s);
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

// The text without its blanks, in a work field kept between calls (number
// text of any length is read, so no fixed field would do).
std::string_view squeeze(std::string_view t) {
  // The returned view points into this buffer, so the next call overwrites it; a caller must
  // finish with one result before squeezing another text.
  static std::string buf;
  buf.clear();
  for (const char c : t)
    if (c != ' ') buf.push_back(c);
  return buf;
}

}  // namespace

// On failure the target stays empty rather than truncated. It is cleared before src is read, so
// src must not be a view into target.
bool copyst(std::string& target, std::int64_t cap, std::string_view src) {
  target.clear();
  if (static_cast<std::int64_t>(src.size()) <= cap) {
    target.assign(src);
    return true;
  }
  wrout(" %COPYST-ERR: ST2MAX too small. Check input file.");
  std::string line = "           Offending string:\"";
  line += src;
  line += '"';
  wrout(line);
  wrout("                with length=" + ff::I(static_cast<std::int64_t>(src.size()), 5));
  wrout("           Max allowed length of string=" + ff::I(cap, 5));
  return false;
}

// Unlike copyst, a refusal leaves s as it was.
bool addst(std::string& s, std::int64_t cap, std::string_view add) {
  if (static_cast<std::int64_t>(s.size() + add.size()) > cap) {
    wrout(" %ADDST-ERR: STMAX too small. Check code");
    return false;
  }
  s += add;
  return true;
}

std::int64_t trimm(std::string_view s) { return static_cast<std::int64_t>(trim_right(s).size()); }

void triml(std::string& s) {
  const std::size_t i = s.find_first_not_of(' ');
  if (i == std::string::npos)
    s.clear();
  else
    s.erase(0, i);
}

// Looks only at how the text begins: "1abc" passes, as does ".5", but a sign or a lone point does
// not. Whether the whole text is a number is for decodf to say.
bool chknum(std::string_view t) {
  if (t.empty()) return false;
  if (is_digit(t[0])) return true;
  return t[0] == '.' && t.size() >= 2 && is_digit(t[1]);
}

// Like chknum but with an optional minus sign. The branches choose the one character that must be
// a digit: the 5 in ".5", "-.5" and "-5"; a lone "-" is tested itself and fails.
bool chknumn(std::string_view t) {
  if (t.empty()) return false;
  char c = t[0];
  if (t[0] == '.' && t.size() >= 2)
    c = t[1];
  else if (t.size() >= 3 && t[0] == '-' && t[1] == '.')
    c = t[2];
  else if (t.size() >= 2 && t[0] == '-')
    c = t[1];
  return is_digit(c);
}

bool chkwrd(std::string_view t) {
  if (t.empty() || !(is_letter(t[0]) || t[0] == '_')) return false;
  return std::all_of(t.begin() + 1, t.end(), [](char c) { return is_letter(c) || is_digit(c) || c == '_'; });
}

// The shorter text counts as blank-padded, so "AB" and "AB  " are equal and give orequal. Bytes
// compare unsigned, which puts those above 127 after ASCII.
bool ltsteq(std::string_view a, std::string_view b, bool orequal) {
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(i < a.size() ? a[i] : ' ');
    const auto cb = static_cast<unsigned char>(i < b.size() ? b[i] : ' ');
    if (ca != cb) return ca < cb;
  }
  return orequal;
}

// Positions are 1-based and 0 means not found: "AB" in "ABAB" gives 3. An empty sub matches just
// past the end and gives the length plus one.
std::int64_t rindex(std::string_view str, std::string_view sub) {
  if (sub.size() > str.size()) return 0;
  for (std::size_t p = str.size() - sub.size() + 1; p >= 1; --p)
    if (str.compare(p - 1, sub.size(), sub) == 0) return static_cast<std::int64_t>(p);
  return 0;
}

// Only ok tells a failure from a real zero, since both return 0. An empty text fails, but one made
// of blanks reads as 0 with ok true.
std::int64_t decodi(std::string_view t, bool& ok) {
  ok = false;
  if (t.empty()) return 0;
  // The usual field, read at once: an optional sign and 1 to 18 digits.
  if (t.size() <= 19) {
    std::size_t i = t[0] == '+' || t[0] == '-' ? 1 : 0;
    // Eighteen digits stay below the 64-bit limit, so the loop needs no overflow test. A lone sign
    // does not get in, because no digit follows it.
    if (i < t.size() && t.size() - i <= 18) {
      std::int64_t u = 0;
      for (; i < t.size() && is_digit(t[i]); ++i) u = u * 10 + (t[i] - '0');
      // A loop that stopped early is no failure yet: "1 2" goes on to the general reading, which
      // drops the blank and gives 12.
      if (i == t.size()) {
        ok = true;
        return t[0] == '-' ? -u : u;
      }
    }
  }
  const std::string_view buf = squeeze(t);
  if (buf.empty()) {
    ok = true;
    return 0;
  }
  const char* p = buf.data();
  const char* end = buf.data() + buf.size();
  bool neg = false;
  if (*p == '+' || *p == '-') {
    neg = *p == '-';
    ++p;
  }
  if (p == end) return 0;
  std::uint64_t u = 0;
  const auto r = std::from_chars(p, end, u);
  if (r.ec != std::errc() || r.ptr != end) return 0;
  constexpr std::uint64_t kMax = 9223372036854775807ULL;
  // The negative range reaches one further than the positive, so -9223372036854775808 is accepted
  // and the same digits without the sign are refused.
  if (u > kMax + (neg ? 1 : 0)) return 0;
  ok = true;
  // Negation is done unsigned, because the magnitude 2^63 has no positive signed counterpart to
  // negate.
  return neg ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u);
}

namespace {

// 10^0 .. 10^22: every one a double exactly.
constexpr double kExactTens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

namespace {

// The usual field, read at once: an optional sign, then at most 15 digits
// with at most one point and nothing else.  False (nothing read) for any
// other text, which the general reading takes.
bool plain_decimal(std::string_view t, double& v) {
  std::size_t i = 0;
  const bool neg = !t.empty() && t[0] == '-';
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) ++i;
  std::uint64_t mantissa = 0;
  std::size_t ndigits = 0, fraction = 0;
  bool point = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (is_digit(c)) {
      // May wrap on a long run of digits. That is harmless, as the count check after the loop
      // rejects such a text before the mantissa is used.
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
      ++ndigits;
      fraction += point ? 1 : 0;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (ndigits == 0 || ndigits > 15) return false;
  // "-12.50" gives mantissa 1250 and fraction 2, so 1250 / 100 = 12.5 and then -12.5. Both
  // operands are exact doubles, so only the division rounds.
  const double m = static_cast<double>(mantissa) / kExactTens[fraction];
  v = neg ? -m : m;
  return true;
}

}  // namespace

// Follows decodi's rule for blanks and for ok. A value too small for a double reads as a signed
// zero with ok true, while one too large fails.
double decodf(std::string_view t, bool& ok) {
  ok = false;
  double quick = 0.0;
  if (plain_decimal(t, quick)) {
    ok = true;
    return quick;
  }
  const std::string_view buf = squeeze(t);
  const std::size_t n = buf.size();
  if (n == 0) {
    ok = true;
    return 0.0;
  }
  // sign, mantissa digits with one point, exponent
  std::size_t i = 0;
  bool neg = false;
  if (buf[i] == '+' || buf[i] == '-') neg = buf[i++] == '-';
  const std::size_t mantissa_from = i;
  std::size_t ndigits = 0, fraction = 0;
  std::int64_t lead = 0;  // the power of ten of the first significant digit, plus one
  std::uint64_t mantissa = 0;  // the first 19 digits, exact
  bool point = false, significant = false;
  for (; i < n; ++i) {
    if (is_digit(buf[i])) {
      // Later digits are left out here but still counted, so a long text cannot take the short
      // path below and has its full digits read by from_chars.
      if (ndigits < 19) mantissa = mantissa * 10 + static_cast<std::uint64_t>(buf[i] - '0');
      ++ndigits;
      fraction += point ? 1 : 0;
      significant = significant || buf[i] != '0';
      // Tracks the size of the number without computing it: "123.4" ends with lead 3 and "0.0012"
      // with -2. Added to the exponent, it shows overflow or underflow.
      if (!point && significant) ++lead;
      else if (point && !significant) --lead;
    } else if (buf[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (ndigits == 0) return 0.0;  // also a lone exponent letter
  const std::size_t mantissa_to = i;
  // Beyond this size an exponent says overflow or underflow whatever the
  // digits of a text that fits in memory; held there, it cannot wrap.
  constexpr std::int64_t kExponentCap = std::int64_t{1} << 40;
  std::int64_t expo = 0;
  if (i < n) {
    const char c = buf[i];
    if (c == 'E' || c == 'e' || c == 'D' || c == 'd') {
      ++i;
    } else if (c != '+' && c != '-') {
      return 0.0;  // only an exponent may follow the mantissa
    }
    bool eneg = false;
    // When the exponent letter was left out its sign is still unread, so "1.5+3" and "1.5E+3" meet
    // here and both give 1500.
    if (i < n && (buf[i] == '+' || buf[i] == '-')) eneg = buf[i++] == '-';
    if (i == n) return 0.0;
    for (; i < n; ++i) {
      if (!is_digit(buf[i])) return 0.0;
      expo = std::min(expo * 10 + (buf[i] - '0'), kExponentCap);
    }
    if (eneg) expo = -expo;
  }
  // Zero digits are zero under any exponent, so this must come before the range checks, which
  // would refuse "0E999".
  if (!significant) {
    ok = true;
    return neg ? -0.0 : 0.0;
  }
  // At most 15 digits and a power of ten of at most 22: both factors are
  // exact, so one multiplication or division rounds as from_chars does.
  const std::int64_t scale = expo - static_cast<std::int64_t>(fraction);
  // "1.5E3" has mantissa 15, one fraction digit and exponent 3, so scale is 2 and the result 15 *
  // 100 = 1500.
  if (ndigits <= 15 && scale >= -22 && scale <= 22) {
    const auto m = static_cast<double>(mantissa);
    const double v = scale >= 0 ? m * kExactTens[scale] : m / kExactTens[-scale];
    ok = true;
    return neg ? -v : v;
  }
  // Far beyond the doubles either way: no need to write the digits out.
  if (lead + expo > 400) return 0.0;
  if (lead + expo < -400) {
    ok = true;
    return neg ? -0.0 : 0.0;
  }
  static std::string num;
  // The text is rebuilt because from_chars knows neither a D exponent nor one without its letter.
  // The sign is left out and put back at the end.
  num.assign(buf.substr(mantissa_from, mantissa_to - mantissa_from));
  num += 'e';
  num += std::to_string(expo);
  double v = 0.0;
  const auto r = std::from_chars(num.data(), num.data() + num.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is not a number we can hold.
    if (lead + expo > 0) return 0.0;
    v = 0.0;
  } else if (r.ec != std::errc() || r.ptr != num.data() + num.size() || !std::isfinite(v)) {
    return 0.0;
  }
  ok = true;
  return neg ? -v : v;
}

// Reads "(re,im)" with or without the parentheses. Text without a comma gives zero and leaves ok
// true. An empty real part reads as 0, but an empty imaginary part is refused.
std::complex<double> decodc(std::string_view t, bool& ok) {
  ok = true;
  std::string_view body = t;
  if (!t.empty() && t[0] == '(') {
    if (t.size() < 2 || t.back() != ')') {
      ok = false;
      return {};
    }
    body = t.substr(1, t.size() - 2);
  }
  const std::size_t comma = body.find(',');
  if (comma == std::string_view::npos) return {};
  const double re = decodf(body.substr(0, comma), ok);
  if (!ok) return {};
  const std::string_view im_text = body.substr(comma + 1);
  if (im_text.empty()) {
    ok = false;
    return {};
  }
  const double im = decodf(im_text, ok);
  if (!ok) return {};
  return {re, im};
}

bool encodi(std::int64_t v, std::string& out, std::int64_t cap) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  const auto n = static_cast<std::int64_t>(r.ptr - buf);
  out.clear();
  if (n > cap) {
    wrout(" %ENCODI-ERR: check STMAX");
    return false;
  }
  out.assign(buf, static_cast<std::size_t>(n));
  return true;
}

bool encodf(double v, std::string& out, std::int64_t cap) {
  out.clear();
  std::string w;
  // Zero bypasses the user's format and, once the point is trimmed below, comes out as "0"; a
  // negative zero loses its sign here.
  if (v == 0.0) {
    w = "0.";
  } else {
    const ff::Item it = ff::Item::real(v);
    if (!ff::write(numfmt().NUMBER_FORMAT, std::span(&it, 1), w)) (void)ff::write("(1PG13.6)", std::span(&it, 1), w);  // a valid format
  }
  const std::string_view t = trim_both(w);
  // The exponent starts at the last E; gfortran leaves the letter out of
  // three-digit exponents ("1.000000+100"), where it starts at the sign.
  std::size_t e = t.find_last_of("ED");
  bool add_letter = false;
  if (e == std::string_view::npos) {
    const std::size_t s = t.find_last_of("+-");
    // The sign must follow a digit to start an exponent; in "-1.5" it stands at position 0 and
    // belongs to the number.
    if (s != std::string_view::npos && s > 0 && is_digit(t[s - 1])) {
      e = s;
      add_letter = true;
    } else {
      e = t.size();
    }
  }
  std::string_view mant = t.substr(0, e);
  // Only zeros behind a point may go: "1.500000E+10" becomes "1.5E+10", whereas "100" must keep
  // its zeros. The exponent is outside mant and is not touched.
  if (mant.find('.') != std::string_view::npos) {
    while (mant.size() > 1 && mant.back() == '0') mant.remove_suffix(1);
    if (mant.size() > 1 && mant.back() == '.') mant.remove_suffix(1);
  }
  const std::size_t len = mant.size() + (add_letter ? 1 : 0) + (t.size() - e);
  if (static_cast<std::int64_t>(len) > cap) {
    wrout(" %ENCODF-ERR: check STMAX");
    return false;
  }
  out.reserve(len);
  out.append(mant);
  if (add_letter) out += 'E';
  out.append(t.substr(e));
  return true;
}

bool encodc(std::complex<double> v, std::string& out, std::int64_t /*cap*/) {
  constexpr std::int64_t kPart = 40;
  std::string re, im;
  encodf(v.real(), re, kPart);
  encodf(v.imag(), im, kPart);
  out.clear();
  out.reserve(re.size() + im.size() + 3);
  out += '(';
  out += re;
  out += ',';
  out += im;
  out += ')';
  return true;
}

// Splits a residue identifier into number and insertion code: "12A" gives 12 and 'A'. A blank text
// gives 0 and a blank code and counts as success.
bool spliti(std::string_view t, std::int64_t& number, char& inscode) {
  number = 0;
  inscode = ' ';
  t = trim_right(t);
  if (t.empty()) return true;
  const auto at_or_above_a = [](char c) { return static_cast<unsigned char>(c) >= static_cast<unsigned char>('A'); };
  // In a four-character hybrid-36 number the last letter is a digit of the number, so it must not
  // be taken for an insertion code.
  const bool hy36_shape = t.size() == 4 && at_or_above_a(t[0]);
  if (at_or_above_a(t.back()) && !hy36_shape) {
    inscode = t.back();
    t.remove_suffix(1);
  }
  // Tested again because the code may just have been removed: "A000B" leaves "A000", which decodes
  // to 10000 with insertion code 'B'.
  if (t.size() == 4 && at_or_above_a(t[0])) {
    std::string msg;
    return hy36decode(4, t, number, msg);
  }
  // A lone letter has become the insertion code and no number remains.
  if (t.empty()) return false;
  bool ok = false;
  number = decodi(t, ok);
  return ok;
}

// ---- Wildcards ----

namespace {
constexpr std::size_t kMaxPattern = 512;
constexpr int kMaxPending = 33;  // STKSIZ = 99 integers, three per entry
}  // namespace

// Turns the pattern into tokens once, so that many strings can be tested against it. Escaped
// characters become literals; tokens beyond kMaxPattern are dropped, as are trailing literal
// blanks, because the tested strings lose theirs too.
WildcardPattern::WildcardPattern(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size() && toks_.size() < kMaxPattern; ++i) {
    const char ch = pattern[i];
    if (ch == '\\') {
      if (i + 1 < pattern.size()) toks_.push_back({Lit, pattern[++i]});
      continue;  // a lone escape at the end is dropped
    }
    switch (ch) {
      case '*':
        toks_.push_back({Star, ch});
        break;
      case '%':
        toks_.push_back({One, ch});
        break;
      case '#':
        toks_.push_back({Digits, ch});
        break;
      case '+':
        toks_.push_back({Digit, ch});
        break;
      default:
        toks_.push_back({Lit, ch});
    }
  }
  while (!toks_.empty() && toks_.back().kind == Lit && toks_.back().c == ' ') toks_.pop_back();
  // Numbers the variable-length wildcards from left to right and leaves 0 elsewhere: "a*b#" gives
  // 0, 1, 0, 2. The matcher reads its nesting depth from this.
  ordinal_.assign(toks_.size(), 0);
  for (std::size_t i = 0; i < toks_.size(); ++i) {
    if (toks_[i].kind != Lit) any_code_ = true;
    if (toks_[i].kind == Star || toks_[i].kind == Digits) ordinal_[i] = ++wild_;
  }
  if (!any_code_)
    for (const Tok& t : toks_) plain_ += t.c;
}

// Matches s from position si against the tokens from pi on. Fixed tokens advance in the loop; a
// variable-length one recurses for each run length it tries. Success needs both text and tokens
// used up.
bool WildcardPattern::from(std::string_view s, std::size_t si, std::size_t pi, bool& overflow) const {
  const std::size_t n = s.size(), m = toks_.size();
  for (;;) {
    if (pi == m) return si == n;
    const Tok& t = toks_[pi];
    switch (t.kind) {
      case Lit:
        if (si < n && s[si] == t.c) break;
        return false;
      case One:
        if (si < n) break;
        return false;
      case Digit:
        if (si < n && is_digit(s[si])) break;
        return false;
      case Star:
      case Digits: {
        // One pending entry per run on the way here; the system's stack holds 33.
        if (ordinal_[pi] > kMaxPending) {
          overflow = true;
          return false;
        }
        for (std::size_t k = si;; ++k) {
          // Shortest run first; a state that failed once fails again.
          std::uint32_t& seen = seen_[k * (m + 1) + pi + 1];
          // The slot belongs to text position k and token pi + 1. Holding the current stamp means
          // that this state already failed in this match; skipping it keeps patterns with several
          // stars from repeating the same work exponentially.
          if (seen != stamp_) {
            if (from(s, k, pi + 1, overflow)) return true;
            if (overflow) return false;
            seen = stamp_;
          }
          // Checked after the attempt, so an empty run is tried first: '#' matches "" as well as
          // "12". Lengthening the run takes in s[k], which for '#' must be a digit.
          if (k >= n || (t.kind == Digits && !is_digit(s[k]))) return false;
        }
      }
    }
    ++si;
    ++pi;
  }
}

WildcardPattern::Result WildcardPattern::try_match(std::string_view s) const {
  s = trim_right(s);
  if (!any_code_) return s == plain_ ? Result::Yes : Result::No;
  const std::size_t states = (s.size() + 1) * (toks_.size() + 1);
  if (seen_.size() < states) seen_.resize(states, 0);
  // A new stamp retires all earlier marks without clearing the table. When the counter wraps to 0,
  // old marks could pass for current ones, so the table is wiped and counting restarts at 1; 0
  // stays reserved for unused slots.
  if (++stamp_ == 0) {
    std::fill(seen_.begin(), seen_.end(), 0);
    stamp_ = 1;
  }
  bool overflow = false;
  const bool yes = from(s, 0, 0, overflow);
  if (overflow) return Result::Overflow;
  return yes ? Result::Yes : Result::No;
}

namespace {
void report_overflow() { wrndie(-5, "EQSTWC", " STKSIZ (routine EQSTWC) exceeded.  --> recompile."); }
}  // namespace

// An overflow is reported and, if the run goes on, counts as no match.
bool WildcardPattern::match(std::string_view s) const {
  const Result r = try_match(s);
  if (r == Result::Overflow) report_overflow();
  return r == Result::Yes;
}

// On overflow the flags already set stay, and those from the failing string on keep the caller's
// values.
void eqstwc(std::span<const std::string> strings, std::string_view pattern, std::span<bool> flags) {
  const WildcardPattern p(pattern);
  const std::size_t n = std::min(strings.size(), flags.size());
  for (std::size_t i = 0; i < n; ++i) {
    const WildcardPattern::Result r = p.try_match(strings[i]);
    if (r == WildcardPattern::Result::Overflow) {
      report_overflow();
      return;
    }
    flags[i] = r == WildcardPattern::Result::Yes;
  }
}

// ---- FORMAT function ----

bool strfmt(std::string& out, std::int64_t cap, std::string_view type, std::complex<double> c, double r,
            std::string_view sval, std::string_view format) {
  const auto fail = [&out](std::string_view message) {
    dsperr("STRFMT", message);
    out = "?";
    return false;
  };
  const bool dp = type == "DP", dc = type == "DC", st = type == "ST", lo = type == "LO";
  if (!dp && !dc && !st && !lo) return fail("Corrupt variable tables");

  const std::string_view f = trim_right(format);
  const std::string_view fb = trim_both(f);
  if (fb.empty() || fb == "*") {
    if (dp)
      encodf(r, out, cap);
    else if (dc)
      encodc(c, out, cap);
    else
      copyst(out, cap, sval);
    return true;
  }

  // Integer fields of four and five columns overflow into hybrid-36, as
  // residue and serial numbers do in coordinate files.
  if (dp && (f == "I4" || f == "I5")) {
    const int width = f == "I4" ? 4 : 5;
    const double t = std::trunc(r);
    if (t > (width == 4 ? 9999.0 : 99999.0)) {
      std::string text, msg;
      // Converting a double beyond the 64-bit range is undefined, so huge values are held at a
      // fixed bound first.
      const std::int64_t v = t < 9.0e18 ? static_cast<std::int64_t>(t) : std::int64_t{9000000000000000000};
      if (!hy36encode(width, v, text, msg)) text.assign(static_cast<std::size_t>(width), '*');
      out = text;
      return true;
    }
  }

  std::string fmt;
  fmt.reserve(f.size() + 6);
  fmt += dc ? "(2" : "(";
  fmt += f;
  fmt += ",A1)";
  // This control character is written right after the value to mark where the field ends, which
  // keeps the field's own trailing blanks. "F8.3" becomes "(F8.3,A1)", the mark lands at index 8
  // and the eight characters before it are the result.
  const char mark_char = static_cast<char>(30);
  const std::string_view mark(&mark_char, 1);
  ff::Item items[3] = {ff::Item::text(mark), ff::Item::text(mark), ff::Item::text(mark)};
  std::size_t count = 2;
  if (dp) {
    if (f.find('I') != std::string_view::npos) {
      // The value goes to an integer descriptor; one that cannot become an
      // integer does not fit it.
      const double t = std::trunc(r);
      // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
      if (!(t >= -9.2e18 && t <= 9.2e18)) return fail("Incorrect FORMAT statement");
      items[0] = ff::Item::integer(static_cast<std::int64_t>(t));
    } else {
      items[0] = ff::Item::real(r);
    }
  } else if (dc) {
    items[0] = ff::Item::real(c.real());
    items[1] = ff::Item::real(c.imag());
    count = 3;
  } else if (st) {
    items[0] = ff::Item::text(sval);
  } else {
    items[0] = ff::Item::logical(!sval.empty() && sval[0] == 'T');
  }
  std::string res;
  if (cap < 0 || !ff::write(fmt, std::span(items, count), res, static_cast<std::size_t>(cap)))
    return fail("Incorrect FORMAT statement");
  // An internal write of one record of cap characters.
  if (res.find('\n') != std::string::npos || static_cast<std::int64_t>(res.size()) > cap)
    return fail("Incorrect FORMAT statement");
  std::size_t pos = std::string::npos;
  if (dp || lo) {
    // searched from position cap - 1 down to 1
    const std::size_t top = cap >= 2 ? std::min(res.size(), static_cast<std::size_t>(cap - 1)) : 0;
    // With cap 10 the search starts at index 8 at most, so a number may fill eight characters; a
    // mark in the last column is not found and the format is refused.
    for (std::size_t i = top; i-- > 0;)
      if (res[i] == mark_char) {
        pos = i;
        break;
      }
  } else {
    pos = res.find(mark_char);
  }
  // A mark at the very start means the format produced no characters, which is refused as well.
  if (pos == std::string::npos || pos == 0) return fail("Incorrect FORMAT statement");
  out.assign(res, 0, pos);
  return true;
}

std::string quote_name(std::string_view name) {
  std::string n(name.substr(0, std::min<std::size_t>(4, name.size())));
  if (n.find('"') == std::string::npos) {
    n.resize(4, ' ');
    return "\"" + n + "\"";
  }
  // A name holding a quote cannot be quoted, so it is returned bare with '%', the one-character
  // wildcard, for everything but capitals and digits: A"b becomes A%%.
  for (char& ch : n)
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) ch = '%';
  return n;
}

}  // namespace zeb
