// Typed value readers: reals, integers, keywords, logicals, strings, file names, expressions, vectors.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "services/fformat.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "services/string.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

// Steps 1 to 3 of every reader: the word, an "=" word skipped, "?" answered.
// Returns true when the word is "?" (the caller shows the value).
inline __attribute__((always_inline)) bool read_value_word(std::string_view prompt) {
  // At most one "=" word is dropped, so a second one is taken as the value itself. Both tests look
  // at WORD_REFUSED because a refused word may still hold the text "=" or "?"; such a word must
  // reach no_value() in the caller and not be skipped or answered as a query.
  nextwd(prompt);
  if (word_key_is("=   ") && !rdr().WORD_REFUSED) nextwd(prompt);
  return word_key_is("?   ") && !rdr().WORD_REFUSED;
}

// A word the reader refused gives no value: the caller's stays (reported).
[[gnu::always_inline]] inline bool no_value() {
  if (!refused_word()) return false;
  // Sets the flag for callers that learn of a failure through ERROR_FLAG. Call this after the
  // query test, since it judges the word read last.
  rdr().ERROR_FLAG = true;
  return true;
}

void show(std::string_view prompt, std::string_view value) {
  if (timer().MESSAGE_LEVEL >= 5) wrout(" " + std::string(prompt) + std::string(value));
}

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

// Reports twice: dsperr marks the word in its line and counts a parse error, then wrndie applies
// the abort rule at level -5. In a run that is not interactive this returns only with an abort
// level below -5, such as the -6 that SET ABORT=OFF stores, so callers set ERROR_FLAG before
// calling it.
void not_a_number(std::string_view prompt, std::string_view message) {
  dsperr(prompt, message);
  wrndie(-5, rtrim(std::string(prompt)), "not a number: " + rdr().CURRENT_WORD);
}

// True only when a new number was stored in v. False covers a refused word, a word that is no
// number and a "?", which is no error, so false alone does not tell a caller that the input was
// bad.
[[gnu::hot]] bool nextf(std::string_view prompt, double& v) {
  Reader& r = rdr();
  if (read_value_word(prompt)) {
    show(prompt, ff::G(v, 12, 5));
    declar_real("RESULT", v);
    return false;
  }
  // A word that is not a number leaves the value as it was.
  if (no_value()) return false;
  bool ok = false;
  double d = decodf(r.CURRENT_WORD, ok);
  r.ERROR_FLAG = !ok;
  if (ok) v = d;
  else not_a_number(prompt, "real number expected");
  return ok;
}

// Works as nextf does, for integers. A "?" returns without touching ERROR_FLAG, so a caller that
// tests the flag afterwards has to clear it first, as PRECision in SET does.
[[gnu::hot]] bool nexti(std::string_view prompt, std::int64_t& v) {
  Reader& r = rdr();
  if (read_value_word(prompt)) {
    show(prompt, ff::I(v, 8));
    declar_real("RESULT", static_cast<double>(v));
    return false;
  }
  if (no_value()) return false;
  bool ok = false;
  std::int64_t k = decodi(r.CURRENT_WORD, ok);
  r.ERROR_FLAG = !ok;
  if (ok) v = k;
  else not_a_number(prompt, "integer number expected");
  return ok;
}

// Accepts a real number where an integer is wanted and drops the fraction towards zero: 2.9 stores
// 2 and -2.9 stores -2. Nothing is returned; ERROR_FLAG tells whether a word was converted.
void nextit(std::string_view prompt, std::int64_t& v) {
  Reader& r = rdr();
  if (read_value_word(prompt)) {
    show(prompt, ff::I(v, 10));
    declar_real("RESULT", static_cast<double>(v));
    return;
  }
  if (no_value()) return;
  bool ok = false;
  double d = decodf(r.CURRENT_WORD, ok);
  // The bound is 2 to the power 63. The comparison is negated so that a NaN, for which it is
  // false, is refused too; casting either to an integer would be undefined.
  if (ok && !(std::fabs(d) < 9.2233720368547758e18)) ok = false;  // outside the 8-byte range
  if (ok) v = static_cast<std::int64_t>(std::trunc(d));
  r.ERROR_FLAG = !ok;
  if (!ok) not_a_number(prompt, "integer or real number expected");
}

// v leaves here exactly four characters long, blank-padded, which is why callers compare with "ALL
// " or "OFF ". A longer word is cut, so RESET gives "RESE". The word is not checked against a list
// of choices: that is the caller's part.
[[gnu::hot]] void nexta4(std::string_view prompt, std::string& v) {
  v.resize(4, ' ');
  if (read_value_word(prompt)) {
    show(prompt, v);
    declar_string("RESULT", v);
    return;
  }
  if (no_value()) return;
  v = word_key(4);
}

