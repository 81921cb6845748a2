// Reflection files: the REFLection reader, WRITe REFLection, GENErate and EXPAnd to P1.
#include "xray/reflections/xrmani.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "geometry/xsymm.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "services/array.hpp"
#include "services/checked_int.hpp"
#include "services/constants.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/run_limits.hpp"
#include "services/state.hpp"
#include "services/string.hpp"
#include "xray/reflections/xdeclare.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"
#include "xray/reflections/xreduce.hpp"
#include "xray/reflections/xreflstar.hpp"
#include "xray/database/xtarg.hpp"
#include "xray/database/xutil.hpp"

namespace zeb {
namespace {

constexpr std::int64_t kResetCapacity = 200;

bool say(std::int64_t level) { return timer().MESSAGE_LEVEL >= level; }

std::string pad(std::string s, std::size_t n) {
  if (s.size() < n) s.resize(n, ' ');
  return s;
}

// ---- The reader ----

// One value of an INDEx record, stored when the record is complete.
struct Item {
  std::int64_t object = 0;
  std::complex<double> z{};
  double r = 0.0;
  std::int64_t i = 0;
};

// The words of a line that begin an INDEx record.
std::int64_t index_words(std::string_view line) {
  std::int64_t n = 0;
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t from = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i - from < 4) continue;
    bool inde = true;
    for (std::size_t k = 0; k < 4; ++k) inde = inde && (line[from + k] & ~0x20) == "INDE"[k];
    n += inde ? 1 : 0;
  }
  return n;
}

// The included file that holds a damaged record is not read any further:
// its remaining lines, the rest of the current one included, never reach
// the statement as words.  Returns the INDEx records they held, a saved
// INDEx word among them (-1 when the record is not in an included file).
std::int64_t drain_file(std::int64_t level) {
  Reader& r = rdr();
  if (level <= 1 || r.STREAM_LEVEL != level) return -1;
  const std::int64_t unit = r.STREAM_UNIT[static_cast<std::size_t>(level)];
  std::int64_t records = r.WORD_SAVED && word_key_is("INDE") ? 1 : 0;
  if (r.LINE_POSITION < r.LINE_LENGTH())
    records += index_words(std::string_view(r.COMLYN).substr(static_cast<std::size_t>(std::max<std::int64_t>(r.LINE_POSITION, 0))));
  std::string text;
  bool at_end = false;
  while (unit_read_line(unit, text, at_end)) records += index_words(text);
  r.LINE_POSITION = r.LINE_LENGTH() + 1;
  r.WORD_SAVED = false;
  return records;
}

class ReflReader {
 public:
  explicit ReflReader(const std::array<std::int64_t, 3>& half) : half_(half), entries_(ixcryst().NREFL) {}
  void run();

 private:
  // The look-up is made and filled when a record first needs it: a RESEt
  // before any record then costs nothing.
  HklLookup& cube() {
    if (!cube_) cube_.emplace(std::array<std::int64_t, 3>{-half_[0], -half_[1], -half_[2]}, half_, entries_);
    return *cube_;
  }
  void refill() {
    XCrystI& x = ixcryst();
    xrfmx(cube(), x.NREFL, x.HKLPTR[0].span(), x.HKLPTR[1].span(), x.HKLPTR[2].span());
    stale_ = false;
  }
  void record();
  [[nodiscard]] bool plain_record(Hkl& v, std::vector<Item>& items);
  void friedel(bool anomalous);
  void reset();

  std::array<std::int64_t, 3> half_;
  std::int64_t entries_;
  std::optional<HklLookup> cube_;
  bool stale_ = false;  // the held set is not yet entered
  std::int64_t added_ = 0;
  std::vector<Item> items_;
};

void ReflReader::run() {
  Reader& r = rdr();
  if (ixcryst().NREFL > 0) {
    stale_ = true;
    wrout(" REFLection: data will be merged with existing data.");
  }
  const bool echo = r.ECHO_FLAG;
  parse_block("REFLection>", [this] {
    // INDEx, the word of nearly every line, is tested first.
    if (word_key_is("INDE")) record();
    else if (word_key_is("HELP")) zebhelp("zeb-xray-reflection");
    else if (word_key_is("RESE")) reset();
    else if (word_key_is("GROU")) xdecgroup(true);
    else if (word_key_is("DECL")) (void)xdeclare(0, true);  // a full table is reported; the rest of the line is read as before
    else if (word_key_is("ANOM")) friedel(true);
    else if (word_key_is("HERM")) friedel(false);
    else return false;
    return true;
  });
  r.ECHO_FLAG = echo;
  if (say(5)) wrout(" XRRR2: " + ff::I(added_, 8) + " new h,k,l indices have been added.");
}

