// The MULTiscale (or SCALe) sub-statement of XRAY: scale and B of listed data sets fitted against a target set, the results as $symbols.
#include "xray/scaling/xmulti.hpp"

#include <array>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "model/rtfio.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "services/string.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"
#include "xray/scaling/xscale.hpp"
#include "xray/expressions/xsfsele.hpp"

namespace zeb {

namespace {

// Parses the scaling statement into one Multi, checks that it can run and hands it to the engine,
// xscalit. Words go through own_word, which tries the SET, K/B and plain setting forms in turn.
// SET entries extend two parallel lists, while labels, K and B sit in tables indexed by set
// number. Errors met while parsing raise a flag, so the rest of the statement is still read before
// the run is refused. Once the engine returns, report reads the fitted K and B from the same
// tables, prints them and declares the symbols.
constexpr std::int64_t MAXSET = 20;  // data sets of the tables and entries of the list
constexpr std::string_view P = "MULTiscale>";

std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

// A data-set label: the first six characters of the name, blank-padded after it.
std::string six(std::string_view s) { return padw(s, 6); }

// The statement's tables and settings, as every statement starts them.
struct Multi {
  // Indexed by set number less one, not by place in the list: SET7 uses kscal[6] even when it is
  // the first set named. An entry still equal to FREE_MARK is fitted by the engine; a different
  // value is held fixed.
  std::array<double, MAXSET> kscal{}, bscal{};
  // Six values per set in the order 11, 22, 33, 12, 13, 23, so B3_12 is element 6 * 2 + 3 = 15.
  std::array<double, 6 * MAXSET> btens{};
  std::array<std::string, MAXSET> set;
  // Entry i of nnset is the set number of entry i of columns, so the two must grow together.
  std::vector<std::int64_t> nnset;
  std::vector<SetColumn> columns;
  // unif is 3 for one K shared by the free sets and 4 for one shared B; other values leave the
  // parameters separate.
  std::int64_t ncyc = 30, diag = 0, unif = 0;
  // resk holds 1/d² of the resolution boundary, which compares directly with the s² of a
  // reflection. Zero means a single range.
  double eps = 0.001, ksmin = 0.0, bmin = -500.0, bmax = 500.0, kini = 1.0, bini = 0.0, resk = 0.0;
  double ffk = 0.0, ffk1 = 0.0, ffk2 = 0.0;
  // The qffk flags are true while the matching overall scale is to be computed, and false once the
  // user has fixed it.
  bool qffk = true, qffk1 = true, qffk2 = true, qtlow = false, update = true, qiso = true, qaniso = false;
  std::string mode = "TARG", unifword = "    ", restrc = "ALL ";
  bool error = false;
  Multi() {
    kscal.fill(FREE_MARK);
    bscal.fill(FREE_MARK);
    btens.fill(FREE_MARK);
    // A K of -1 marks the target set, so set 1 is the target unless K1 is changed. Since neither
    // value is FREE_MARK, K1 and B1 also stay out of the fit.
    kscal[0] = -1.0;
    bscal[0] = 0.0;
    for (int j = 0; j < 6; ++j) btens[at(j)] = 0.0;
    set.fill(std::string(6, ' '));
  }
};

// The value of a refused word read and dropped, so it is not taken as a keyword.
void drop_value(const std::string& word) {
  double dummy = 0.0;
  nextf(word + "=", dummy);
}

// A set number of a K, B or tensor word; false, reported, outside the tables.
bool set_number_ok(std::int64_t n, const std::string& word) {
  if (n >= 1 && n <= MAXSET) return true;
  dsperr("MULTiscale", "data set numbers are 1 to 20, " + word + " refused");
  drop_value(word);
  return false;
}

// xscalset: the object of a SET definition appended to the list.
void xscalset(Multi& s, std::int64_t n, const std::string& word) {
  // The label is stored before the object is looked up, so it shows in "?" even when the lookup
  // fails.
  s.set[at(n - 1)] = six(word.substr(0, 6));
  XObjects& o = xobjects();
  bool found = false;
  // The search goes on after a match, so each declared object of this name that has data adds its
  // own entry under the same set number.
  for (std::int64_t i = 1; i <= o.NSFOBJ; ++i) {
    if (o.SFOBJNAME(i) != word) continue;
    found = true;
    ReflColumn& col = o.SFOBJPTR(i);
    if (!col.allocated()) {
      wrout(" %XSCALE-ERR: reciprocal space object " + word + " undefined.");
      wrndie(-5, "XSCALE", "object undefined.");
      continue;
    }
    SetColumn c;
    const std::string& t = o.SFOBJTYPE(i);
    // These codes choose the column that xscdraw reads: 1 complex, 2 real, 3 integer. Phases are
    // read as plain reals, and an object of another type gets 0, which reads as zero.
    c.type = t == "COMP" ? 1 : (t == "REAL" || t == "PHAS") ? 2 : t == "INTE" ? 3 : 0;
    c.comp = col.comp();
    c.real = col.real();
    c.inte = col.inte();
    s.nnset.push_back(n);
    s.columns.push_back(c);
  }
  if (!found) {
    wrout(" %XSCALE-ERR: reciprocal space object " + word + " is undeclared.");
    wrndie(-5, "XSCALE", "undeclared object.");
  }
}

// key may be the reader's own current word, as own_word passes it by reference. The number, the
// prompt and the message text are therefore taken from it before value() reads on and replaces
// that word. SET12 gives n = 12 and the prompt "SET12=".
void set_definition(Multi& s, const std::string& key) {
  Reader& r = rdr();
  bool ok = false;
  const std::int64_t n = key.size() >= 4 ? decodi(std::string_view(key).substr(3), ok) : 0;
  const std::string prompt = (key + "=").substr(0, 6);
  const auto value = [&] {
    nextwd(prompt);
    if (r.CURRENT_WORD == "=") nextwd(prompt);
  };
  if (!ok || n < 1 || n > 19) {
    wrout(" %SCALE-ERR: incorrect definition of SET<i>");
    s.error = true;
    // The value is read even though the definition is refused, otherwise the object name would be
    // taken for the next keyword.
    value();
    return;
  }
  // A full list refuses the entry without raising the error flag, so the sets already listed can
  // still be scaled.
  if (static_cast<std::int64_t>(s.nnset.size()) >= MAXSET) {
    dsperr("MULTiscale", "at most 20 data sets, " + key + " refused");
    value();
    return;
  }
  value();
  if (r.CURRENT_WORD == "?") {
    wrout(" " + six(prompt) + s.set[at(n - 1)]);
    return;
  }
  xscalset(s, n, r.CURRENT_WORD);
}

// The settings block of "?".
void show_settings(const Multi& s) {
  wrout(std::string(" |---------------------------") + " MULTiscale parameters ---------------------------");
  wrout(" | least-squares: NCYC=" + ff::I(s.ncyc, 4) + "   DIAG=" + ff::I(s.diag, 3) + "   EPS=" + ff::F(s.eps, 9, 4));
  wrout(" | initials: KINI=" + ff::F(s.kini, 8, 3) + "   BINI=" + ff::F(s.bini, 8, 3));
  wrout(" | restraints: KSMIn=" + ff::F(s.ksmin, 8, 3) + "   BMIN=" + ff::F(s.bmin, 8, 3) + "   BMAX=" +
        ff::F(s.bmax, 8, 3));
  if (s.unifword == "K   ") wrout(" | uniform scale factor applied");
  if (s.unifword == "B   ") wrout(" | uniform B factor applied");
  if (!s.qffk) wrout(" | the overall scale factor is fixed FFK=" + ff::F(s.ffk, 8, 3));
  // resk is turned back into a distance for printing: 0.04 shows as sqrt(1 / 0.04) = 5.
  if (s.resk > 1e-10) {
    wrout(" | two resolution-dependent scales are applied.  RESK=" + ff::F(std::sqrt(1.0 / s.resk), 8, 3));
    if (!s.qffk1) wrout(" | overall scale for low resolution is fixed FFK1=" + ff::F(s.ffk1, 8, 3));
    if (!s.qffk2) wrout(" | overall scale for high resolution is fixed FFK2=" + ff::F(s.ffk2, 8, 3));
  }
  if (s.qaniso) {
    wrout(" | RESTriction= " + s.restrc);
    wrout(" | MULTiscale:  <i>    SET<i>      K<i>          B<i>_tensor");
  } else {
    wrout(" | MULTiscale:  <i>    SET<i>      K<i>          B<i>");
  }
  for (const std::int64_t n : s.nnset) {
    const std::string head = " |            " + ff::I(n, 2) + "      " + s.set[at(n - 1)] + "   " + ff::F(s.kscal[at(n - 1)], 10, 4);
    if (s.qaniso) {
      wrout(head);
      const double* b = s.btens.data() + 6 * (n - 1);
      wrout(" | B11=" + ff::F(b[0], 8, 2) + " B22=" + ff::F(b[1], 8, 2) + " B33=" + ff::F(b[2], 8, 2) +
            " B12=" + ff::F(b[3], 8, 2) + " B13=" + ff::F(b[4], 8, 2) + " B23=" + ff::F(b[5], 8, 2));
    } else {
      wrout(head + "   " + ff::F(s.bscal[at(n - 1)], 10, 4));
    }
  }
  wrout(std::string(" |-------------------------------") + "-----------------------------------------------");
}

// A K, B or tensor word; false when the word is none of them.
bool parameter_word(Multi& s, const std::string& w) {
  const std::size_t len = w.size();
  if (len < 2) return false;
  // The length limit leaves longer words such as KINI, BINI and BMIN to setting_word; K12 is taken
  // here as set 12.
  if ((w[0] == 'K' || w[0] == 'B') && len <= 3) {
    bool ok = false;
    const std::int64_t n = decodi(std::string_view(w).substr(1), ok);
    if (!ok || !set_number_ok(n, w)) return true;
    nextf(w + "=", (w[0] == 'K' ? s.kscal : s.bscal)[at(n - 1)]);
    return true;
  }
  const std::size_t p = w.find('_');
  if (w[0] != 'B' || p == std::string::npos) return false;
  // Tensor words take effect only while the anisotropic flag is on, so ANISotropic has to come
  // before them in the statement.
  if (!s.qaniso || p < 2) return true;
  bool ok = false;
  // B12_23 has its underscore at p = 3, which gives n = 12 and the tail "23". That is j = 5 and
  // element 6 * 11 + 5 = 71 of btens.
  const std::int64_t n = decodi(std::string_view(w).substr(1, p - 1), ok);
  static constexpr std::array<std::string_view, 6> suffix = {"11", "22", "33", "12", "13", "23"};
  const std::string_view tail = std::string_view(w).substr(p + 1);
  std::size_t j = 0;
  while (j < suffix.size() && suffix[j] != tail) ++j;
  if (!ok || j == suffix.size() || !set_number_ok(n, w)) return true;
  nextf(w + "=", s.btens[at(6 * (n - 1)) + j]);
  return true;
}

bool setting_word(Multi& s) {
  const std::string k = word_key(4);
  if (k == "MODE") {
    nexta4("scale-mode=", s.mode);
    if (s.mode == "TLOW") s.qtlow = true;
  } else if (k == "UPDA") {
    nextlo("update-parameters=", s.update);
  } else if (k == "NCYC") {
    nexti("cycle limits=", s.ncyc);
  } else if (k == "DIAG") {
    // Read into a copy, so that a refused value leaves the earlier setting in force.
    std::int64_t d = s.diag;
    nexti("diagonal-approximation=", d);
    if (d == 0 || d == 1 || d == 2) s.diag = d;
    else dsperr("MULTiscale", "DIAG is 0 (full matrix), 1 (diagonal) or 2 (2x2 blocks), " + std::to_string(d) + " refused");
  } else if (k == "EPS ") {
    nextf("convergence-terminitor=", s.eps);
  } else if (k == "KSMI") {
    nextf("minimum-scale-factor=", s.ksmin);
  } else if (k == "BFMI" || k == "BMIN") {
    nextf("minimum-B-factor=", s.bmin);
  } else if (k == "BFMA" || k == "BMAX") {
    nextf("maximum-B-factor=", s.bmax);
  } else if (k == "FIXM") {
    nexti("one-uniform-parameter=", s.unif);
  } else if (k == "UNIF") {
    nexta4("one-uniform-parameter=", s.unifword);
    // The first letter is enough: K gives 3 and B gives 4, the codes the engine tests for, and
    // another word switches the sharing off.
    s.unif = s.unifword[0] == 'K' ? 3 : s.unifword[0] == 'B' ? 4 : 0;
  } else if (k == "KINI") {
    nextf("initial-scale-factor=", s.kini);
  } else if (k == "BINI") {
    nextf("initial-B-factor=", s.bini);
  } else if (k == "RESK") {
    // The user sees and enters a distance while resk keeps 1/d²: 5 becomes 0.04. A distance near
    // zero is stored as 0, which avoids the division and turns the two ranges off.
    double d = s.resk > 1e-10 ? std::sqrt(1.0 / s.resk) : 0.0;
    nextf("scaling-resolution-boundary=", d);
    s.resk = d > 1e-10 ? 1.0 / (d * d) : 0.0;
  } else if (k == "FFK1") {
    nextf("FFK1=", s.ffk1);
    // A non-zero value fixes the scale of this range, and entering 0 hands it back to the fit.
    s.qffk1 = std::abs(s.ffk1) < 1e-10;
  } else if (k == "FFK2") {
    nextf("FFK2=", s.ffk2);
    s.qffk2 = std::abs(s.ffk2) < 1e-10;
  } else {
    return false;
  }
  return true;
}

// False means that none of the forms matched. The order matters: FFK is compared as a whole word,
// so FFK1 and FFK2 pass on to setting_word.
bool own_word(Multi& s, std::span<std::int64_t> qsele) {
  const Reader& r = rdr();
  const std::string& w = r.CURRENT_WORD;
  const std::string k = word_key(4);
  if (k == "HELP") zebhelp("zeb-xray-multiscale");
  else if (!w.empty() && w[0] == '?') show_settings(s);
  else if (k == "SELE") {
    if (!xfsele(qsele)) s.error = true;  // refused: nothing is scaled
  } else if (word_key(3) == "SET") set_definition(s, w);
  else if (k == "ANIS") nextlo("ANISotropic=", s.qaniso);
  else if (w == "FFK") {
    nextf("FFK=", s.ffk);
    // Only a positive value fixes the overall scale; zero or a negative value leaves it to be
    // computed.
    s.qffk = !(s.ffk > 0.0);
  } else if (k == "ISOT") nextlo("ISOTropic=", s.qiso);
  else if (k == "REST") nexta4("RESTriction=", s.restrc);
  else if (parameter_word(s, w)) return true;
  else return setting_word(s);
  return true;
}

// The message level governs only the printing. The symbols are declared at any level, so scripts
// can rely on them in quiet runs.
void report(const Multi& s) {
  const bool say = timer().MESSAGE_LEVEL >= 5;
  if (say)
    wrout(s.qaniso ? " MULTiscale:  <i>    SET<i>      K<i>          B<i>_tensor"
                   : " MULTiscale:  <i>    SET<i>      K<i>          B<i>");
  static constexpr std::array<std::string_view, 6> suffix = {"_11", "_22", "_33", "_12", "_13", "_23"};
  for (const std::int64_t n : s.nnset) {
    std::string d;
    encodi(n, d, 160);
    const double k = s.kscal[at(n - 1)];
    if (say) {
      const std::string head = std::string(14, ' ') + ff::I(n, 2) + "      " + s.set[at(n - 1)] + "   " + ff::F(k, 10, 4);
      if (s.qaniso) {
        wrout(head);
        const double* b = s.btens.data() + 6 * (n - 1);
        wrout(" B11=" + ff::F(b[0], 8, 3) + " B22=" + ff::F(b[1], 8, 3) + " B33=" + ff::F(b[2], 8, 3) + " B12=" +
              ff::F(b[3], 8, 3) + " B13=" + ff::F(b[4], 8, 3) + " B23=" + ff::F(b[5], 8, 3));
      } else {
        wrout(std::string(13, ' ') + ff::I(n, 2) + "      " + s.set[at(n - 1)] + "   " + ff::F(k, 10, 4) + "   " +
              ff::F(s.bscal[at(n - 1)], 10, 4));
      }
    }
    // The digits of the set number complete the name: set 2 declares K2 with B2, or K2 with B2_11
    // to B2_23 in an anisotropic run.
    declar_real("K" + d, k);
    if (s.qaniso)
      for (std::size_t j = 0; j < 6; ++j) declar_real("B" + d + std::string(suffix[j]), s.btens[at(6 * (n - 1)) + j]);
    else
      declar_real("B" + d, s.bscal[at(n - 1)]);
  }
  if (say) {
    if (s.qaniso) {
      wrout(" MULTiscale: K<i> is stored in symbols $K<i>, and B<i>_tensor");
      wrout(" MULTiscale: are stored in $B<i>_11, $B<i>_22, $B<i>_33, etc.");
    } else {
      wrout(" MULTiscale: K<i>, B<i> are stored in symbols $K<i>, $B<i>");
    }
  }
  declar_real("XSCFFK", s.ffk);
  if (say) wrout(" MULTiscale: the overall scale is stored in symbol $XSCFFK");
  if (s.resk > 1e-10) {
    const double d = std::sqrt(1.0 / s.resk);
    const bool more = timer().MESSAGE_LEVEL >= 6;
    declar_real("XSCFFK1", s.ffk1);
    if (more) wrout(" MULTiscale: $XSCFFK1 is for low resolution d > " + ff::F(d, 8, 2) + "(A)");
    declar_real("XSCFFK2", s.ffk2);
    if (more) wrout(" MULTiscale: $XSCFFK2 is for high resolution d <= " + ff::F(d, 8, 2) + "(A)");
  }
}

// Needs qsele to cover the reflections in row order and selind to have room for as many entries,
// since each row may be selected.
void xscale2(std::span<std::int64_t> qsele, std::span<std::int64_t> selind) {
  HeapArray<std::complex<double>> stack_work(4);
  HeapArray<std::int64_t> row_work(2);
  Multi s;
  parse_block(P, [&] { return own_word(s, qsele); });

  // The isotropic flag decides whether the mean of B11, B22 and B33 is kept in an anisotropic run.
  // With both flags off there would be no B model left, so the isotropic one is restored.
  if (!s.qiso && !s.qaniso) {
    wrout(" %XSCALE-ERR: Inconsistent options: QISO=FALSE and ");
    wrout("              QANISO=FALSE.        QISO set to TRUE.");
    s.qiso = true;
  }
  const auto nset = static_cast<std::int64_t>(s.nnset.size());
  const bool say = timer().MESSAGE_LEVEL >= 5;
  if (nset <= 1) {
    wrout(" %XSCALE-err: at least two data sets are required " + ff::I(nset, 4));
    s.error = true;
  } else if (say) {
    wrout(" XSCALE: total number of data sets were selected " + ff::I(nset, 4));
  }
  std::int64_t itarg = 0;
  // The target is the first list entry whose set has K = -1, kept as a 1-based list position. With
  // K1=1 and K2=-1 the target moves from set 1 to set 2.
  for (std::int64_t k = 1; k <= nset && itarg == 0; ++k)
    if (s.kscal[at(s.nnset[at(k - 1)] - 1)] == -1.0) itarg = k;
  if (itarg == 0) {
    wrout(" %XSCALE-ERR: no target data set is specified");
    s.error = true;
  } else if (say) {
    const std::int64_t n = s.nnset[at(itarg - 1)];
    wrout(" XSCALE: set" + ff::I(n, 2) + " " + s.set[at(n - 1)] + " is specified as the target data set");
  }
  // Packs the 1-based numbers of the rows whose lowest bit is set: flags 1, 0, 1 give selind 1, 3
  // and nsel = 2.
  std::int64_t nsel = 0;
  for (std::size_t r = 0; r < qsele.size(); ++r)
    if (qsele[r] & 1) selind[at(nsel++)] = static_cast<std::int64_t>(r) + 1;
  if (timer().MESSAGE_LEVEL >= 10)
    wrout(" Total of " + ff::I(nsel, 9) + " structure factor elements were selected.");
  // Declared before the error exit, so $SELECT holds the count even when the scaling is refused.
  declar_real("SELECT", static_cast<double>(nsel));
  if (s.error) {
    wrndie(-5, "MULTiscale", "There were some errors");
    return;
  }

  XCrystI& xi = ixcryst();
  XCrystD& xd = dxcryst();
  ScaleSource src;
  src.columns = s.columns;
  src.value_stack = stack_work.span();
  src.stklev = 1;
  src.stkrow = 2;
  src.rowmap = row_work.span();
  ScaleRun run;
  run.kscal = s.kscal;
  // The engine finds the B values of set n at (n - 1) times the number of B values per set, so the
  // table handed over must match qaniso: six per set or one.
  run.bscal = s.qaniso ? std::span<double>(s.btens) : std::span<double>(s.bscal);
  run.selind = selind.first(at(nsel));
  run.h = xi.HKLPTR[0].span(), run.k = xi.HKLPTR[1].span(), run.l = xi.HKLPTR[2].span();
  run.nset = nset;
  run.itarg = itarg;
  run.nnset = s.nnset;
  run.source = &src;
  run.labels = s.set;
  run.mode = s.mode;
  run.ncyc = s.ncyc, run.diag = s.diag, run.eps = s.eps, run.ksmin = s.ksmin, run.bmin = s.bmin, run.bmax = s.bmax;
  run.unif = s.unif, run.resk = s.resk, run.kini = s.kini, run.bini = s.bini, run.update = s.update;
  run.ffk = s.ffk, run.qffk = s.qffk, run.ffk1 = s.ffk1, run.ffk2 = s.ffk2, run.qffk1 = s.qffk1, run.qffk2 = s.qffk2;
  run.qtlow = s.qtlow;
  run.prlev = 5;
  run.qaniso = s.qaniso, run.qiso = s.qiso, run.restrc = s.restrc;
  run.xrtr = xd.ORTHTOFRAC;
  run.cell = xd.CELL;
  run.cellvolume = xd.CELLVOLUME;
  run.volume = xd.CELLVOLUME;
  xscalit(run);
  // The overall scales are copied back by hand, while report takes K and B from the tables that
  // the engine filled.
  s.ffk = run.ffk, s.ffk1 = run.ffk1, s.ffk2 = run.ffk2;
  report(s);
}

}  // namespace

// The flags start at 1, so without a SELEction the whole reflection set is used.
void xscale() {
  const std::int64_t nrefl = ixcryst().NREFL;
  HeapArray<std::int64_t> qsele(nrefl);
  HeapArray<std::int64_t> selind(nrefl);
  for (std::int64_t& q : qsele.span()) q = 1;
  xscale2(qsele.span(), selind.span());
}

namespace {
// Both keywords run the same function; the registration happens when these objects are constructed
// at program start.
const XrayRowRegistrar scale_row("SCAL", xscale);
const XrayRowRegistrar multi_row("MULT", xscale);
}  // namespace

}  // namespace zeb
