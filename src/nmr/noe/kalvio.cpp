// KALO COUNtviolations: violations of the NOE restraints counted over structures, and the restraints violated too often excluded, relaxed or down-weighted.
#include "nmr/noe/kalvio.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "nmr/noe/kalo.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/state.hpp"
#include "services/string.hpp"
#include "store/mtf.hpp"
#include "store/pickc.hpp"

namespace zeb {
namespace {

// Cuts to 4 characters and drops trailing blanks, so that "NIL " read from the script matches the
// stored class name "NIL".
std::string trim4(std::string_view s) {
  s = s.substr(0, std::min<std::size_t>(s.size(), 4));
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// A field of at least 4 characters, as (A) writes a 4-character word.
std::string field4(const std::string& s) {
  // Pads short words but leaves longer ones whole, so a long name widens the line instead of being
  // cut.
  std::string t = s;
  if (t.size() < 4) t.resize(4, ' ');
  return t;
}

// What the sub-statement keeps between statements.
struct CountLocals {
  std::string CLASS = "    ";
  double lower = 0.0, upper = 0.0;
};
CountLocals& locals() {
  static CountLocals l;
  return l;
}

template <class F>
void for_matching(const NoeStore& s, std::string_view pattern, F&& f) {
  const WildcardPattern wp(trim4(pattern));
  for (std::int64_t c = 1; c <= s.NOE_CLASS_COUNT; ++c)
    if (wp.match(s.NOE_CLASS_NAMES[static_cast<std::size_t>(c)])) f(c);
}

// A limit: TOKEn for -1 (keep that error), else a real number.
void read_limit(std::string_view prompt, double& v) {
  // An optional "=" is skipped. A word other than TOKEn goes back to the reader, so that nextf
  // reads it as the number. The -1 works because noeexc applies a limit only when it is not
  // negative.
  nextwd(prompt);
  if (word_is("=")) nextwd(prompt);
  if (word_key(4) == "TOKE") {
    v = -1.0;
    return;
  }
  savewd();
  nextf(prompt, v);
}

// NOE_TEST holds the partitions while a test set is chosen.
bool refused(const NoeStore& s, std::string_view word) {
  // The actions that ask here would overwrite the partition numbers with 1 and 0. Without a test
  // set the array is free to carry the in-use flag.
  if (s.NOE_CV_SET <= 0) return false;
  wrout(" %COUNtviolations-ERR: " + std::string(word) + " refused: NOE_TEST holds the partitions of the test set" +
        ff::I(s.NOE_CV_SET, 6) + "; nothing changed");
  return true;
}

void print(std::string_view line) { put_line(units().PRINT_UNIT, line); }

}  // namespace

std::int64_t kalvio(NoeStore& s, double threshold) {
  std::int64_t count = 0;
  if (s.NOE_COUNT > 0) {
    // Each restraint is evaluated alone in analysis mode, which leaves its running average alone,
    // so NOE_RAVG can serve as the sum here. Entry 5 of the record is the deviation, with its
    // sign.
    enoe_each(1, s.NOE_COUNT, [&](std::int64_t r) {
      const double v = pickc()(5);
      // The square is added whether or not the threshold is passed. With threshold 0.5, a
      // deviation of -0.7 adds 0.49 and is counted, while 0.3 adds 0.09 and is not.
      s.NOE_RAVG[r] += v * v;
      if (std::abs(v) > threshold) {
        s.NOE_VCOUNT[r] += 1;
        ++count;
      }
    });
  }
  wrout(" COUNTV:" + ff::I(count, 5) + " violations above " + ff::F(threshold, 15, 5));
  return count;
}

std::int64_t noeexc(NoeStore& s, std::int64_t cls, double ratio, std::string_view mode, double lower, double upper) {
  const std::int64_t n = s.NOE_COUNT;
  // INIT works on the whole restraint list and ignores cls. It also clears the figures of merit in
  // NOE_TAVG.
  if (mode == "INIT") {
    for (std::int64_t r = 1; r <= n; ++r) {
      s.NOE_TEST[r] = 1;
      s.NOE_VCOUNT[r] = 0;
      s.NOE_RAVG[r] = 0.0;
      s.NOE_TAVG[r] = 0.0;
    }
    wrout(" COUNtviolations: database initialized");
    return 0;
  }
  std::int64_t affected = 0;
  if (n > 0) {
    double wsum = 0.0, fsum = 0.0;
    std::int64_t wn = 0, fn = 0;
    for (std::int64_t r = 1; r <= n; ++r) {
      if (s.NOE_CLASS[r] != cls) continue;
      // Weights above 1 stay out of the mean and are skipped again below, so such restraints are
      // neither excluded nor changed.
      if (s.NOE_WEIGHT[r] <= 1.0) wsum += s.NOE_WEIGHT[r], ++wn;
      if (s.NOE_TAVG[r] > 0.0) fsum += s.NOE_TAVG[r], ++fn;
    }
    const double wavg = wn > 0 ? wsum / static_cast<double>(wn) : 0.0;
    // With no positive figure of merit this is 0, but it is then never used as a divisor: the
    // division below needs a positive NOE_TAVG, which would have been counted here.
    const double favg = fsum / static_cast<double>(std::max<std::int64_t>(fn, 1));
    wrout(" COUNtviolations: average initial weight: " + ff::F(wavg, 15, 3));
    wrout(" COUNtviolations: average figure of merit: " + ff::F(favg, 15, 3));
    // At least one pass, so that the quotient stays defined when no THREshold has been given.
    const auto passes = static_cast<float>(std::max<std::int64_t>(s.kalo.KALO_NPASSES, 1));
    for (std::int64_t r = 1; r <= n; ++r) {
      if (s.NOE_CLASS[r] != cls) continue;
      // The share of passes without a violation: 3 violations in 10 passes give 0.7. A positive
      // figure of merit then scales it relative to the class mean.
      double sc = 1.0 - static_cast<double>(static_cast<float>(s.NOE_VCOUNT[r]) / passes);
      if (s.NOE_TAVG[r] > 0.0) sc = sc * s.NOE_TAVG[r] / favg;
      // Set before the tests, so each call judges the class afresh: a restraint excluded earlier
      // comes back into use unless this call excludes it again.
      s.NOE_TEST[r] = 1;
      if (s.NOE_WEIGHT[r] > 1.0) continue;
      const double w = s.NOE_WEIGHT[r] * sc / wavg;
      // With weight and mean weight 1 and ratio 0.5, 6 violations in 10 passes give w = 0.4 and
      // the restraint is affected; 4 give 0.6 and it is not. The negated form also passes over a
      // NaN, which arises when the weights averaged are all 0.
      if (!(w <= 1.0 - ratio)) continue;
      ++affected;
      if (mode == "EXCL") {
        s.NOE_TEST[r] = 0;
      } else if (mode == "WEIG") {
        s.NOE_WEIGHT[r] = std::exp(-w * w);
      } else {
        const double d = s.NOE_DISTANCE[r];
        if (mode == "SET ") {
          // SET turns absolute limits into errors around the target: upper 6 with target 4 gives a
          // higher error of 2, and with target 7 it gives 0, never a negative error.
          if (upper >= 0.0) s.NOE_HIGHER_ERROR[r] = std::max(upper - d, 0.0);
          if (lower >= 0.0) s.NOE_LOWER_ERROR[r] = std::max(d - lower, 0.0);
        } else {
          // MULT scales the present errors, so repeating the statement compounds the factor.
          if (upper >= 0.0) s.NOE_HIGHER_ERROR[r] *= upper;
          if (lower >= 0.0) s.NOE_LOWER_ERROR[r] *= lower;
        }
        wrout(" COUNtviolations: new error estimates: " + ff::F(s.NOE_LOWER_ERROR[r], 15, 3) +
              ff::F(s.NOE_HIGHER_ERROR[r], 15, 3));
      }
    }
  }
  wrout(" COUNtviolations: " + ff::I(affected, 5) + (mode == "EXCL" ? " restraints excluded " : " limits reset "));
  return affected;
}

void nviols(const NoeStore& s, std::int64_t cls, double ratio) {
  const Mtf& m = mtf();
  // The test is strict and looks at counts alone: with 10 passes and ratio 0.5 a restraint is
  // listed from 6 violations on. Weights and figures of merit, which noeexc includes, play no part
  // here.
  const double limit = static_cast<double>(s.kalo.KALO_NPASSES) * ratio;
  auto atoms = [&](std::span<const std::int64_t> set) {
    for (std::int64_t a : set)
      print("         " + std::string(" ") + field4(m.SEGID(a)) + " " + field4(m.RESID(a)) + " " +
            field4(m.RESNAME(a)) + " " + field4(m.NAME(a)));
  };
  for (std::int64_t r = 1; r <= s.NOE_COUNT; ++r) {
    if (s.NOE_CLASS[r] != cls || !(static_cast<double>(s.NOE_VCOUNT[r]) > limit)) continue;
    print(" ========== restraint " + ff::I(s.NOE_PEAK[r], 5) + " ==========");
    for (std::int64_t p = s.first_pair(r); p <= s.last_pair(r); ++p) {
      print(" set-i-atoms");
      atoms(s.iset(p));
      print(" set-j-atoms");
      atoms(s.jset(p));
    }
    const double rms = std::sqrt(s.NOE_RAVG[r] / static_cast<double>(std::max<std::int64_t>(s.NOE_VCOUNT[r], 1)));
    print(ff::I(s.NOE_VCOUNT[r], 5) + " Violations above threshold, rms violation=" + ff::F(rms, 5, 2) +
          " Target distance=" + ff::F(s.NOE_DISTANCE[r], 5, 2) + " (-" + ff::F(s.NOE_LOWER_ERROR[r], 5, 2) + "/+" +
          ff::F(s.NOE_HIGHER_ERROR[r], 5, 2) + ")");
  }
}

void kalo_countviolations() {
  NoeStore& s = noe_store();
  KaloWords& k = s.kalo;
  CountLocals& l = locals();
  // Without the statements every parser accepts: SET is a keyword here.
  pusend("COUNtviolations>");
  Reader& rd = rdr();
  rd.PARSER_DONE = false;
  while (!rd.PARSER_DONE) {
    nextwd("COUNtviolations>");
    const std::string key = word_key(4);
    if (key == "HELP") {
      zebhelp("zeb-kalo-countviolations");
    } else if (key == "RESE") {
      // Tested before anything is cleared, so a refused RESEt leaves the counts, the pass number
      // and the threshold as they were.
      if (refused(s, "RESEt")) continue;
      kalo_warn_work_arrays();
      k.KALO_VIOLRATIO = k.KALO_VIOLTHRESH = 0.0;
      k.KALO_NPASSES = 0;
      noeexc(s, 0, 0.0, "INIT", 0.0, 0.0);
    } else if (key == "THRE") {
      nextf("THREshold=", k.KALO_VIOLTHRESH);
      kalo_warn_work_arrays();
      // One THREshold stands for one structure. noeexc and nviols relate the violation counts to
      // this number, so the coordinates must be changed between two passes for the ratio to mean a
      // share of structures.
      k.KALO_NPASSES += 1;
      kalvio(s, k.KALO_VIOLTHRESH);
    } else if (key == "EXCL") {
      nexta4("class-name=", l.CLASS);
      nextf("EXCLude=", k.KALO_VIOLRATIO);
      // The refusal comes after the words are read; otherwise the class name and the ratio would
      // be taken for keywords. The new ratio is stored even when the action is refused.
      if (refused(s, "EXCLude")) continue;
      for_matching(s, l.CLASS, [&](std::int64_t c) { noeexc(s, c, k.KALO_VIOLRATIO, "EXCL", 0.0, 0.0); });
    } else if (word_key(3) == "SET" || key == "MULT") {
      const std::string mode = key == "MULT" ? "MULT" : "SET ";
      // The ratio stays for a later WEIGht, as EXCLude's does.
      nexta4("class-name=", l.CLASS);
      nextf("ratio=", k.KALO_VIOLRATIO);
      read_limit("lower_limit=", l.lower);
      read_limit("upper_limit=", l.upper);
      if (refused(s, mode == "MULT" ? "MULT" : "SET")) continue;
      for_matching(s, l.CLASS, [&](std::int64_t c) { noeexc(s, c, k.KALO_VIOLRATIO, mode, l.lower, l.upper); });
    } else if (key == "WEIG") {
      // No ratio is read here: WEIGht uses the one last given to EXCLude, SET, MULT or LIST, or 0
      // after RESEt.
      nexta4("class-name=", l.CLASS);
      if (refused(s, "WEIGht")) continue;
      for_matching(s, l.CLASS, [&](std::int64_t c) { noeexc(s, c, k.KALO_VIOLRATIO, "WEIG", 0.0, 0.0); });
    } else if (key == "LIST") {
      nexta4("class-name=", l.CLASS);
      // LIST needs no check for a test set, since nviols only reads the store, but its ratio
      // replaces the stored one.
      nextf("EXCLude=", k.KALO_VIOLRATIO);
      for_matching(s, l.CLASS, [&](std::int64_t c) { nviols(s, c, k.KALO_VIOLRATIO); });
    } else {
      chkend("COUNtviolations>", rd.PARSER_DONE);
    }
  }
  // The flag belongs to the shared reader and was raised by this block's END, so it is handed back
  // lowered.
  rd.PARSER_DONE = false;
}

}  // namespace zeb