void ReflReader::reset() {
  wrout(" XRRR: all existing reciprocal data will be scratched.");
  xrafre();
  xraref(kResetCapacity);
  cube_.reset();
  stale_ = false;
}

// ANOMalous= or HERMitian=: the data held are converted as the XRAY
// statement converts them (the pending reduction under the old setting,
// the mates added or averaged, the reduction under the new one), so that
// the records that follow find the mates in their reduced form.
void ReflReader::friedel(bool anomalous) {
  XCrystL& l = lxcryst();
  const bool old = l.HERMFLAG;
  const bool hermitian = xray_read_friedel(anomalous);
  if (hermitian == old) return;
  if (ixcryst().NREFL > 0) {
    if (!hermitian)
      wrout(" XPARSE: expanding data set (h,k,l)->{(h,k,l),(-h,-k,-l)}");
    else if (say(5))
      wrout(std::string(" XRRRR: data will be reduced to hemisphere. ") + "         Anomalous signal will be lost.");
    l.REDUCEPEND = true;
    xreduc(old);
    if (!hermitian) xexpfried();
    else xavefried(old);
    l.REDUCEPEND = true;
    xreduc(hermitian);
  }
  l.HERMFLAG = hermitian;
  xrmapr(false);
  l.REDUCEPEND = true;
  xtarg().TARGSTALE = true;
  refill();
}

// A record on one line of plain words (the usual file), read from the words
// at once with the readers' own conversions: the indices and every whole
// item the line holds, the words taken as far as that; false, nothing read,
// where the indices are not three plain numbers in range.  What the line
// leaves (another record's INDEx, a value on the next line, a word that is
// no number) the word-by-word reader takes up as before.
// A four-letter type or name, compared in one load.
bool is4(std::string_view s, const char (&k)[5]) { return s.size() == 4 && std::memcmp(s.data(), k, 4) == 0; }

bool ReflReader::plain_record(Hkl& v, std::vector<Item>& items) {
  const std::span<const PlainWord> w = plain_line_words();
  if (w.size() < 3) return false;
  std::int64_t* hkl[3] = {&v.h, &v.k, &v.l};
  for (std::size_t a = 0; a < 3; ++a) {
    bool ok = false;
    *hkl[a] = decodi(w[a].text, ok);
    if (!ok || *hkl[a] < -HKL_INDEX_LIMIT || *hkl[a] > HKL_INDEX_LIMIT) return false;
  }
  XObjects& o = xobjects();
  std::size_t at = 3, taken = 3;
  // The next word as a value: an "=" before it skipped, as the readers do.
  auto value = [&](double& d) {
    if (at < w.size() && w[at].text == "=") ++at;
    if (at >= w.size()) return false;
    bool ok = false;
    d = decodf(w[at].text, ok);
    ++at;
    return ok;
  };
  while (at < w.size()) {
    const std::string_view word = w[at].text;
    const std::int64_t pos = static_cast<std::int64_t>(word.size()) <= XOBJNAME
                                 ? fndiobj(o.NSFOBJ, o.SFOBJNAME.vec(), word)
                                 : 0;
    if (pos == 0) break;
    ++at;
    Item it;
    it.object = pos;
    const std::string& type = o.SFOBJTYPE(pos);
    bool whole = false;
    if (is4(type, "COMP")) {
      double amplitude = 0.0, phase = 0.0;
      if (is4(word, "FOBS")) {
        // The phase is optional: a word that is no number is not taken.
        whole = value(amplitude) && at < w.size();
        if (whole && chknumn(w[at].text)) {
          bool ok = false;
          phase = decodf(w[at].text, ok);
          if (ok) ++at;
          else phase = 0.0;
        }
      } else {
        whole = value(amplitude) && value(phase);
      }
      it.z = xab(amplitude, phase * DEGRAD);
    } else if (is4(type, "REAL")) {
      whole = value(it.r);
    } else if (is4(type, "INTE")) {
      if (at < w.size() && w[at].text == "=") ++at;
      if (at < w.size()) {
        bool ok = false;
        it.i = decodi(w[at].text, ok);
        whole = ok;
        ++at;
      }
    } else {
      whole = true;
    }
    if (!whole) break;
    items.push_back(it);
    taken = at;
  }
  take_plain_words(w[taken - 1]);
  rdr().ERROR_FLAG = false;
  return true;
}