[[gnu::hot]] void nextlo(std::string_view prompt, bool& v) {
  Reader& r = rdr();
  if (read_value_word(prompt)) {
    show(prompt, v ? "TRUE {ON}" : "FALSe {OFF}");
    declar_logical("RESULT", v);
    return;
  }
  if (no_value()) return;
  const std::string& w = r.CURRENT_WORD;
  if (w == "TRUE" || w == "ON" || w == "T") v = true;
  else if (w.compare(0, 4, "FALS") == 0 || w == "OFF" || w == "F") v = false;
  else dsperr(prompt, "ON (True) or OFF (False) expected");
}

void nextst(std::string_view prompt, std::string& v, std::int64_t cap) {
  Reader& r = rdr();
  nextwd(prompt);
  if (r.CURRENT_WORD == "=" && !r.WORD_REFUSED) nextwd(prompt);
  if (no_value()) return;
  // A quoted "?" is an ordinary string value, so only the bare one asks for the current value.
  if (r.CURRENT_WORD == "?" && !r.QUOTED) {
    wrout(" " + std::string(prompt) + v);
    declar_string("RESULT", rtrim(v));
    return;
  }
  v = r.CURRENT_WORD.substr(0, static_cast<std::size_t>(cap));
}

// Turns a leading "~/" into "HOME:", dropping blanks before it: "  ~/a.dat" becomes "HOME:a.dat".
// A name such as "~abc/x" is left alone. The result can be three characters longer than the input,
// hence the cut to cap.
void subtilde(std::string& t, std::int64_t cap) {
  if (t.size() < 2) return;
  std::size_t k = t.find_first_not_of(' ');
  if (k == std::string::npos || t.compare(k, 2, "~/") != 0) return;
  t = "HOME:" + t.substr(k + 2);
  if (static_cast<std::int64_t>(t.size()) > cap) t.resize(static_cast<std::size_t>(cap));
}

void nextfi(std::string_view prompt, std::string& v, std::int64_t cap) {
  Reader& r = rdr();
  // Raw mode has to cover both reads, as the name may be the second word, and is switched off
  // ahead of every return so that it does not leak into the words read next.
  r.RAW_MODE = true;
  nextw2(prompt);
  if (r.CURRENT_WORD == "=" && !r.WORD_REFUSED) nextw2(prompt);
  r.RAW_MODE = false;
  if (no_value()) {
    v.clear();  // names no file
    return;
  }
  // A data file names no file: none is named.
  if (refused_in_data(prompt, "file name " + r.CURRENT_WORD)) {
    v.clear();
    return;
  }
  if (!r.CURRENT_WORD.empty() && r.CURRENT_WORD[0] == '?') {
    if (timer().MESSAGE_LEVEL >= 5) wrout(" " + std::string(prompt) + rtrim(v));
    declar_string("RESULT", rtrim(v));
    return;
  }
  std::string w = r.CURRENT_WORD;
  // The width here is 160 and not cap, so that a name of 140 characters against a cap of 132 is
  // not cut by subtilde but reaches the length test below.
  subtilde(w, 160);
  xxnxtfi(w, 160);
  if (static_cast<std::int64_t>(w.size()) > cap) {
    // A name cut to its field would silently name another file, and the
    // field's earlier name is not this statement's: no file is named.
    dsperr(prompt, "file name longer than " + std::to_string(cap) + " characters");
    v.clear();
    return;
  }
  v = w;
}

// Collects a parenthesised expression into one string. It is built in e and copied to expr only
// once the group is closed, so the error returns leave the caller's expression as it was.
void nextex(std::string_view prompt, std::string& expr, std::int64_t cap) {
  Reader& r = rdr();
  nextwd(prompt);
  if (r.CURRENT_WORD == "=" && !r.WORD_REFUSED) nextwd(prompt);
  if (no_value()) return;
  if (r.CURRENT_WORD == "?") {
    wrout(" " + std::string(prompt) + expr);
    declar_string("RESULT", expr);
    return;
  }
  if (r.CURRENT_WORD.empty() || r.CURRENT_WORD[0] != '(') {
    dsperr(prompt, "\"(\" expected");
    return;
  }
  std::string e;
  copyst(e, cap, r.CURRENT_WORD);
  // The first word may already hold the whole group; a lone "(" does not end in ")" and goes on to
  // the loop.
  if (r.CURRENT_WORD.back() == ')') {
    expr = e;
    return;
  }
  // Starts at 1 for the "(" already copied. For the words ( a ( b ) ) the depth runs 1, 2, 1, 0,
  // and the last ")" is still appended before the loop ends.
  int depth = 1;
  while (depth > 0) {
    // Set for one read at a time, so that the return at the end of input does not leave it on.
    r.OPERATOR_MODE = true;
    nextwd(prompt);
    r.OPERATOR_MODE = false;
    if (r.INPUT_EOF) {
      dsperr(prompt, "end of input inside a parenthesised expression");
      return;
    }
    if (!r.CURRENT_WORD.empty()) {
      if (r.CURRENT_WORD[0] == '(') ++depth;
      else if (r.CURRENT_WORD[0] == ')') --depth;
    }
    addst(e, cap, r.CURRENT_WORD);
  }
  expr = e;
}

