// The XRAY row registry, its dispatch with the standard preparations, and the keywords that hand over by an object word or a qualifier.
#include "xray/database/xparse.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "selection/selrpn.hpp"
#include "selection/selsym.hpp"
#include "selection/vector.hpp"
#include "store/coord.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/mtf.hpp"
#include "xray/database/xray.hpp"
#include "geometry/xsymm.hpp"
#include "xray/database/xtarg.hpp"

namespace zeb {
namespace {

// Serves the XRAY statement loop: each word is matched against a constant table of rows, and its
// handler is looked up in a registry that static initialisers fill by id. The row's flags tell
// run() what to prepare before the handler and what to mark or release after it. Some keywords
// read one more word and go through a second table and registry in the same way. A keyword without
// a ready handler is reported and its text skipped. The rest defines scattering classes: xrsctp
// appends to two parallel lists in xtarg(), and a generation counter tells the cached
// atom-to-class index when to rebuild itself.
constexpr std::string_view kAverageBlocks[] = {"GROU", "MANI"};

// The keyword table of the XRAY loop, in the order the words are tested.
constexpr unsigned R = XPREP_REDUCE, M = XPREP_MAP, S = XPREP_SCRATCH;
// The first matching row wins, so a new row must not be caught by an earlier one. After the
// keyword come the match keys, the flags for run(), whether the statement has an END of its own,
// and the inner blocks that also end with END. The last two steer skipping when the keyword is not
// available.
const XrayRow kRows[] = {
    {"HELP", {{{"HELP"}}}},
    {"DECLare", {{{"DECL"}}}, 0, true},
    {"RENAme", {{{"RENA"}}}, 0, true},
    {"UNDEclare", {{{"UNDE"}}}, 0, true},
    {"QUERy", {{{"QUER"}}}, 0, true},
    {"GROUp", {{{"GROU"}}}, 0, true},
    {"UNGRoup", {{{"UNGR"}}}, 0, true},
    {"NREFlections", {{{"NREF"}}}},
    {"REFLection", {{{"REFL"}}}, 0, true},
    {"GENErate", {{{"GENE"}}}},
    {"DELEte", {{{"DELE"}}}, 0, true},
    {"EXPAnd", {{{"EXPA"}}}},
    {"UNEXpand", {{{"UNEX"}}}},
    {"TARGet", {{{"TARG"}}}},
    {"DTARget", {{{"DTAR"}}}},
    {"MONItor", {{{"MONI"}}}},
    {"TSELection", {{{"TSEL"}}}},
    {"CVSElection", {{{"CVSE"}}}},
    {"?", {{{"?", 0}}}, R},
    {"OPTImize", {{{"OPTI"}}}},
    {"SCALe", {{{"SCAL"}}}, R, true},
    {"MULTiscale", {{{"MULT"}}}, R, true},
    {"LIDEns", {{{"LIDE"}}}, M | S, true},
    {"PSEArch", {{{"PSEA"}}}, M, true},
    {"FMAP", {{{"FMAP"}}}, 0, true},
    {"MAPYard", {{{"MAPY"}}}, M, true},
    {"SMF", {{{"SMF"}}}, M, true},
    {"IMF", {{{"IMF"}}}, M | S, true},
    {"HISTogram", {{{"HIST"}}}, 0, true},
    {"AVERage", {{{"AVER"}}}, 0, true, {kAverageBlocks[0], kAverageBlocks[1]}},
    {"SKELeton", {{{"SKEL"}}}, 0, true},
    {"FLIP", {{{"FLIP"}}}},
    {"SEARch", {{{"SEAR"}}}},
    {"SPECial", {{{"SPEC"}}}, 0, true},
    {"METHod", {{{"METH"}}}},
    {"LOOKup", {{{"LOOK"}}}},
    {"FFT", {{{"FFT"}}}, 0, true},
    {"PROXimity", {{{"PROX"}}}, 0, true},
    {"MASK", {{{"MASK"}}}, 0, true},
    {"RESEt", {{{"RESE"}}}},
    {"WA", {{{"WA", 0}}}},
    {"A", {{{"A"}}}},
    {"B", {{{"B"}}}},
    {"C", {{{"C"}}}},
    {"ALPHa", {{{"ALPH"}}}},
    {"BETA", {{{"BETA"}}}},
    {"GAMMa", {{{"GAMM"}}}},
    {"SYMMetry", {{{"SYMM"}}}},
    {"ANOMalous", {{{"ANOM"}}}},
    {"HERMitian", {{{"HERM"}}}},
    {"FRIEdel", {{{"FRIE"}}}, R},
    {"DO", {{{"DO", 3}}}, R | XPOST_TARGSTALE},
    {"SHOW", {{{"SHOW"}}}, R},
    {"ASYMmetric", {{{"ASYM"}}}, XPREP_CLEAR_UNEXP | XPOST_MAPS},
    {"MAPResolution", {{{"MAPR"}}}},
    {"ASSOciate", {{{"ASSO"}}}},
    {"ASELection", {{{"ASEL"}}}},
    {"SCATter", {{{"SCAT"}}}, S},
    {"PREDict", {{{"PRED"}}}, R, true},
    {"TOLErance", {{{"TOLE"}}}},
    {"BINs", {{{"MBIN"}, {"BIN", 0}, {"BINS", 0}}}},
    {"BINResolution", {{{"BINRES", 6}}}},
    {"STATistics", {{{"STAT"}}}, R, true},
    {"PRINt", {{{"PRIN"}}}},
    {"PEAKpik", {{{"PEAK"}}}, 0, true},
    {"READ", {{{"READ"}}}},
    {"WRITe", {{{"WRIT"}}}},
};

// The object words and qualifiers, each table in its test order.
const XrayWord kWords[] = {
    {XrayWords::Print, "PRINt TARGet", {{{"TARG"}}}, R | XPREP_SETFLAGS},
    {XrayWords::Read, "READ MAP", {{{"MAP"}}}, 0, true},
    {XrayWords::Read, "READ MASK", {{{"MASK"}}}, 0, true},
    {XrayWords::Write, "WRITe REFLection", {{{"REFL"}}}, R, true},
    {XrayWords::Write, "WRITe MAP", {{{"MAP"}}}, 0, true},
    {XrayWords::Write, "WRITe MASK", {{{"MASK"}}}, 0, true},
    {XrayWords::Optimize, "OPTImize OVERall", {{{"OVER"}}}, R | XPREP_SETFLAGS, true},
    {XrayWords::Optimize, "OPTImize GROUp", {{{"GROU"}}}, 0, true},
    {XrayWords::Optimize, "OPTImize BFACtor", {{{"B-FA"}, {"BFAC"}}}, 0, true},
    {XrayWords::Search, "SEARch ROTAtion", {{{"ROTA"}}}, 0, true},
    {XrayWords::Search, "SEARch TSMAp", {{{"TSMA"}}}, M | R | XPREP_SETFLAGS, true},
    {XrayWords::Search, "SEARch CLUSter", {{{"CLUS"}}}, 0, true},
    {XrayWords::Search, "SEARch DIREct", {{{"DIRE"}}}, R, true},
};

// The row that reads each qualified table's word, by XrayWords.
constexpr std::string_view kQualified[] = {"PRIN", "READ", "WRIT", "OPTI", "SEAR"};

// ready() is asked when the keyword is met, not when it is registered, so a hook filled in after
// registration still makes the keyword available. An empty test means that having a handler is
// enough.
struct Entry {
  XrayHandler handler;
  std::function<bool()> available;
  bool ready() const { return handler && (!available || available()); }
};
// The map is a local static because registrars run during static initialisation, whose order
// across source files is not fixed; the first caller constructs it. The transparent std::less<>
// lets a string_view be looked up without building a string.
std::map<std::string, Entry, std::less<>>& row_entries() {
  static std::map<std::string, Entry, std::less<>> m;
  return m;
}
// The table number is part of the key because the same id occurs under several keywords: MAP
// belongs to both READ and WRITe.
std::map<std::pair<int, std::string>, Entry>& word_entries() {
  static std::map<std::pair<int, std::string>, Entry> m;
  return m;
}

// With n = 0 the whole word must be equal; otherwise both sides are cut or blank-padded to n
// characters. For the key BINRES with n = 6, BINRESOLUTION is cut to BINRES and matches, while
// BINS becomes "BINS" plus two blanks and does not. For DO with n = 3, DOT is refused because the
// key is padded to "DO" plus a blank. An empty key is an unused slot of the fixed-size array and
// matches nothing.
bool matches(const XrayKey& key, std::string_view word) {
  if (key.text.empty()) return false;
  if (key.n == 0) return word == key.text;
  std::string w(word.substr(0, std::min(word.size(), key.n))), k(key.text);
  w.resize(key.n, ' ');
  k.resize(key.n, ' ');
  return w == k;
}

template <std::size_t N>
bool matches_any(const std::array<XrayKey, N>& keys, std::string_view word) {
  return std::any_of(keys.begin(), keys.end(), [&](const XrayKey& k) { return matches(k, word); });
}

// The preparations, the handler and the after-effects of one row or word.
void run(unsigned prep, const XrayHandler& handler) {
  if (prep & XPREP_CLEAR_UNEXP) lxcryst().UNEXPOK = false;
  if (prep & XPREP_MAP) xray_map_prepare();
  if (prep & XPREP_REDUCE) xray_reduce();
  // Comes after the reduction so that the flags are set on the reduced reflections. An unset hook
  // is passed over silently, so a handler that relies on it must name it in its availability test.
  if ((prep & XPREP_SETFLAGS) && xray_hooks().xtselset) xray_hooks().xtselset();
  // Without XPREP_SCRATCH the handler receives an empty span. With it there is one zeroed element
  // per atom, released when run() returns, so a handler must not keep the span.
  HeapArray<std::int64_t> scratch;
  if (prep & XPREP_SCRATCH) {
    scratch = HeapArray<std::int64_t>(mtf().NATOM);
    std::fill(scratch.span().begin(), scratch.span().end(), 0);
  }
  handler(scratch.span());
  // The after-effects follow a normal return of the handler; an exception leaves them undone.
  if (prep & XPOST_TARGSTALE) xtarg().TARGSTALE = true;
  if (prep & XPOST_MAPS) xrmapr(false);
}

// The word after PRINt, READ, WRITe, OPTImize or SEARch: its entry, or false.
bool run_word(XrayWords table, std::string_view word) {
  // True means that the word was recognised, even if its handler is not available, because that
  // case has been reported here and the caller must not add an "unknown" message. The flags of the
  // word come on top of those its keyword row has already applied.
  for (const XrayWord& w : kWords) {
    if (w.table != table || !matches_any(w.match, word)) continue;
    auto it = word_entries().find({static_cast<int>(table), std::string(w.id())});
    if (it == word_entries().end() || !it->second.ready()) xray_not_available(w.keyword, w.block);
    else run(w.prep, it->second.handler);
    return true;
  }
  return false;
}

// An empty routine name suppresses the message about an unknown word; PRINt passes one.
void object_word(XrayWords table, const char* prompt, const char* routine) {
  std::string obj = "    ";
  nexta4(prompt, obj);
  if (!run_word(table, obj) && routine[0] != '\0') dsperr(routine, "unknown object");
}

void qualifier(XrayWords table, const char* prompt, const char* routine) {
  nextwd(prompt);
  if (!run_word(table, word_key(4))) dsperr(routine, "unknown qualifier");
}

// ---- Keywords told with the dispatcher ----

void print_target() {
  XrayHooks& h = xray_hooks();
  XTarg& t = xtarg();
  const bool say = timer().MESSAGE_LEVEL >= 5;
  // The test set (selector -1) comes first because both calls store into XRAYE0: after the
  // statement it holds the working-set value (selector 1), the same one given to TARGET and
  // RESULT. xtargets is called unchecked because the registration of this word requires the hook.
  if (t.HASTESTSET) {
    t.XRAYE0 = h.xtargets(false, true, -1, {}, t.NASSOC, t.XRAYWA);
    if (say) wrout(" TARGET value (test set)=" + ff::F(t.XRAYE0, 15, 5));
    declar_real("TEST_TARGET", t.XRAYE0);
  }
  t.XRAYE0 = h.xtargets(false, true, 1, {}, t.NASSOC, t.XRAYWA);
  if (say) wrout(" TARGET value (working set)=" + ff::F(t.XRAYE0, 15, 5));
  declar_real("TARGET", t.XRAYE0);
  declar_real("RESULT", t.XRAYE0);
}

// The reflection data changed: reduce and set flags again, no expansion to undo.
void reflections_changed() {
  xtarg().TARGSTALE = true;
  lxcryst().REDUCEPEND = true;
  lxcryst().UNEXPOK = false;
}

void reflection() {
  const DataReading reading;  // reflection files come in through it
  Reader& r = rdr();
  XCrystI& x = ixcryst();
  // Set by hand so that the loop reads at least one word.
  r.WORD_USED = true;
  while (r.WORD_USED) {
    nextwd("REFLection>");
    bool used = false;
    miscom("REFLection>", used);
  }
  // The capacity can only grow here: with REFLCAP 1000, NREF=500 changes nothing and NREF=2000
  // enlarges the columns before any reflection is read. Any other word is put back for the
  // reflection reader.
  if (word_key(4) == "NREF") {
    std::int64_t n = x.REFLCAP;
    nexti("NREFlections=", n);
    if (n > x.REFLCAP) {
      if (timer().MESSAGE_LEVEL >= 5)
        wrout(" XRAY: increasing space allocation for up to " + ff::I(n, 7) + " reflections.");
      xraref(n);
    }
  } else {
    savewd();
  }
  xray_reduce();
  xray_hooks().xrrrr();
  reflections_changed();
}

// One resolution limit as 1/d; INFInity is the spacing -1e-10; nothing for
// a word that is no number.
std::optional<double> resolution_limit() {
  nextwd("GENErate-res-limits=");
  if (word_is("=")) nextwd("GENErate-res-limits=");
  // The tiny negative value stands for 1/d = 0 and is chosen to cancel against the margin added in
  // generate().
  if (word_key(4) == "INFI") return -1e-10;
  savewd();
  double v = 0.0;
  if (!nextf("GENErate-res-limits=", v)) return std::nullopt;
  // The clamp also catches zero and negative spacings, so the division below has a divisor of at
  // least 0.01 and a result of at most 100.
  if (v < 0.01) {
    dsperr("XRAY", "resolution limit too small - set to 0.01. ");
    v = 0.01;
  }
  return 1.0 / v;
}

void generate() {
  // Both limits are read; an unreadable one generates nothing.
  const std::optional<double> a = resolution_limit(), b = resolution_limit();
  if (!a || !b) return;
  const double first = *a, second = *b;
  // The limits may come in either order. Spacings 20 and 2 give 0.05 and 0.5, hence low = 0.05 -
  // 1e-10 and high = 0.5 + 1e-10; the margin keeps reflections lying exactly on a limit inside the
  // range.
  const double low = std::min(first, second) - 1e-10;
  double high = std::max(first, second) + 1e-10;
  // The exact comparison holds when both limits were INFInity: the larger is then -1e-10, and
  // adding 1e-10 gives 0.0. The replacement 0.0001 is 1/10000, the spacing named in the message.
  // One finite limit is enough to make high positive.
  if (high == 0.0) {
    dsperr("XRAY", "high resolution limit cant be infinity - set to 10000. ");
    high = 0.0001;
  }
  xray_reduce();
  xray_hooks().xgener(high, low);
  reflections_changed();
}

void delete_reflections() {
  xray_reduce();
  // Counted after the reduction, so that a change made by the reduction itself is not mistaken for
  // a deletion. If nothing was deleted, the target and the reduced state stay valid.
  const std::int64_t before = ixcryst().NREFL;
  xray_hooks().xrefdel();
  if (ixcryst().NREFL != before) reflections_changed();
}

// Runs during static initialisation. The availability tests capture the hook record by reference,
// which is sound because xray_hooks() returns a static object, and they look at the hooks each
// time the keyword is used. OPTImize, SEARch, PRINt, READ and WRITe have no test of their own:
// their second word decides.
const bool registered = [] {
  XrayHooks& h = xray_hooks();
  register_xray_row("REFL", [](std::span<std::int64_t>) { reflection(); }, [&h] { return static_cast<bool>(h.xrrrr); });
  register_xray_row("GENE", [](std::span<std::int64_t>) { generate(); }, [&h] { return static_cast<bool>(h.xgener); });
  register_xray_row("DELE", [](std::span<std::int64_t>) { delete_reflections(); },
                    [&h] { return static_cast<bool>(h.xrefdel); });
  register_xray_row("OPTI", [](std::span<std::int64_t>) {
    qualifier(XrayWords::Optimize, "optimize-qualifier=", "optimize-qualifier");
  });
  register_xray_row("SEAR", [](std::span<std::int64_t>) {
    qualifier(XrayWords::Search, "search-qualifier=", "xray-search");
  });
  register_xray_row("PRIN", [](std::span<std::int64_t>) { object_word(XrayWords::Print, "PRINt-object=", ""); });
  register_xray_row("READ", [](std::span<std::int64_t>) {
    object_word(XrayWords::Read, "read-object=", "read-object");
  });
  register_xray_row("WRIT", [](std::span<std::int64_t>) {
    object_word(XrayWords::Write, "write-object=", "write-object");
  });
  // Both hooks are required because the word's row asks for the flags to be set first, and run()
  // would skip that step without a message if xtselset were missing.
  register_xray_word(XrayWords::Print, "TARG", print_target,
                     [&h] { return static_cast<bool>(h.xtselset) && static_cast<bool>(h.xtargets); });
  return true;
}();

}  // namespace

std::span<const XrayRow> xray_rows() { return kRows; }
std::span<const XrayWord> xray_words() { return kWords; }

// The result points into the constant table and stays valid for the whole run; nullptr means that
// the word is no XRAY keyword.
const XrayRow* xray_row_of(std::string_view word) {
  for (const XrayRow& row : kRows)
    if (matches_any(row.match, word)) return &row;
  return nullptr;
}

// The id must equal the id() of the table row, or the dispatcher will not find the handler.
// Registering the same id again replaces the earlier entry.
void register_xray_row(std::string_view id, XrayHandler handler, std::function<bool()> available) {
  row_entries()[std::string(id)] = Entry{std::move(handler), std::move(available)};
}

XrayRowRegistrar::XrayRowRegistrar(std::string_view id, std::function<void()> handler,
                                   std::function<bool()> available) {
  register_xray_row(id, [h = std::move(handler)](std::span<std::int64_t>) { h(); }, std::move(available));
}
XrayRowRegistrar::XrayRowRegistrar(std::string_view id, XrayHandler handler, std::function<bool()> available) {
  register_xray_row(id, std::move(handler), std::move(available));
}

void register_xray_word(XrayWords table, std::string_view id, std::function<void()> handler,
                        std::function<bool()> available) {
  XrayHandler h;
  // An empty handler is left empty: wrapped in a lambda it would look present, and ready() would
  // report the word as available.
  if (handler) h = [f = std::move(handler)](std::span<std::int64_t>) { f(); };
  word_entries()[{static_cast<int>(table), std::string(id)}] = Entry{std::move(h), std::move(available)};
}
XrayWordRegistrar::XrayWordRegistrar(XrayWords table, std::string_view id, std::function<void()> handler,
                                     std::function<bool()> available) {
  register_xray_word(table, id, std::move(handler), std::move(available));
}

XrayHooks& xray_hooks() {
  static XrayHooks h;
  return h;
}

void xray_reduce() {
  if (xray_hooks().xreduc) xray_hooks().xreduc();
}

void xray_map_prepare() {
  XCrystL& l = lxcryst();
  // Does nothing while the asymmetric unit is up to date, so each map statement can ask for it at
  // little cost.
  if (!l.ASUSTALE || !xray_hooks().xasudef) return;
  // xasudef clears ASUSTALE only when it succeeds, so a failed definition
  // is reported again by the next map operation.
  xray_hooks().xasudef();
}

// False means that the word is not in the table and the caller may try it elsewhere. An
// unavailable keyword returns true, since its text has already been reported and skipped.
bool xray_dispatch() {
  const XrayRow* row = xray_row_of(rdr().CURRENT_WORD);
  if (row == nullptr) return false;
  auto it = row_entries().find(row->id());
  if (it == row_entries().end() || !it->second.ready()) {
    // Unused slots of the nested array are empty and must come last, because the count is used as
    // the length of a leading span: AVERage passes its two names, FFT passes none.
    std::array<std::string_view, 2> nested = row->nested;
    const std::size_t n = static_cast<std::size_t>(std::count_if(nested.begin(), nested.end(),
                                                                 [](std::string_view s) { return !s.empty(); }));
    xray_not_available(row->keyword, row->block, std::span<const std::string_view>(nested.data(), n));
    return true;
  }
  run(row->prep, it->second.handler);
  return true;
}

void xray_not_available(std::string_view keyword, bool block, std::span<const std::string_view> nested) {
  wrndie(-5, "XRAY", std::string(keyword) + " is not available");
  // The run goes on: the words of the sub-statement are not XRAY keywords.
  if (block) skip_to_end(nested);
  else xray_skip_rest();
}

namespace {

// One word to be dropped, $symbols not substituted; false at the end of input.
bool dropped_word() {
  Reader& r = rdr();
  const bool sym = r.SYMBOL_SUBSTITUTION;
  r.SYMBOL_SUBSTITUTION = false;
  nextwd("XRAY>");
  r.SYMBOL_SUBSTITUTION = sym;
  return !r.INPUT_EOF;
}

}  // namespace

// Drops everything up to the END that closes the XRAY loop, including later keywords that could
// have been run. The difficulty is to recognise that END: quoted words, parenthesised groups and
// the word after "=" are dropped untested, and known blocks are skipped together with their own
// END. In "X = END Y END" the first END is a value and the second one stops the loop.
void xray_skip_rest() {
  Reader& r = rdr();
  bool value = false;  // the word after "=" is a value, never a keyword
  while (dropped_word()) {
    if (r.QUOTED) {
      value = false;
      continue;
    }
    const std::string& w = r.CURRENT_WORD;
    if (w == "(") {
      skip_group(true);
      value = false;
      continue;
    }
    if (w == "=") {
      value = true;
      continue;
    }
    if (value) {
      value = false;
      continue;
    }
    if (word_key(4) == "END ") break;
    const XrayRow* row = xray_row_of(w);
    if (row == nullptr) continue;
    // The END of this block has to be consumed here, or it would be taken for the END of the XRAY
    // loop.
    if (row->block) {
      std::array<std::string_view, 2> nested = row->nested;
      const std::size_t n = static_cast<std::size_t>(
          std::count_if(nested.begin(), nested.end(), [](std::string_view t) { return !t.empty(); }));
      skip_to_end(std::span<const std::string_view>(nested.data(), n));
      continue;
    }
    // READ, WRITe, OPTImize, SEARch: a qualifier with an END of its own.
    const auto* q = std::find(std::begin(kQualified), std::end(kQualified), row->id());
    // The position in kQualified is cast to XrayWords, so the two must keep the same order.
    if (q == std::end(kQualified)) continue;
    const auto table = static_cast<XrayWords>(q - std::begin(kQualified));
    // The second word decides whether an END follows. WRITe MAP is a block and is skipped to its
    // END; PRINt TARGet is not, so its second word is put back and examined like any other.
    if (!dropped_word()) break;
    const std::string word = word_key(4);
    if (std::any_of(std::begin(kWords), std::end(kWords),
                    [&](const XrayWord& x) { return x.table == table && x.block && matches_any(x.match, word); }))
      skip_to_end();
    else
      savewd();
  }
  chkend("XRAY>", r.PARSER_DONE);
}

namespace {

// ---- SCATter: the scattering classes ----

// A 4-character name field as the listings write it.
std::string field4(const std::string& s) {
  std::string f = s.substr(0, std::min<std::size_t>(s.size(), 4));
  f.resize(4, ' ');
  return f;
}

bool fdp_word() {
  const std::string w = rdr().CURRENT_WORD;
  return w == "FDP" || w == "SCATTER_FDP" || word_key(4) == "IMAG";
}
bool fp_word() {
  const std::string& w = rdr().CURRENT_WORD;
  return w == "FP" || w == "SCATTER_FP";
}

// SCATter ?: the header on standard output, then per class with atoms the
// statement that makes it again, on the print unit.
void scatter_listing() {
  const XTarg& t = xtarg();
  if (t.NSCATCLASS == 0) return;
  wrout(" Atomic form factors");
  const Mtf& m = mtf();
  const std::int64_t unit = units().PRINT_UNIT;
  const std::span<const std::int64_t> atoms = t.SCATATOMPTR.span(), classes = t.SCATCLASSPTR.span();
  const ScatCoef& sc = t.SCATCOEF;
  auto F = [](double v) { return ff::F(v, 7, 3); };
  // The whole assignment list is scanned again for each class, which keeps the atoms in list
  // order. A class without atoms prints nothing, since no selection could recreate it.
  for (std::int64_t c = 1; c <= t.NSCATCLASS; ++c) {
    std::vector<std::int64_t> members;
    for (std::int64_t e = 0; e < t.NSCATATOM; ++e)
      if (classes[static_cast<std::size_t>(e)] == c) members.push_back(atoms[static_cast<std::size_t>(e)]);
    if (members.empty()) continue;
    const bool single = members.size() == 1;
    // One atom gives a single parenthesised selection. With three atoms the first line opens an
    // extra parenthesis, the next two begin with OR, and the last closes both.
    for (std::size_t k = 0; k < members.size(); ++k) {
      const std::int64_t i = members[k];
      std::string line = k == 0 ? (single ? " SCATter (segid \"" : " SCATter ( (segid \"") : "        OR (segid \"";
      line += field4(m.SEGID(i)) + "\" and resid \"" + field4(m.RESID(i)) + "\" and name \"" + field4(m.NAME(i));
      line += (!single && k + 1 == members.size()) ? "\" ))" : "\" )";
      put_line(unit, line);
    }
    // The nine numbers stand in the order in which xrsctp reads them, so the output can serve as
    // input again, though with three decimals only.
    put_line(unit, " " + F(sc.a[0](c)) + " " + F(sc.b[0](c)) + " " + F(sc.a[1](c)) + " " + F(sc.b[1](c)) + " " +
                     F(sc.a[2](c)) + " " + F(sc.b[2](c)) + " " + F(sc.a[3](c)) + " " + F(sc.b[3](c)) + " " +
                     F(sc.c(c)) + " FP=" + F(sc.fp(c)) + "  FDP=" + F(sc.fdp(c)));
  }
}

// Every atom found in two or more classes, in atom order.
void scatter_overlaps(std::span<std::int64_t> count) {
  const XTarg& t = xtarg();
  const Mtf& m = mtf();
  // The caller's array serves as counters, one per atom, and its former contents are lost. An atom
  // listed under classes 1 and 3 gets the count 2 and is reported. The whole list is counted, so
  // an overlap left by an earlier statement is reported again after each new one.
  std::fill(count.begin(), count.end(), 0);
  const std::span<const std::int64_t> atoms = t.SCATATOMPTR.span();
  for (std::int64_t e = 0; e < t.NSCATATOM; ++e) {
    const std::int64_t i = atoms[static_cast<std::size_t>(e)];
    if (i >= 1 && static_cast<std::size_t>(i) <= count.size()) ++count[static_cast<std::size_t>(i - 1)];
  }
  for (std::size_t k = 0; k < count.size(); ++k) {
    if (count[k] <= 1) continue;
    const auto i = static_cast<std::int64_t>(k + 1);
    wrout(" %XRAY-ERR: SCATter definition overlap for ( " + m.SEGID(i) + " " + m.RESNAME(i) + " " + m.RESID(i) + " " +
          m.NAME(i) + " )");
    wrout(" The SCATter statements select at least one atom to be ");
    wrout(" in two or more classes.  Please check your SCATter ");
    wrout(" selections with respect to overlapping selections.");
    wrndie(-1, "XRAY", "SCATter definition overlap --> change SCATter definition");
  }
}

// Changes of the assignment list, for the atom-to-class index.
std::int64_t& scatter_generation() {
  // Grows with each change and is not set back by RESEt. The number of entries alone would miss a
  // RESEt followed by a new list of the same length.
  static std::int64_t g = 0;
  return g;
}

}  // namespace

// Reads RESEt, a "?" listing, or a new class: an atom selection, nine coefficients, then optional
// FP and FDP values. The scratch array needs one element per atom; it holds the selection flags
// first and the overlap counters at the end.
void xrsctp(std::span<std::int64_t> scratch) {
  XTarg& t = xtarg();
  Reader& r = rdr();
  nextwd("SCATter=");
  if (word_key(4) == "RESE") {
    // Emptying the lists is a matter of the two counts; the arrays keep their old contents, which
    // later statements overwrite.
    t.NSCATCLASS = 0;
    t.NSCATATOM = 0;
    ++scatter_generation();
    return;
  }
  if (!r.CURRENT_WORD.empty() && r.CURRENT_WORD[0] == '?') {
    scatter_listing();
    return;
  }
  savewd();
  const std::int64_t natom = mtf().NATOM;
  const Coord& co = coord();
  std::int64_t selected = 0;
  std::fill(scratch.begin(), scratch.end(), 0);
  if (!selcta(scratch, selected, co.X.span(natom), co.Y.span(natom), co.Z.span(natom), true)) {
    selection_refused("SCATter", "no class defined");
    xray_skip_rest();
    return;
  }
  // Counted again with the same test as the loop that appends, so that the check below matches
  // exactly what will be written. With room for 100 entries, 95 in use and 10 selected, 105
  // exceeds 100 and the statement is refused before anything is stored.
  selected = std::count(scratch.begin(), scratch.end(), 1);
  // The list holds one entry per atom; overlapping statements under
  // ABORT=OFF could pass it.
  if (t.NSCATATOM + selected > std::min<std::int64_t>(t.SCATATOMPTR.size(), t.SCATCLASSPTR.size())) {
    wrndie(-5, "XRSCTP", "SCATter assignment list full --> statement refused");
    xray_skip_rest();
    return;
  }
  // NSCATCLASS must not pass XRSM, the length of the coefficient columns that c indexes below.
  if (t.NSCATCLASS >= XRSM) wrndie(-5, "XRAY", "exceeded XRSM parameter --> recompile program");
  else ++t.NSCATCLASS;
  const std::int64_t c = t.NSCATCLASS;
  std::span<std::int64_t> atoms = t.SCATATOMPTR.span(), classes = t.SCATCLASSPTR.span();
  for (std::size_t k = 0; k < scratch.size(); ++k) {
    if (scratch[k] != 1) continue;
    // NSCATATOM is both the count and the next free zero-based position, while atom numbers start
    // at 1: a flag at k = 4 is stored as atom 5. The atom and its class must go to the same
    // position in the two lists.
    atoms[static_cast<std::size_t>(t.NSCATATOM)] = static_cast<std::int64_t>(k + 1);
    classes[static_cast<std::size_t>(t.NSCATATOM)] = c;
    ++t.NSCATATOM;
  }
  ++scatter_generation();
  ScatCoef& sc = t.SCATCOEF;
  static const char* const kNames[4][2] = {{"SCATTER_A1=", "SCATTER_B1="},
                                           {"SCATTER_A2=", "SCATTER_B2="},
                                           {"SCATTER_A3=", "SCATTER_B3="},
                                           {"SCATTER_A4=", "SCATTER_B4="}};
  for (std::size_t j = 0; j < 4; ++j) {
    nextf(kNames[j][0], sc.a[j](c));
    nextf(kNames[j][1], sc.b[j](c));
  }
  nextf("SCATTER_C=", sc.c(c));
  // FP and FDP are optional, and after RESEt a class number is used again, so values from an
  // earlier definition have to be cleared here.
  sc.fp(c) = 0.0;
  sc.fdp(c) = 0.0;
  nextwd("XRAY>");
  // The two words may come in either order, and each may be missing. The first word that is
  // neither is put back, because it already belongs to the next XRAY statement.
  if (fdp_word()) {
    nextf("FDP=", sc.fdp(c));
    nextwd("XRAY>");
    if (fp_word()) nextf("FP=", sc.fp(c));
    else savewd();
  } else if (fp_word()) {
    nextf("FP=", sc.fp(c));
    nextwd("XRAY>");
    if (fdp_word()) nextf("FDP=", sc.fdp(c));
    else savewd();
  } else {
    savewd();
  }
  scatter_overlaps(scratch);
}

namespace {

struct ClassIndex {
  HeapArray<std::int64_t> index;
  // The generation starts at 0, so -1 matches no real state and forces a build at the first use.
  std::int64_t built_for = -1, built_entries = -1;
};
ClassIndex& class_index() {
  static ClassIndex c;
  return c;
}

}  // namespace

void scatter_class_of_release() {
  ClassIndex& c = class_index();
  // Spans handed out earlier by scatter_class_of() are invalid after this. Setting both marks to
  // -1 makes the next call rebuild the index.
  c.index.reset();
  c.built_for = c.built_entries = -1;
}

std::span<const std::int64_t> scatter_class_of() {
  ClassIndex& c = class_index();
  HeapArray<std::int64_t>& index = c.index;
  std::int64_t &built_for = c.built_for, &built_entries = c.built_entries;
  const XTarg& t = xtarg();
  // Rebuilt when the list has changed, or when XRAYNATOM has changed and the old block has the
  // wrong length. A rebuild replaces the block, so callers should fetch the span again rather than
  // keep it.
  if (built_for != scatter_generation() || built_entries != t.NSCATATOM || index.size() != t.XRAYNATOM) {
    allocate_cleared(index, t.XRAYNATOM);
    const std::span<const std::int64_t> atoms = t.SCATATOMPTR.span(), classes = t.SCATCLASSPTR.span();
    for (std::int64_t e = 0; e < t.NSCATATOM; ++e) {
      const std::int64_t i = atoms[static_cast<std::size_t>(e)];
      // Element i - 1 holds the class of atom i, and 0 means no class. If an atom has several
      // entries the last one wins: (3, class 1) followed by (3, class 2) leaves 2 in element 2.
      // Atoms beyond XRAYNATOM are left out.
      if (i >= 1 && i <= index.size()) index[i - 1] = classes[static_cast<std::size_t>(e)];
    }
    built_for = scatter_generation();
    built_entries = t.NSCATATOM;
  }
  return std::as_const(index).span();
}

namespace {

// The scattering definitions as DO, SHOW and the selections read them.
const bool scatter_seams = [] {
  scatter_provider() = [] {
    XTarg& t = xtarg();
    ScatterView v;
    // With no assignments the view stays empty and the class index is not built.
    if (t.NSCATATOM == 0) return v;
    const auto n = static_cast<std::size_t>(t.NSCATATOM);
    v.atoms = std::as_const(t.SCATATOMPTR).span().first(n);
    v.classes = std::as_const(t.SCATCLASSPTR).span().first(n);
    v.class_of = scatter_class_of();
    ScatCoef& sc = t.SCATCOEF;
    // Columns 0 to 3 are a, 4 to 7 are b, then c, fp and fdp at 8, 9 and 10. scatter_table below
    // uses the same numbering, so the two must change together. The spans refer to the live
    // tables, not to copies.
    for (std::size_t j = 0; j < 4; ++j) {
      v.columns[j] = sc.a[j].span(XRSM);
      v.columns[4 + j] = sc.b[j].span(XRSM);
    }
    v.columns[8] = sc.c.span(XRSM);
    v.columns[9] = sc.fp.span(XRSM);
    v.columns[10] = sc.fdp.span(XRSM);
    return v;
  };
  SelectionCrystal& s = selection_crystal();
  s.scatter_atoms = [](std::span<const std::int64_t>& atoms, std::span<const std::int64_t>& classes) {
    const XTarg& t = xtarg();
    const auto n = static_cast<std::size_t>(t.NSCATATOM);
    atoms = n == 0 ? std::span<const std::int64_t>{} : t.SCATATOMPTR.span().first(n);
    classes = n == 0 ? std::span<const std::int64_t>{} : t.SCATCLASSPTR.span().first(n);
  };
  s.scatter_table = [](std::int64_t cls, int column) -> double {
    const ScatCoef& sc = xtarg().SCATCOEF;
    // An atom without a class has class 0 and reads 0.0 in every column, as does a column outside
    // 0 to 10. Column 6, for example, is b[2], the third b coefficient.
    if (cls < 1 || cls > XRSM) return 0.0;
    if (column >= 0 && column < 4) return sc.a[static_cast<std::size_t>(column)](cls);
    if (column >= 4 && column < 8) return sc.b[static_cast<std::size_t>(column - 4)](cls);
    if (column == 8) return sc.c(cls);
    if (column == 9) return sc.fp(cls);
    if (column == 10) return sc.fdp(cls);
    return 0.0;
  };
  // No availability test is given, so the keyword is always ready. The scratch array comes from
  // the XPREP_SCRATCH flag in its table row, without which xrsctp would receive an empty span.
  register_xray_row("SCAT", [](std::span<std::int64_t> scratch) { xrsctp(scratch); });
  return true;
}();

}  // namespace

}  // namespace zeb