void ReflReader::record() {
  Reader& r = rdr();
  XObjects& o = xobjects();
  r.ECHO_FLAG = false;
  const std::int64_t level = r.STREAM_LEVEL, first_line = r.LINES_READ;
  bool damaged = false, ended = false, cut = false;
  // The record went on past the end of a line that the line limit cut (a
  // number there may be cut short, or whole items lost): refused once.
  auto past_cut = [&] {
    if (cut || r.LINE_CUT_AT < first_line || r.LINE_CUT_AT >= r.LINES_READ) return false;
    cut = true;
    wrout(" %XRRR-err: INDEx record cut at the end of a line longer than " + std::to_string(COMLYN_MAX) +
          " characters.");
    wrndie(-5, "XRRR", "record cut by the line limit.");
    return true;
  };
  // After each value: the end of a cut line passed, a parse error, or the
  // file ended inside the record (the word read belongs to the statement
  // around it and goes back).
  auto value_read = [&](std::int64_t errors) {
    if (past_cut()) damaged = true;
    if (r.STREAM_LEVEL < level) {
      savewd();
      damaged = ended = true;
    } else if (r.PARSE_ERROR_COUNT != errors) {
      damaged = true;
    }
  };
  Hkl v;
  std::vector<Item>& items = items_;
  items.clear();
  if (!plain_record(v, items)) {
    std::int64_t* hkl[3] = {&v.h, &v.k, &v.l};
    const char* prompts[3] = {"H=", "K=", "L="};
    const char* keywords[3] = {"INDEx h", "INDEx k", "INDEx l"};
    for (int a = 0; a < 3 && !ended; ++a) {
      const std::int64_t errors = r.PARSE_ERROR_COUNT;
      if (nexti(prompts[a], *hkl[a]) &&
          !checked_int(*hkl[a], -HKL_INDEX_LIMIT, HKL_INDEX_LIMIT, "XRRR", keywords[a]))
        damaged = true;
      value_read(errors);
    }
  }
  while (!ended) {
    if (damaged) {
      if (const std::int64_t rest = drain_file(level); rest >= 0) {
        wrout(" %XRRR-err: damaged INDEx record dropped; the rest of the file is not read: " +
              std::to_string(rest + 1) + " INDEx records not read, the damaged one included.");
        return;
      }
    }
    nextwd("REFLection>");
    if (past_cut()) {
      savewd();  // the word begins what follows the record
      damaged = true;
      continue;
    }
    const std::string word = r.CURRENT_WORD;
    const std::int64_t pos = static_cast<std::int64_t>(word.size()) <= XOBJNAME
                                 ? fndiobj(o.NSFOBJ, o.SFOBJNAME.vec(), word)
                                 : 0;
    if (pos == 0) {
      if (word_key_is("INDE") || word_key_is("END")) {
        savewd();
        break;
      }
      wrout(" %XRRR-err: unknown reciprocal space object: " + word);
      wrndie(-5, "XRRR", "unknown reciprocal space object.");
      damaged = true;
      continue;
    }
    Item it;
    it.object = pos;
    const std::string& type = o.SFOBJTYPE(pos);
    const std::int64_t errors = r.PARSE_ERROR_COUNT;
    if (type == "COMP") {
      double amplitude = 0.0, phase = 0.0;
      if (word == "FOBS") {
        nextf("FOBS_amplitude=", amplitude);
        value_read(errors);
        if (!ended) {
          nextwd("FOBS_phase (optional)=");
          bool ok = chknumn(r.CURRENT_WORD);
          if (ok) phase = decodf(r.CURRENT_WORD, ok);
          if (!ok) {
            phase = 0.0;
            savewd();
          }
        }
      } else {
        nextf(word + "_amplitude=", amplitude);
        value_read(errors);
        if (!ended) {
          nextf(word + "_phase=", phase);
          value_read(errors);
        }
      }
      it.z = xab(amplitude, phase * DEGRAD);
    } else if (type == "REAL") {
      nextf(word + "_real=", it.r);
      value_read(errors);
    } else if (type == "INTE") {
      nexti(word + "_integer=", it.i);
      value_read(errors);
    }
    items.push_back(it);
  }
  if (damaged) {
    wrout(" %XRRR-err: damaged INDEx record dropped.");
    return;
  }

  // The record is merged: found by its literal index, or appended.
  XCrystI& x = ixcryst();
  if (stale_) refill();
  std::int64_t n = cube().get(v);
  if (n == 0) {
    n = static_cast<std::int64_t>(append_reflection(v)) + 1;
    xtarg().TESTFLAGS[n - 1] = 1;
    ++added_;
  }
  const auto j = static_cast<std::size_t>(n - 1);
  for (const Item& it : items) {
    ReflColumn& c = o.SFOBJPTR(it.object);
    const std::string& type = o.SFOBJTYPE(it.object);
    if (!c.allocated()) xsfal(c, x.REFLCAP, type);
    if (auto z = c.comp(); !z.empty()) z[j] = it.z;
    else if (auto re = c.real(); !re.empty()) re[j] = it.r;
    else if (auto in = c.inte(); !in.empty()) in[j] = it.i;
  }
}