// Reads either up to three numbers or atom selections after TAIL and HEAD, where the vector runs
// from the tail's centre to the head's.
void nextvf(std::string_view prompt, double v[3]) {
  Reader& r = rdr();
  r.ERROR_FLAG = false;
  nextwd(prompt);
  if (r.CURRENT_WORD == "=" && !r.WORD_REFUSED) nextwd(prompt);
  if (no_value()) return;
  if (r.CURRENT_WORD == "?") {
    wrout(" " + std::string(prompt) + "(" + ff::G(v[0], 12, 5) + ff::G(v[1], 12, 5) + ff::G(v[2], 12, 5) + ")");
    return;
  }
  // Read into a copy: a vector that is not read whole leaves the caller's as it was.
  double w[3] = {0.0, 0.0, 0.0};
  if (r.CURRENT_WORD.empty() || r.CURRENT_WORD[0] != '(') {
    dsperr(prompt, "vector statement has to start with \"(\"");
    return;
  }
  std::int64_t natom = mtf().NATOM;
  std::vector<std::int64_t> work(static_cast<std::size_t>(std::max<std::int64_t>(natom, 0)), 0);
  // Adds the mass-weighted centre of the selected atoms to w, times sgn. Masses 1 and 3 at x = 0
  // and x = 4 give (0 + 12) / 4 = 3. TAIL subtracts and HEAD adds, so their order does not matter.
  auto centre = [&](double sgn) {
    // The flags are shared by both selections and must not carry over from one to the next.
    std::fill(work.begin(), work.end(), 0);
    std::int64_t count = 0;
    if (!selection_hooks().selcta) {
      dsperr(prompt, "atom selection is not available");
      return;
    }
    if (!selection_hooks().selcta(work, count, true)) {
      r.ERROR_FLAG = true;  // a refused selection: the vector is not read whole
      return;
    }
    // An empty selection adds nothing, which also avoids dividing by a zero mass.
    if (count <= 0) return;
    double sx = 0, sy = 0, sz = 0, sm = 0;
    const Mtf& m = mtf();
    const Coord& c = coord();
    for (std::int64_t i = 1; i <= natom; ++i) {
      if (work[static_cast<std::size_t>(i - 1)] != 1) continue;
      double mi = m.MASS(i);
      sx += mi * c.X(i);
      sy += mi * c.Y(i);
      sz += mi * c.Z(i);
      sm += mi;
    }
    if (sm == 0.0) {
      dsperr(prompt, "selected atoms have zero total mass: no centre");
      return;
    }
    w[0] += sgn * sx / sm;
    w[1] += sgn * sy / sm;
    w[2] += sgn * sz / sm;
  };
  nextql(prompt);
  double s = 1.0;
  int n = 0;
  for (;;) {
    if (r.INPUT_EOF) return;
    std::string k = word_key(4);
    if (k == ",   ") {
    } else if (r.CURRENT_WORD == "-") {
      // The sign is kept for the next number, then goes back to plus: "- 2 3" gives -2 and 3.
      s = -1.0;
    } else if (r.CURRENT_WORD == "+") {
      s = 1.0;
    } else if (k == "TAIL" && n == 0) {
      centre(-1.0);
    } else if (k == "HEAD" && n == 0) {
      centre(1.0);
    } else if (n == 3) {
      r.ERROR_FLAG = true;
      dsperr(prompt, "dimension of vector greater 3");
    } else {
      ++n;
      bool ok = false;
      double x = decodf(r.CURRENT_WORD, ok);
      w[n - 1] = s * x;
      s = 1.0;
      r.ERROR_FLAG = !ok;
      if (!ok) not_a_number(prompt, "numerical value expected");
    }
    nextql(prompt);
    // The flag set by a bad number, a fourth component or a refused selection ends the loop here,
    // and v is written only when it is clear.
    if ((!r.CURRENT_WORD.empty() && r.CURRENT_WORD[0] == ')') || r.ERROR_FLAG) {
      if (!r.ERROR_FLAG) std::copy(w, w + 3, v);
      return;
    }
  }
}

}  // namespace zeb
