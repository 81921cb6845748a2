// Fortran edit-descriptor output (Iw, Fw.d, Ew.d, Gw.d with kP, Aw, Lw, nX ...), byte for byte as gfortran writes it.
#include "services/fformat.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace zeb::ff {
namespace {

enum class SignMode : unsigned char { Processor, Plus, Suppress };

// Per-statement state of the formatter.
struct Ctx {
  int scale = 0;
  SignMode sign = SignMode::Processor;
};

// Scratch strings reused across calls, so formatting allocates nothing once warm.
struct Work {
  std::string digits;
  std::string exponent;
  std::string field;
  std::string record;
};
Work& work() {
  thread_local Work w;
  return w;
}

char sign_char(bool negative, SignMode sm) {
  if (negative) return '-';
  return sm == SignMode::Plus ? '+' : '\0';
}

void stars(std::string& out, int n) {
  if (n > 0) out.append(static_cast<std::size_t>(n), '*');
}

// ---- Integers ----

void put_int(std::string& out, std::int64_t v, int w, int m, SignMode sm) {
  if (w < 0) return;
  if (m == 0 && v == 0) {
    out.append(static_cast<std::size_t>(w == 0 ? 1 : w), ' ');
    return;
  }
  const bool neg = v < 0;
  const std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  char buf[24];
  const int digits = static_cast<int>(std::to_chars(buf, buf + sizeof buf, u).ptr - buf);
  const char s = sign_char(neg, sm);
  const int nsign = s ? 1 : 0;
  if (w == 0) w = std::max(digits, m) + nsign;
  const int nzero = m > digits ? m - digits : 0;
  const int nblank = w - (nsign + nzero + digits);
  if (nblank < 0) {
    stars(out, w);
    return;
  }
  out.append(static_cast<std::size_t>(nblank), ' ');
  if (s) out += s;
  out.append(static_cast<std::size_t>(nzero), '0');
  out.append(buf, static_cast<std::size_t>(digits));
}

// ---- Texts and logicals ----

void put_a(std::string& out, std::string_view s, int w) {
  if (w < 0) {
    out += s;
  } else if (static_cast<std::size_t>(w) <= s.size()) {
    out.append(s.substr(0, static_cast<std::size_t>(w)));
  } else {
    out.append(static_cast<std::size_t>(w) - s.size(), ' ');
    out += s;
  }
}

void put_l(std::string& out, bool v, int w) {
  if (w <= 0) return;
  out.append(static_cast<std::size_t>(w - 1), ' ');
  out += v ? 'T' : 'F';
}

// ---- Reals ----

void put_infnan(std::string& out, double v, int w, SignMode sm) {
  const bool nan = std::isnan(v);
  const bool neg = std::signbit(v);
  const char s = sign_char(neg, sm);
  const int mark = s ? 8 : 7;
  int nb = w;
  if (nb <= 0) nb = nan ? 3 : (s ? 4 : 3);
  if (nb < 3) {
    stars(out, nb);
    return;
  }
  const std::size_t base = out.size();
  out.append(static_cast<std::size_t>(nb), ' ');
  char* p = out.data() + base;
  if (nan) {
    std::memcpy(p + nb - 3, "NaN", 3);
    return;
  }
  if (neg && nb == 3) {
    std::memset(p, '*', 3);
    return;
  }
  if (nb > mark)
    std::memcpy(p + nb - 8, "Infinity", 8);
  else
    std::memcpy(p + nb - 3, "Inf", 3);
  if (s) {
    if (nb < 9 && nb > 3)
      p[nb - 4] = s;
    else if (nb > 8)
      p[nb - 9] = s;
  }
}

// Digits are the exact decimal value of the double rounded to nearest,
// ties to even, as the C library prints them and gfortran writes them.

// nd >= 1 significant digits of m > 0 into ds; returns the decimal exponent X
// of the first digit (m ~ d.ddd x 10^X).
int sci_digits(double m, int nd, std::string& ds) {
  const int prec = nd - 1;
  ds.resize(static_cast<std::size_t>(prec) + 32);
  char* const b = ds.data();
  const char* const end = std::to_chars(b, b + ds.size(), m, std::chars_format::scientific, prec).ptr;
  const char* epos = std::find(static_cast<const char*>(b), end, 'e');
  int x = 0;
  const char* q = epos + 1;
  const bool negexp = *q == '-';
  if (*q == '+' || *q == '-') ++q;
  std::from_chars(q, end, x);
  if (negexp) x = -x;
  std::size_t n = 0;
  for (const char* p = b; p < epos; ++p)
    if (*p != '.') ds[n++] = *p;
  ds.resize(n);
  return x;
}

// Digits of round(m * 10^q) for m > 0 into ds (leading zeros possible).
void fixed_digits(double m, int q, std::string& ds) {
  if (q >= 0) {
    ds.resize(static_cast<std::size_t>(q) + 330);
    char* const b = ds.data();
    const char* const end = std::to_chars(b, b + ds.size(), m, std::chars_format::fixed, q).ptr;
    std::size_t n = 0;
    for (const char* p = b; p < end; ++p)
      if (*p != '.') ds[n++] = *p;
    ds.resize(n);
    return;
  }
  // Rounding left of the point (kPF with k < -d): keep X + 1 + q significant
  // digits.  40 digits show whether a value is exactly half way.
  const int x = sci_digits(m, 40, ds);
  const int nsig = x + 1 + q;
  if (nsig < 0) {
    ds.assign(1, '0');
  } else if (nsig == 0) {
    const bool above = ds[0] > '5' || (ds[0] == '5' && ds.find_first_not_of('0', 1) != std::string::npos);
    ds.assign(1, above ? '1' : '0');
  } else if (sci_digits(m, nsig, ds) != x) {
    ds.push_back('0');  // rounded up to the next power of ten
  }
}

// Exponent part: letter (or none for three-digit exponents without Ee),
// sign and digits, into buf.  espec < 0: no Ee; espec = 0: as few digits as
// needed.  Ee may ask for any number of digits up to the field's width, so
// buf grows with it.  Returns false when the exponent does not fit.
bool exponent_text(char letter, int e, int espec, std::string& buf) {
  buf.clear();
  const int ae = e < 0 ? -e : e;
  int ed = 1;
  for (int i = ae; i >= 10; i /= 10) ++ed;
  int width;  // sign and digits
  if (espec < 0) {
    if (ae > 999) return false;
    if (ae > 99) letter = '\0';
    width = ae > 99 ? 4 : 3;
  } else if (espec == 0) {
    width = ed + 1;
  } else {
    if (ed > espec) return false;
    width = espec + 1;
  }
  if (letter) buf += letter;
  buf += e < 0 ? '-' : '+';
  const std::size_t first = buf.size();
  buf.append(static_cast<std::size_t>(width - 1), '0');
  int v = ae;
  for (std::size_t i = buf.size(); i > first && v > 0; --i) {
    buf[i - 1] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return true;
}

// Lays out a number right-adjusted in w characters the way gfortran's float
// writer does: blanks, sign, an optional leading zero, the digits before the
// point, the point, zeros, the digits after, the exponent.
// Returns false when it wrote asterisks.
bool lay_out(std::string& out, int w, int d, char s, bool zero, std::string_view before, int nzero,
             std::string_view after, std::string_view exp, bool exp_ok) {
  const int nb = static_cast<int>(before.size());
  const int na = static_cast<int>(after.size());
  const int nsign = s ? 1 : 0;
  if (w <= 0) {
    if (zero) {
      w = d + (s ? 2 : 1) + (d == 0 ? 1 : 0);
    } else {
      w = nb + nzero + na + (s ? 2 : 1);
      if (w == 1) w = 2;
    }
  }
  const int explen = static_cast<int>(exp.size());
  int nblanks = w - (nb + nzero + na + explen + 1) - nsign;
  bool leadzero = false;
  if (nb == 0 && nblanks > 0) {
    leadzero = true;
    --nblanks;
  }
  if (nblanks < 0 || !exp_ok || w == 1 || (w == 2 && s)) {
    stars(out, w);
    return false;
  }
  out.append(static_cast<std::size_t>(nblanks), ' ');
  if (s) out += s;
  if (leadzero) out += '0';
  out += before;
  out += '.';
  out.append(static_cast<std::size_t>(nzero), '0');
  out += after;
  out += exp;
  return true;
}

bool all_zero(std::string_view ds) {
  return std::all_of(ds.begin(), ds.end(), [](char c) { return c == '0'; });
}

// [kP]Fw.d; false when it wrote asterisks.
bool put_f(std::string& out, double v, int w, int d, int k, Ctx& c) {
  if (w < 0 || d < 0) return false;
  if (!std::isfinite(v)) {
    put_infnan(out, v, w, c.sign);
    return true;
  }
  const bool neg = std::signbit(v);
  const double m = std::fabs(v);
  const int q = d + k;
  std::string& ds = work().digits;
  if (m == 0)
    ds.assign(1, '0');
  else
    fixed_digits(m, q, ds);
  // ds holds round(m * 10^(d+k)); the field shows it divided by 10^d.
  std::size_t lz = 0;
  while (lz < ds.size() && ds[lz] == '0') ++lz;
  const std::string_view n(ds.data() + lz, ds.size() - lz);
  const bool zero = n.empty();
  const int len = static_cast<int>(n.size());
  const int nb = len > d ? len - d : 0;
  const int nzero = d > len ? d - len : 0;
  return lay_out(out, w, d, sign_char(neg, c.sign), zero, n.substr(0, static_cast<std::size_t>(nb)), nzero,
                 n.substr(static_cast<std::size_t>(nb)), {}, true);
}

// [kP]Ew.d[Ee] and Dw.d; false when the scale factor is out of range.
bool put_e(std::string& out, double v, int w, int d, int espec, int k, char letter, Ctx& c) {
  if (!std::isfinite(v)) {
    put_infnan(out, v, w, c.sign);
    return true;
  }
  if (k <= -d || k >= d + 2) return false;
  const bool neg = std::signbit(v);
  const double m = std::fabs(v);
  const int nd = k > 0 ? d + 1 : d + k;
  std::string& ds = work().digits;
  int e = 0;
  if (m == 0)
    ds.assign(static_cast<std::size_t>(nd), '0');
  else
    e = sci_digits(m, nd, ds) + 1 - k;
  const int nb = k > 0 ? k : 0;
  const int nzero = k < 0 ? -k : 0;
  const int na = k > 0 ? d - k + 1 : (k < 0 ? d + k : d);
  std::string& eb = work().exponent;
  const bool ok = exponent_text(letter, e, espec, eb);
  const std::string_view sv(ds);
  lay_out(out, w, d, sign_char(neg, c.sign), all_zero(ds), sv.substr(0, static_cast<std::size_t>(nb)), nzero,
          sv.substr(static_cast<std::size_t>(nb), static_cast<std::size_t>(na)), eb, ok);
  return true;
}

// ESw.d[Ee] (the scale factor has no effect)
void put_es(std::string& out, double v, int w, int d, int espec, Ctx& c) {
  if (!std::isfinite(v)) {
    put_infnan(out, v, w, c.sign);
    return;
  }
  const bool neg = std::signbit(v);
  const double m = std::fabs(v);
  std::string& ds = work().digits;
  int e = 0;
  if (m == 0)
    ds.assign(static_cast<std::size_t>(d) + 1, '0');
  else
    e = sci_digits(m, d + 1, ds);
  std::string& eb = work().exponent;
  const bool ok = exponent_text('E', e, espec, eb);
  const std::string_view sv(ds);
  lay_out(out, w, d, sign_char(neg, c.sign), m == 0, sv.substr(0, 1), 0, sv.substr(1), eb, ok);
}

double exp10i(int d) {
  double r = 1.0;
  for (int i = 0; i < (d >= 0 ? d : -d); ++i) r *= 10;
  return d >= 0 ? r : 1.0 / r;
}

// ENw.d[Ee]: exponent a multiple of three, one to three digits before the point.
// gfortran picks the number of digits to print from a one-digit rounding of
// the value before it knows the true exponent, so near powers of ten it
// prints one digit too many (then cuts it off) or too few (then pads with
// zeros).  We take the same steps to write the same digits.
void put_en(std::string& out, double v, int w, int d, int espec, Ctx& c) {
  if (!std::isfinite(v)) {
    put_infnan(out, v, w, c.sign);
    return;
  }
  const bool neg = std::signbit(v);
  const double m = std::fabs(v);
  std::string& ds = work().digits;
  int e = 0;
  int nb = 1;
  if (m == 0) {
    ds.assign(static_cast<std::size_t>(d) + 1, '0');
  } else {
    int e0 = sci_digits(m, 1, ds);
    if (ds[0] == '1') {
      const double t = 1.0 - exp10i(-e0) * m;
      if (t > 0) --e0;
    }
    int guess = e0 % 3;
    if (guess < 0) guess += 3;
    const int nd = d + guess + 1;
    const int x = sci_digits(m, nd, ds);
    nb = ((x % 3) + 3) % 3 + 1;
    e = x - (nb - 1);
    const std::size_t used = static_cast<std::size_t>(nb + d);
    if (ds.size() < used)
      ds.append(used - ds.size(), '0');
    else
      ds.resize(used);
  }
  std::string& eb = work().exponent;
  const bool ok = exponent_text('E', e, espec, eb);
  const std::string_view sv(ds);
  lay_out(out, w, d, sign_char(neg, c.sign), m == 0, sv.substr(0, static_cast<std::size_t>(nb)), 0,
          sv.substr(static_cast<std::size_t>(nb)), eb, ok);
}

// [kP]Gw.d[Ee] for a real; false when the exponent branch has its scale
// factor out of range.  The choice between F and E is made with the same
// floating-point comparisons as gfortran, so boundary values agree.
bool put_g(std::string& out, double v, int w, int d, int espec, Ctx& c) {
  if (!std::isfinite(v)) {
    put_infnan(out, v, w, c.sign);
    return true;
  }
  const double m = std::fabs(v);
  const double r = 0.5;
  const double exp_d = exp10i(d);
  const double r_sc = 1 - r / exp_d;
  const double low_limit = 0.1 * r_sc;
  if ((m > 0.0 && (m < low_limit || r >= exp_d - m)) || d == 0) return put_e(out, v, w, d, espec, c.scale, 'E', c);
  int mid = 0, low = 0, high = d + 1, lbound = 0, ubound = d + 1;
  while (low <= high) {
    mid = (low + high) / 2;
    const double temp = exp10i(mid - 1) * r_sc;
    if (m < temp) {
      ubound = mid;
      if (ubound == lbound + 1) break;
      high = mid - 1;
    } else if (m > temp) {
      lbound = mid;
      if (ubound == lbound + 1) {
        ++mid;
        break;
      }
      low = mid + 1;
    } else {
      ++mid;
      break;
    }
  }
  int npad = espec <= 0 ? 4 : espec + 2;
  if (npad >= w) npad = w - 1;
  const int fd = m == 0.0 ? d - 1 : d + 1 - mid;
  const bool fitted = put_f(out, v, w - npad, fd, 0, c);  // no scale factor in this branch
  // A field that does not fit is asterisks over the whole width.
  if (npad > 0) out.append(static_cast<std::size_t>(npad), fitted ? ' ' : '*');
  return true;
}

// ---- Format texts ----

struct Node {
  enum Op : unsigned char { Group, Data, Lit, Skip, Tab, Back, Slash, Colon, Scale, Sign, Nop };
  Op op = Nop;
  char code = 0;  // Data: I F E S(ES) N(EN) D G A L; Sign: P S N(processor)
  int rep = 1;
  int w = -1, d = -1, e = -1;  // I: d is m
  int n = 0;                   // X/TR, T, TL count; P factor
  int end = 0;                 // Group: one past its last node
  std::uint32_t lit_off = 0, lit_len = 0;
};

struct Program {
  std::vector<Node> nodes;
  std::string lits;
  int revert = 0;  // where format reversion starts
  bool has_data = false;
};

constexpr int kMaxNumber = 1000000;
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxOutput = std::size_t{1} << 24;
constexpr long kMaxSteps = 20000000;

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Parser {
 public:
  Parser(std::string_view f, Program& p) : f_(f), p_(p) {}

  bool parse() {
    p_.nodes.clear();
    p_.lits.clear();
    p_.revert = 0;
    p_.has_data = false;
    if (peek() != '(') return false;
    ++pos_;
    return list(0);  // text after the final parenthesis is ignored
  }

 private:
  char peek() {
    while (pos_ < f_.size() && (f_[pos_] == ' ' || f_[pos_] == '\t')) ++pos_;
    return pos_ < f_.size() ? upper(f_[pos_]) : '\0';
  }

  // Unsigned number; blanks between digits are ignored.
  bool number(int& v) {
    if (!is_digit(peek())) return false;
    long long x = 0;
    while (is_digit(peek())) {
      x = x * 10 + (f_[pos_] - '0');
      if (x > kMaxNumber) return false;
      ++pos_;
    }
    v = static_cast<int>(x);
    return true;
  }

  Node& add(Node::Op op) {
    p_.nodes.push_back(Node{});
    p_.nodes.back().op = op;
    return p_.nodes.back();
  }

  bool list(int depth) {
    bool first = true, after_comma = false;
    for (;;) {
      const char c = peek();
      if (c == '\0') return false;
      if (c == ')') {
        ++pos_;
        return true;
      }
      if (c == ',') {
        if (first || after_comma) return false;
        ++pos_;
        after_comma = true;
        continue;
      }
      if (!item(depth)) return false;
      first = false;
      after_comma = false;
    }
  }

  bool literal(char quote) {
    ++pos_;
    const std::size_t off = p_.lits.size();
    for (;;) {
      if (pos_ >= f_.size()) return false;
      const char ch = f_[pos_++];
      if (ch == quote) {
        if (pos_ < f_.size() && f_[pos_] == quote) {
          p_.lits += quote;
          ++pos_;
          continue;
        }
        break;
      }
      p_.lits += ch;
    }
    Node& n = add(Node::Lit);
    n.lit_off = static_cast<std::uint32_t>(off);
    n.lit_len = static_cast<std::uint32_t>(p_.lits.size() - off);
    return true;
  }

  bool item(int depth) {
    char c = peek();
    bool have_num = false, negative = false, signed_num = false;
    int num = 0;
    if (c == '+' || c == '-') {
      negative = c == '-';
      signed_num = true;
      ++pos_;
      if (!number(num)) return false;
      have_num = true;
    } else if (is_digit(c)) {
      number(num);
      have_num = true;
    }
    c = peek();
    if (c == 'P') {
      if (!have_num) return false;
      ++pos_;
      add(Node::Scale).n = negative ? -num : num;
      // gfortran wants a comma after P unless a real descriptor follows.
      const char c2 = peek();
      if (c2 == ',' || c2 == ')' || c2 == '/' || c2 == ':') return true;
      const std::size_t save = pos_;
      int r = 0;
      number(r);
      const char c3 = peek();
      pos_ = save;
      return c3 == 'F' || c3 == 'E' || c3 == 'D' || c3 == 'G';
    }
    if (signed_num) return false;
    if (c == 'H') {
      if (!have_num || num == 0) return false;
      ++pos_;
      if (f_.size() - pos_ < static_cast<std::size_t>(num)) return false;
      Node& n = add(Node::Lit);
      n.lit_off = static_cast<std::uint32_t>(p_.lits.size());
      n.lit_len = static_cast<std::uint32_t>(num);
      p_.lits.append(f_.substr(pos_, static_cast<std::size_t>(num)));
      pos_ += static_cast<std::size_t>(num);
      return true;
    }
    if (c == 'X') {
      ++pos_;
      add(Node::Skip).n = have_num ? num : 1;
      return true;
    }
    if (c == '/') {
      ++pos_;
      if (have_num && num < 1) return false;
      add(Node::Slash).rep = have_num ? num : 1;
      return true;
    }
    if (c == '(') {
      if (depth >= kMaxDepth) return false;
      if (have_num && num < 1) return false;
      ++pos_;
      const int idx = static_cast<int>(p_.nodes.size());
      add(Node::Group).rep = have_num ? num : 1;
      if (!list(depth + 1)) return false;
      p_.nodes[static_cast<std::size_t>(idx)].end = static_cast<int>(p_.nodes.size());
      if (depth == 0) p_.revert = idx;
      return true;
    }
    if (c == 'D') {
      // DP (decimal point) is what we do anyway; DC would change the output.
      const std::size_t save = pos_;
      ++pos_;
      const char c2 = peek();
      if (c2 == 'P' && !have_num) {
        ++pos_;
        add(Node::Nop);
        return true;
      }
      pos_ = save;
    }
    if (c == 'I' || c == 'F' || c == 'E' || c == 'D' || c == 'G' || c == 'A' || c == 'L') {
      if (have_num && num < 1) return false;
      return data(have_num ? num : 1);
    }
    if (have_num) return false;
    if (c == '\'' || c == '"') return literal(f_[pos_]);
    if (c == 'T') {
      ++pos_;
      const char c2 = peek();
      Node::Op op = Node::Tab;
      if (c2 == 'L' || c2 == 'R') {
        op = c2 == 'L' ? Node::Back : Node::Skip;
        ++pos_;
      }
      int n = 0;
      if (!number(n)) return false;
      if (op == Node::Tab && n < 1) return false;
      add(op).n = n;
      return true;
    }
    if (c == 'S') {
      ++pos_;
      const char c2 = peek();
      char code = 'N';
      if (c2 == 'P' || c2 == 'S') {
        code = c2 == 'P' ? 'P' : 'S';
        ++pos_;
      }
      add(Node::Sign).code = code;
      return true;
    }
    if (c == 'B') {
      ++pos_;
      const char c2 = peek();
      if (c2 != 'N' && c2 != 'Z') return false;
      ++pos_;
      add(Node::Nop);
      return true;
    }
    if (c == ':') {
      ++pos_;
      add(Node::Colon);
      return true;
    }
    return false;
  }

  bool data(int rep) {
    char c = peek();
    ++pos_;
    Node n;
    n.op = Node::Data;
    n.rep = rep;
    n.code = c;
    if (c == 'E') {
      const char c2 = peek();
      if (c2 == 'S' || c2 == 'N') {
        n.code = c2 == 'S' ? 'S' : 'N';
        ++pos_;
      }
    }
    switch (n.code) {
      case 'I':
        if (!number(n.w)) return false;
        if (peek() == '.') {
          ++pos_;
          if (!number(n.d)) return false;
          if (n.w > 0 && n.d > n.w) return false;  // gfortran: minimum digits exceed the width
        }
        break;
      case 'F':
        if (!number(n.w) || peek() != '.') return false;
        ++pos_;
        if (!number(n.d)) return false;
        break;
      case 'E':
      case 'S':
      case 'N':
      case 'D':
      case 'G':
        if (!number(n.w) || n.w < 1 || peek() != '.') return false;
        ++pos_;
        if (!number(n.d)) return false;
        if (n.code != 'D' && peek() == 'E') {
          ++pos_;
          if (!number(n.e)) return false;
        }
        break;
      case 'A':
        if (is_digit(peek())) {
          if (!number(n.w) || n.w < 1) return false;
        }
        break;
      case 'L':
        if (!number(n.w) || n.w < 1) return false;
        break;
      default:
        return false;
    }
    p_.nodes.push_back(n);
    p_.has_data = true;
    return true;
  }

  std::string_view f_;
  Program& p_;
  std::size_t pos_ = 0;
};

class Exec {
 public:
  Exec(const Program& p, std::span<const Item> items, std::string& out, std::size_t record)
      : p_(p), items_(items), out_(out), rec_(work().record), record_(record) {}

  bool run() {
    out_.clear();
    rec_.clear();
    col_ = 0;
    const int size = static_cast<int>(p_.nodes.size());
    Flow f = run(0, size);
    while (f == Go && next_ < items_.size()) {
      if (!p_.has_data) return false;
      const std::size_t before = next_;
      end_record();
      f = run(p_.revert, size);
      if (f == Go && next_ == before) return false;  // nothing left that takes an item
    }
    if (f == Fail) return false;
    out_ += rec_;
    return true;
  }

 private:
  enum Flow { Go, Done, Fail };

  void end_record() {
    out_ += rec_;
    out_ += '\n';
    rec_.clear();
    col_ = 0;
  }

  // False when s would run past the end of the record.
  [[nodiscard]] bool put(std::string_view s) {
    if (col_ > record_ || s.size() > record_ - col_) return false;
    if (col_ + s.size() > rec_.size()) rec_.resize(col_ + s.size(), ' ');
    std::memcpy(rec_.data() + col_, s.data(), s.size());
    col_ += s.size();
    return true;
  }

  bool item(const Node& n, const Item& it) {
    // A field wider than what is left of the record is refused before it is built.
    if (n.w > 0 && (col_ > record_ || static_cast<std::size_t>(n.w) > record_ - col_)) return false;
    std::string& f = work().field;
    f.clear();
    const bool real = it.kind == Item::Real;
    switch (n.code) {
      case 'I':
        if (it.kind != Item::Int) return false;
        put_int(f, it.i, n.w, n.d, ctx_.sign);
        break;
      case 'F':
        if (!real) return false;
        put_f(f, it.r, n.w, n.d, ctx_.scale, ctx_);
        break;
      case 'E':
      case 'D':
        if (!real || !put_e(f, it.r, n.w, n.d, n.e, ctx_.scale, n.code, ctx_)) return false;
        break;
      case 'S':
        if (!real) return false;
        put_es(f, it.r, n.w, n.d, n.e, ctx_);
        break;
      case 'N':
        if (!real) return false;
        put_en(f, it.r, n.w, n.d, n.e, ctx_);
        break;
      case 'G':
        switch (it.kind) {
          case Item::Int:
            put_int(f, it.i, n.w, -1, ctx_.sign);
            break;
          case Item::Real:
            if (!put_g(f, it.r, n.w, n.d, n.e, ctx_)) return false;
            break;
          case Item::Text:
            put_a(f, it.s, n.w);
            break;
          case Item::Logical:
            put_l(f, it.l, n.w);
            break;
        }
        break;
      case 'A':
        if (it.kind != Item::Text) return false;
        put_a(f, it.s, n.w);
        break;
      case 'L':
        if (it.kind != Item::Logical) return false;
        put_l(f, it.l, n.w);
        break;
      default:
        return false;
    }
    return put(f);
  }

  Flow run(int b, int e) {
    for (int i = b; i < e;) {
      const Node& n = p_.nodes[static_cast<std::size_t>(i)];
      if (++steps_ > kMaxSteps) return Fail;
      switch (n.op) {
        case Node::Group:
          for (int r = 0; r < n.rep; ++r) {
            const Flow f = run(i + 1, n.end);
            if (f != Go) return f;
          }
          i = n.end;
          continue;
        case Node::Data:
          for (int r = 0; r < n.rep; ++r) {
            if (next_ >= items_.size()) return Done;
            if (!item(n, items_[next_++])) return Fail;
          }
          break;
        case Node::Lit:
          if (!put(std::string_view(p_.lits).substr(n.lit_off, n.lit_len))) return Fail;
          break;
        case Node::Skip:
          col_ += static_cast<std::size_t>(n.n);
          break;
        case Node::Tab:
          col_ = static_cast<std::size_t>(n.n - 1);
          break;
        case Node::Back:
          col_ = col_ > static_cast<std::size_t>(n.n) ? col_ - static_cast<std::size_t>(n.n) : 0;
          break;
        case Node::Slash:
          for (int r = 0; r < n.rep; ++r) end_record();
          break;
        case Node::Colon:
          if (next_ >= items_.size()) return Done;
          break;
        case Node::Scale:
          ctx_.scale = n.n;
          break;
        case Node::Sign:
          ctx_.sign = n.code == 'P' ? SignMode::Plus : n.code == 'S' ? SignMode::Suppress : SignMode::Processor;
          break;
        case Node::Nop:
          break;
      }
      if (col_ > kMaxOutput || out_.size() + rec_.size() > kMaxOutput) return Fail;
      ++i;
    }
    return Go;
  }

  const Program& p_;
  std::span<const Item> items_;
  std::string& out_;
  std::string& rec_;
  std::size_t record_;  // longest record the caller takes
  std::size_t col_ = 0;
  std::size_t next_ = 0;
  long steps_ = 0;
  Ctx ctx_;
};

// The same few formats (NUMBER_FORMAT above all) are applied over and over:
// keep the last one compiled.
struct Cache {
  std::string text;
  Program prog;
  bool ok = false;
  bool valid = false;
};

}  // namespace

std::string I(std::int64_t v, int w, int m) {
  std::string s;
  put_int(s, v, w, m, SignMode::Processor);
  return s;
}

std::string F(double v, int w, int d, int k) {
  std::string s;
  Ctx c;
  if (d < 0) {
    stars(s, w);
    return s;
  }
  put_f(s, v, w, d, k, c);
  return s;
}

std::string F_wide(double v, int w, int d) {
  std::string s = F(v, w, d);
  if (s.find('*') != std::string::npos) s = " " + F(v, 0, d);
  return s;
}

std::string E(double v, int w, int d, int e, int k) {
  std::string s;
  Ctx c;
  if (d < 0 || !put_e(s, v, w, d, e == 0 ? -1 : e, k, 'E', c)) {
    s.clear();
    stars(s, w);
  }
  return s;
}

std::string G(double v, int w, int d, int e, int k) {
  std::string s;
  Ctx c;
  c.scale = k;
  if (d < 0 || !put_g(s, v, w, d, e == 0 ? -1 : e, c)) {
    s.clear();
    stars(s, w);
  }
  return s;
}

std::string L(bool v, int w) {
  std::string s;
  put_l(s, v, w);
  return s;
}

std::string A(std::string_view s, int w) {
  std::string r;
  put_a(r, s, w);
  return r;
}

bool write(std::string_view format, std::span<const Item> items, std::string& out) {
  return write(format, items, out, kMaxOutput);
}

bool write(std::string_view format, std::span<const Item> items, std::string& out, std::size_t record) {
  thread_local Cache cache;
  if (!cache.valid || cache.text != format) {
    cache.text.assign(format);
    cache.ok = Parser(format, cache.prog).parse();
    cache.valid = true;
  }
  if (!cache.ok) return false;
  return Exec(cache.prog, items, out, std::min(record, kMaxOutput)).run();
}

std::string free_int(std::int64_t v) { return I(v, 21); }

std::string free_real(double v) {
  // Which form is G25.17's choice; the exponent form then keeps 17 digits.
  std::string s = G(v, 25, 17, 3, 0);
  if (std::isfinite(v) && s.find('E') != std::string::npos) s = E(v, 25, 16, 3, 1);
  const std::size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return {};
  const std::size_t b = s.find_last_not_of(' ');
  return s.substr(a, b - a + 1);
}

}  // namespace zeb::ff