// ---- The writer ----

// A field of at least w columns, widened where the value needs more.
std::string fixed(double v) {
  std::string s = ff::F(v, 10, 3);
  if (s.find('*') != std::string::npos) s = ff::F(v, 0, 3);
  return s.size() < 10 ? std::string(10 - s.size(), ' ') + s : s;
}
std::string scientific(double v) {
  std::string s = ff::E(v, 16, 6);
  if (s.find('E') == std::string::npos || s.find('*') != std::string::npos) s = ff::E(v, 17, 6, 3);
  return s;
}
std::string integer(std::int64_t v, int w) {
  std::string s = ff::I(v, w);
  if (s.find('*') != std::string::npos) s = ff::I(v, 0);
  return s.size() < static_cast<std::size_t>(w) ? std::string(static_cast<std::size_t>(w) - s.size(), ' ') + s : s;
}

// An index in 5 columns after the line so far, widened where it needs more
// and then set off by a blank, so that it never runs into the one before.
void add_index(std::string& line, std::int64_t v) {
  const std::string f = integer(v, 5);
  if (f.front() != ' ' && !line.empty() && line.back() != ' ') line += ' ';
  line += f;
}

std::string item_text(std::int64_t obj, std::size_t j) {
  XObjects& o = xobjects();
  ReflColumn& c = o.SFOBJPTR(obj);
  const std::string& type = o.SFOBJTYPE(obj);
  std::string name = o.SFOBJNAME(obj);
  if (name.empty()) name = " ";
  const std::string head = " " + name + "=";
  if (type == "COMP" && !c.comp().empty()) {
    double amplitude = 0.0, phase = 0.0;
    xphase(c.comp()[j], amplitude, phase);
    double degrees = phase / DEGRAD;
    // A phase just below 360 would print as 360.000 and read back as 0.000.
    if (degrees >= 359.9995) degrees = 0.0;
    if (std::abs(amplitude) > 100000.0 || std::abs(degrees) > 100000.0)
      return head + scientific(amplitude) + scientific(degrees);
    return head + fixed(amplitude) + fixed(degrees);
  }
  if (type == "REAL" && !c.real().empty()) {
    const double v = c.real()[j];
    return head + (std::abs(v) > 100000.0 ? scientific(v) : fixed(v));
  }
  if (type == "INTE" && !c.inte().empty()) return head + integer(c.inte()[j], 10);
  return {};
}

// The lines of the file (records of the reflection statement).
void file_lines(const std::vector<std::int64_t>& list, std::span<const std::int64_t> selected,
                std::vector<std::string>& out) {
  XCrystI& x = ixcryst();
  XObjects& o = xobjects();
  const auto n = static_cast<std::size_t>(x.NREFL);
  std::int64_t nsel = 0;
  for (std::size_t j = 0; j < n; ++j) nsel += selected[j] == 1 ? 1 : 0;
  out.reserve(static_cast<std::size_t>(nsel) + 16);
  out.push_back(" NREFlection=" + ff::I(nsel, 10));
  out.push_back(lxcryst().HERMFLAG ? " ANOMalous=FALSe { equiv. to HERMitian=TRUE}"
                                   : " ANOMalous=TRUE { equiv. to HERMitian=FALSe}");
  for (std::int64_t i : list)
    out.push_back(" DECLare NAME=" + pad(o.SFOBJNAME(i), 20) + "   DOMAin=RECIprocal   TYPE=" +
                  pad(o.SFOBJTYPE(i), 4) + " END");

  HeapArray<std::int64_t> end(o.NSFOBJ + 1), members(std::max<std::int64_t>(o.NSFOBJ, 1));
  std::int64_t ngroup = 0;
  xglist(o.NSFOBJ, o.SFOBJGROUP.vec(), o.SFOBJGORDER.vec(), ngroup, members.span(), end.span());
  auto listed = [&](std::int64_t i) { return std::find(list.begin(), list.end(), i) != list.end(); };
  for (std::int64_t g = 1; g <= ngroup; ++g) {
    const std::int64_t first = end[g - 1], last = end[g];
    bool any = false;
    for (std::int64_t m = first; m < last; ++m) any = any || listed(members[m]);
    if (!any) continue;
    out.push_back(" GROUp  TYPE=" + pad(o.SFOBJGTYPE(members[first]), 4));
    for (std::int64_t m = first; m < last; ++m) {
      const std::int64_t i = members[m];
      if (listed(i)) {
        out.push_back("     OBJEct=" + pad(o.SFOBJNAME(i), 20));
      } else {
        wrout(" %XWRITE-ERR: must write whole group for object " + pad(o.SFOBJNAME(i), 20));
        wrndie(-5, "XWRITE", "specify all objects of group.");
      }
    }
    out.emplace_back(" END");
  }

  std::string line;
  for (std::size_t j = 0; j < n; ++j) {
    if (selected[j] != 1) continue;
    line = " INDE ";
    for (const HeapArray<std::int64_t>& column : x.HKLPTR) add_index(line, column[static_cast<std::int64_t>(j)]);
    for (std::int64_t i : list) {
      const std::string item = item_text(i, j);
      if (item.empty()) continue;
      // xwrdmp: an item that would pass column 80 starts a continuation line.
      if (line.size() + item.size() > 80 && line.size() > 18) {
        out.push_back(line);
        line.assign(18, ' ');
      }
      line += item;
    }
    out.push_back(line);
  }
}

// The lines into the named file, all or none.
void write_file(const std::string& file, const std::vector<std::string>& lines, const char* who) {
  std::int64_t unit = 0;
  bool err = false;
  assfil(file, unit, "WRITE", "FORMATTED", err);
  if (err) return;
  bool ok = true;
  if (unit == 6) {
    for (const std::string& l : lines)
      if (!(ok = wrline(unit, l))) break;
  } else {
    // Records go out in blocks of lines: the file layer notes its position per call.
    std::string block;
    for (std::size_t i = 0; i < lines.size() && ok; ++i) {
      block += lines[i];
      if (block.size() < 65536 && i + 1 < lines.size()) {
        block += '\n';
        continue;
      }
      ok = wrline(unit, block);
      block.clear();
    }
  }
  if (!ok) wrout(std::string(" %") + who + "-ERR: error while writing " + file);
  bool cerr = false;
  vclose(unit, ok ? "KEEP" : "DELETE", cerr);
}

// SELEction=( ... ) of WRITe REFLection and DELEte: the reflection selection
// when it is built.  False when it was refused (the statement then acts on none).
bool read_selection(std::span<std::int64_t> flags) {
  if (xray_hooks().xfsele) return static_cast<bool>(xray_hooks().xfsele(flags));
  wrndie(-5, "XRWRIT", "SELEction is not available");
  skip_group();
  return false;
}

// The half-extents of a box that holds every index up to 1/d = s: |h| <= a s,
// and never beyond the set's index limit.
std::array<std::int64_t, 3> half_extents(double s, const char* routine) {
  const XCrystD& d = dxcryst();
  std::array<std::int64_t, 3> half{};
  bool warned = false;
  for (std::size_t a = 0; a < 3; ++a) {
    const double e = d.CELL[a] * s;
    if (e < 0.0001 && !warned) {
      wrndie(-5, routine, "high resolution limit too small or unit cell too large");
      warned = true;
    }
    half[a] = static_cast<std::int64_t>(std::min(std::floor(e + 0.0001) + 1.0, static_cast<double>(HKL_INDEX_LIMIT)));
  }
  return half;
}

// GENErate's limit as indices: refused (false) when the sphere reaches past
// the set's index limit or its reflections could not be held.
bool generation_fits(double s_high, double unique) {
  const XCrystD& d = dxcryst();
  for (std::size_t a = 0; a < 3; ++a)
    if (!checked_int(std::floor(d.CELL[a] * s_high + 0.0001) + 1.0, 0, HKL_INDEX_LIMIT, "XGENER",
                     std::string("GENErate: the largest ") + "hkl"[a]))
      return false;
  // Every reflection takes its indices, multiplicity, type and test flag.
  return fits_memory(unique, 6.0 * sizeof(std::int64_t), "XGENER", "GENErate (the reflections of the sphere)");
}

}  // namespace

void xrrrr() {
  XCrystI& x = ixcryst();
  const HklRange r = xrrr3(x.NREFL, x.HKLPTR[0].span(), x.HKLPTR[1].span(), x.HKLPTR[2].span());
  std::array<std::int64_t, 3> half{};
  for (std::size_t a = 0; a < 3; ++a) half[a] = std::max<std::int64_t>({std::abs(r.lo[a]), std::abs(r.hi[a]), 1});
  ReflReader reader(half);
  reader.run();
}

void xwrit() {
  XCrystI& x = ixcryst();
  XObjects& o = xobjects();
  std::string file = "OUTPUT";
  std::vector<std::int64_t> list;
  std::vector<StarColumn> star;
  HeapArray<std::int64_t> flags(x.NREFL);
  std::fill(flags.span().begin(), flags.span().end(), 1);
  bool whole = true;
  parse_block("WRITE>", [&] {
    const Reader& r = rdr();
    const std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp("zeb-xray-write-reflection");
    } else if (k == "OUTP") {
      nextfi("OUTPut=", file, 132);
    } else if (k == "SELE") {
      whole = read_selection(flags.span()) && whole;
    } else if (k == "STAR") {
      xwrstarp(star);
    } else {
      std::int64_t pos = 0;
      for (std::int64_t i = 1; i <= o.NSFOBJ; ++i)
        if (o.SFOBJNAME(i) == r.CURRENT_WORD) pos = i;
      if (pos == 0) return false;
      if (!o.SFOBJPTR(pos).allocated()) {
        wrout(" %XRWRIT-ERR: reciprocal space object " + r.CURRENT_WORD + " undefined.");
        wrndie(-5, "XRWRIT", " object undefined.");
      } else if (static_cast<std::int64_t>(list.size()) >= o.NSFOBJ) {
        wrndie(-5, "XRWRIT", "Exceeded number of objects to be written.");
      } else {
        list.push_back(pos);
      }
    }
    return true;
  });
  if (!whole) return selection_refused("WRITe REFLection", "no file written");

  if (!star.empty()) {
    if (!list.empty()) {
      wrndie(-5, "XRWRIT", "STAR and non-STAR output cannot be mixed.");
      return;
    }
    write_file(file, xwrstar(star, flags.span()), "XWRSTAR");
    return;
  }
  if (list.empty())
    for (std::int64_t i = 1; i <= o.NSFOBJ; ++i)
      if (o.SFOBJPTR(i).allocated()) list.push_back(i);
  if (list.empty()) return;
  std::vector<std::string> lines;
  file_lines(list, flags.span(), lines);
  write_file(file, lines, "XRWRIT");
}

// ---- GENErate ----

void xgener(double s_high, double s_low) {
  XCrystI& x = ixcryst();
  const XCrystD& d = dxcryst();
  if (!cell_usable("XGENER")) return;
  if (x.NREFL >= 1) {
    wrout(" XGENER: existing reflections will be conserved");
    wrout("         appending new reflections to produce");
    wrout("         a full set for the specified resolution range");
  } else {
    wrout(" XGENER: generating reflections to produce a full set");
    wrout("         for the specified resolution range.");
  }
  const SymOps ops = symops();
  const bool hermitian = lxcryst().HERMFLAG;
  // About the asymmetric unit of the sphere, for the size of the look-up.
  const double sphere = 4.18879 * s_high * s_high * s_high * d.CELLVOLUME;
  const double unique = sphere / static_cast<double>(std::max<std::int64_t>(ops.n, 1)) / (hermitian ? 2.0 : 1.0);
  if (!generation_fits(s_high, unique)) return;
  const std::array<std::int64_t, 3> half = half_extents(s_high, "XGENER");
  const auto expected = static_cast<std::int64_t>(std::min(1e9, unique));
  HklLookup box({-half[0], -half[1], -half[2]}, half, x.NREFL + expected);
  xrfmx(box, x.NREFL, x.HKLPTR[0].span(), x.HKLPTR[1].span(), x.HKLPTR[2].span());

  // xgene2: the new representatives, numbered as they will be appended; the
  // set grows only once the whole shell is known.
  std::vector<Hkl> fresh;
  for (std::int64_t h = -half[0]; h <= half[0]; ++h)
    for (std::int64_t k = -half[1]; k <= half[1]; ++k) {
      count_hkl_indices(2 * half[2] + 1);
      for (std::int64_t l = -half[2]; l <= half[2]; ++l) {
        const double s = std::sqrt(xrssq(h, k, l, d.ORTHTOFRAC));
        if (!(s_low < s && s < s_high)) continue;
        const HklRep r = xrasym(Hkl{h, k, l}, ops, hermitian);
        const Hkl& rep = r.hkl;
        if (xrsysab(rep, ops)) continue;
        if (!box.inside(rep)) {
          // Only a cell the operators do not keep moves a mate out of the shell.
          const auto hkl = [](const Hkl& v) {
            return "(" + std::to_string(v.h) + " " + std::to_string(v.k) + " " + std::to_string(v.l) + ")";
          };
          wrndie(-5, "XGENER",
                 "the cell does not fit symmetry operator " + std::to_string(r.isym) + " " +
                     symmetry_text(x.SYMMOP, XRMSYM, r.isym, SYMMDEN) + ": the mate " + hkl(rep) + " of " +
                     hkl(Hkl{h, k, l}) + " lies outside the resolution range; nothing generated.");
          return;
        }
        if (box.get(rep) != 0) continue;
        fresh.push_back(rep);
        (void)box.set(rep, x.NREFL + static_cast<std::int64_t>(fresh.size()));  // inside, tested above
      }
    }
  for (const Hkl& rep : fresh) {
    const std::size_t n = append_reflection(rep);
    xtarg().TESTFLAGS[static_cast<std::int64_t>(n)] = 1;
    x.REFLMULT[static_cast<std::int64_t>(n)] = 1;
    x.REFLTYPE[static_cast<std::int64_t>(n)] = 1;
  }
  if (say(5)) wrout(" XGENE2: " + ff::I(static_cast<std::int64_t>(fresh.size()), 8) + " new reflections have been generated.");
}

// ---- EXPAnd ----

void xexpan() {
  XCrystI& x = ixcryst();
  const XCrystD& d = dxcryst();
  if (x.NREFL < 1) return;
  // xexpa3: the largest 1/d of the set.
  double smax = 0.0;
  for (std::int64_t j = 0; j < x.NREFL; ++j) {
    const double s2 = xrssq(x.HKLPTR[0][j], x.HKLPTR[1][j], x.HKLPTR[2][j], d.ORTHTOFRAC);
    if (s2 > 1e-10) smax = std::max(smax, std::sqrt(s2));
  }
  const std::array<std::int64_t, 3> half = half_extents(smax, "XEXPAN");
  const SymOps ops = symops();
  const bool hermitian = lxcryst().HERMFLAG;
  const std::int64_t n0 = x.NREFL;
  HklLookup box({-half[0], -half[1], -half[2]}, half, n0 * ops.n * (hermitian ? 2 : 1));
  xrfmxf(box, n0, x.HKLPTR[0].span(), x.HKLPTR[1].span(), x.HKLPTR[2].span(), hermitian);

  XObjects& o = xobjects();
  const ObjectPlan plan = object_plan();
  std::int64_t added = 0;
  for (std::int64_t s = 1; s <= ops.n; ++s) {
    const auto& m = ops.m[static_cast<std::size_t>(s - 1)];
    const auto& t = ops.t[static_cast<std::size_t>(s - 1)];
    for (std::int64_t i = 1; i <= n0; ++i) {
      const auto src = static_cast<std::size_t>(i - 1);
      const Hkl img = hkl_image(m, Hkl{x.HKLPTR[0][i - 1], x.HKLPTR[1][i - 1], x.HKLPTR[2][i - 1]});
      if (box.get(img) != 0) continue;
      const double delta = TWOPI * static_cast<double>(t[0] * img.h + t[1] * img.k + t[2] * img.l) / 24.0;
      const std::size_t n = append_reflection(img);
      ++added;
      xtarg().TESTFLAGS[static_cast<std::int64_t>(n)] = xtarg().TESTFLAGS[i - 1];
      x.REFLMULT[static_cast<std::int64_t>(n)] = x.REFLMULT[i - 1];
      x.REFLTYPE[static_cast<std::int64_t>(n)] = x.REFLTYPE[i - 1];
      const std::complex<double> e(std::cos(delta), std::sin(delta));
      for (std::int64_t obj : plan.single) {
        ReflColumn& c = o.SFOBJPTR(obj);
        if (auto z = c.comp(); !z.empty()) z[n] = z[src] * e;
        else if (auto r = c.real(); !r.empty()) r[n] = r[src];
        else if (auto q = c.inte(); !q.empty()) q[n] = q[src];
      }
      for (const auto& g : plan.hl) {
        std::span<double> a = o.SFOBJPTR(g[0]).real(), b = o.SFOBJPTR(g[1]).real(), c = o.SFOBJPTR(g[2]).real(),
                          dd = o.SFOBJPTR(g[3]).real();
        a[n] = a[src];
        b[n] = b[src];
        c[n] = c[src];
        dd[n] = dd[src];
        xmaphl(n, a, b, c, dd, delta, 1.0, 1.0);
      }
      const bool entered = box.set(img, static_cast<std::int64_t>(n) + 1) &&
                           (!hermitian || box.set(Hkl{-img.h, -img.k, -img.l}, static_cast<std::int64_t>(n) + 1));
      if (!entered) wrndie(-5, "XEXPA2", "fatal coding error");
    }
  }
  if (say(5)) wrout(" XEXPA2: " + ff::I(added, 8) + " new reflections have been generated.");
}

// ---- DELEte ----

namespace {

template <class T>
void compact_column(std::span<T> column, std::span<const std::int64_t> kept) {
  if (column.empty()) return;
  HeapArray<T> work(static_cast<std::int64_t>(kept.size()));
  if constexpr (std::is_same_v<T, double>) aindr8(kept, column, work.span());
  else if constexpr (std::is_same_v<T, std::int64_t>) aindx4(kept, column, work.span());
  else aindc8(kept, column, work.span());
}

}  // namespace

void xrefde2(std::span<std::int64_t> flags, std::span<std::int64_t> kept) {
  bool selected = false, whole = true;
  parse_block("DELEte>", [&] {
    const std::string k = word_key(4);
    if (k == "SELE") {
      whole = read_selection(flags) && whole;
      selected = true;
    } else if (k == "HELP") {
      zebhelp("zeb-xray-delete");
    } else {
      return false;
    }
    return true;
  });
  if (!whole) return selection_refused("DELEte", "no reflection deleted");
  XCrystI& x = ixcryst();
  if (!selected || x.NREFL == 0) return;
  std::int64_t m = 0;
  for (std::int64_t i = 1; i <= x.NREFL; ++i)
    if ((flags[static_cast<std::size_t>(i - 1)] & 1) == 0) kept[static_cast<std::size_t>(m++)] = i;
  const auto list = std::span<const std::int64_t>(kept.first(static_cast<std::size_t>(m)));
  for (HeapArray<std::int64_t>* c : {&x.HKLPTR[0], &x.HKLPTR[1], &x.HKLPTR[2], &x.REFLMULT, &x.REFLTYPE,
                                     &xtarg().TESTFLAGS})
    compact_column(c->span(), list);
  XObjects& o = xobjects();
  for (std::int64_t j = 1; j <= o.NSFOBJ; ++j) {
    ReflColumn& c = o.SFOBJPTR(j);
    if (auto z = c.comp(); !z.empty()) compact_column(z, list);
    else if (auto r = c.real(); !r.empty()) compact_column(r, list);
    else if (auto q = c.inte(); !q.empty()) compact_column(q, list);
  }
  wrout(" XREFDE2: " + ff::I(x.NREFL - m, 8) + " reflections have been deleted.");
  x.NREFL = m;
}

void xrefdel() {
  const std::int64_t n = ixcryst().NREFL;
  HeapArray<std::int64_t> flags(n), kept(n);
  std::fill(flags.span().begin(), flags.span().end(), 0);
  xrefde2(flags.span(), kept.span());
}

namespace {

const bool hooks_registered = [] {
  XrayHooks& h = xray_hooks();
  h.xrrrr = xrrrr;
  h.xrefdel = xrefdel;
  h.xgener = xgener;
  h.xexpan = xexpan;
  return true;
}();

const XrayWordRegistrar write_reflection(XrayWords::Write, "REFL", xwrit);

}  // namespace
}  // namespace zeb
