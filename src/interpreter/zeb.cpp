// The main routine: start-up of every module, the top-level statement loop and the teardown.
#include "interpreter/zeb.hpp"

#include <xmmintrin.h>

#include <exception>
#include <map>
#include <string>
#include <utility>

#include "interpreter/parser.hpp"
#include "interpreter/print.hpp"
#include "interpreter/util.hpp"
#include "interpreter/define.hpp"
#include "services/cstack.hpp"
#include "services/heap.hpp"
#include "services/heapvfy.hpp"
#include "services/machine_c.hpp"
#include "services/machine_f.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "services/vfynum.hpp"
#include "store/stores.hpp"

namespace zeb {
namespace {

std::map<std::string, std::function<void()>, std::less<>>& statements() {
  static std::map<std::string, std::function<void()>, std::less<>> m;
  return m;
}
std::map<std::string, std::function<void()>, std::less<>>& routines() {
  static std::map<std::string, std::function<void()>, std::less<>> m;
  return m;
}

// The top-level keywords in the order they are tested; n is the number of
// leading characters compared (the key blank-padded to n).
struct TopKey {
  const char* key;
  std::size_t n;
};
constexpr TopKey kTopLevel[] = {
    {"HELP", 4}, {"ANGL", 4}, {"CARB", 4}, {"CONF", 4}, {"RAMA", 4}, {"COUP", 4}, {"DANI", 4}, {"ONEB", 4},
    {"SANI", 4}, {"VEAN", 4}, {"PROT", 4}, {"MIND", 4}, {"KALO", 4}, {"XPCS", 4}, {"XRDC", 4}, {"XCCR", 4},
    {"XANG", 4}, {"XT1D", 4}, {"COLL", 4}, {"CONN", 4}, {"COOR", 4}, {"DELE", 4}, {"DIST", 4}, {"DO", 4},
    {"DUPL", 4}, {"DYNA", 4}, {"ENER", 4}, {"FAST", 4}, {"FIX", 3},  {"FLAG", 4}, {"IDEN", 4}, {"IGRO", 4},
    {"MINI", 4}, {"MMDG", 4}, {"MODE", 4}, {"NCS", 3},  {"NOE", 4},  {"PARA", 4}, {"PATC", 4}, {"PICK", 4},
    {"PRIN", 4}, {"READ", 4}, {"REST", 4}, {"ROTM", 4}, {"SEGM", 4}, {"SHOW", 4}, {"STRU", 4}, {"SURF", 4},
    {"TEST", 4}, {"TOPO", 4}, {"WRIT", 4}, {"XRAY", 4}, {"?", 4},
};

constexpr const char* kStartup1[] = {"pigrset_init", "nbdset_init", "fnbset_init", "trtini", "prtini", "torini",
                                     "dginit", "coupinit", "cshiftinit", "hshiftinit", "oneinit", "ramainit",
                                     "angledbinit", "veaninit", "saniinit", "daniinit", "xpcsinit", "xrdcinit",
                                     "xccrinit", "xanglesinit", "clusini", "inimycommon", "inipstcommon",
                                     "collapseinit"};
constexpr const char* kStartup2[] = {"cstres", "cdiini", "noeini", "xreres", "eneini", "ncsinr", "ncsins", "plninr"};
constexpr const char* kStartup3[] = {"rtfini", "mtfres", "parini", "cheini"};
constexpr const char* kTeardown1[] = {"hshiftshp", "couphp", "carbhp", "onehp", "ramahp", "danihp", "sanihp",
                                      "veanhp", "angledbfree", "clusfre", "cdihp", "noehp", "xrafre", "xraatm",
                                      "xrmapr", "ncsfin", "plnfin"};
constexpr const char* kTeardown2[] = {"renbnd_all", "pigrset_free", "trtfre", "prtfre", "torhp", "dgresz"};

std::string pad(std::string s, std::size_t n) {
  s.resize(n, ' ');
  return s;
}

void banner() {
  const std::string ind(10, ' ');
  const std::string rule(60, '=');
  auto framed = [&](const std::string& text) {
    std::size_t inner = 58;
    std::size_t left = (inner - text.size()) / 2;
    std::string mid = std::string(left, ' ') + text;
    mid.resize(inner, ' ');
    wrout(ind + "|" + mid + "|");
  };
  wrout(ind + rule);
  framed("");
  framed("Macromolecular structure from diffraction and NMR data");
  framed("Zebworks");
  framed("");
  wrout(ind + rule);
  wrout(ind + " Version: 1.3 at patch level U");
  wrout(ind + " Script-driven modelling, refinement and analysis of");
  wrout(ind + " macromolecular structures.");
  wrout(ind + rule);
  wrout(ind + " Written by the Zebworks developers.");
  wrout(ind + " Residue topologies and parameters come with the program;");
  wrout(ind + " protein force field converted from distributed data.");
  wrout(ind + " Reports and contributions are welcome.");
  wrout(ind + " This program comes with no warranty.");
  wrout(ind + rule);
  std::string bits = std::to_string(8 * zebqptrsz());
  wrout(ind + " Running on machine: " + vhostname() + " (" + getsys() + "," + bits + "-bit)");
  wrout(ind + " Program started by: " + getnam(12));  // the banner's field holds 12
  wrout(ind + " Program started at: " + start_time() + " on " + start_date());
  wrout(ind + rule);
  wrout(" ");
}

// Steps 1 to 14 of the start-up: services, reader and every module's initial state.
void start_services_and_modules(bool heap_self_test = true) {
  _mm_setcsr(_mm_getcsr() | 0x8040);  // flush denormal results, treat denormal inputs as zero
  bool err = false;
  vopen(0, "$$INITIAL$$", "", "", err);
  install_reporters();
  cinist(false);
  inithp();
  Reader& r = rdr();
  r.ERROR_FLAG = false;
  if (heap_self_test) {
    bool herr = false;
    heapvfy(herr);
    if (herr) {
      wrndie(-5, "HEAPVFY", "FATAL INTERNAL ERROR.");
      die();
    }
    inithp();
  }
  iniprs();
  declar_string("ZEB_VERSION", "1.3");
  declar_string("ZEB_PATCH", "U");
  setfpeps();
  declar_real("FP_EPSILON", machdp().epsilon);
  for (const char* n : kStartup1) call_routine(n);
  upcod() = LookupFlags{};
  STORE_ARRAYS() = StoreArrays{};
  for (const char* n : kStartup2) call_routine(n);
  energy_cycle() = 0;
  for (const char* n : kStartup3) call_routine(n);
  seed().RANDOM_SEED = 314159.0;
  timer().MESSAGE_LEVEL = 5;
  timer().ABORT_LEVEL = 0;
  units().DISPLAY_UNIT = 6;
  units().PRINT_UNIT = 6;
  units().JOURNAL_UNIT = -1;
  timer().TIMING_LEVEL = 0;
}

void startup() {
  start_services_and_modules();
  vintim();
  banner();
  call_routine("vfyfft");
  vfynum();
  wrout(" ");
}

// The releases of the teardown: every module store goes back to the heap.
void release_modules() {
  release_loop_lists();
  for (const char* n : kTeardown1) call_routine(n);
  StoreArrays& st = STORE_ARRAYS();
  for (std::size_t k = 0; k < 9; ++k) {
    if (st.index[k] != 0) {
      frehp(st.index[k], ireal8(st.length[k]));
      st.index[k] = 0;
      st.length[k] = 0;
    }
  }
  for (const char* n : kTeardown2) call_routine(n);
}

// False when the run ended with levels not terminated.
bool teardown() {
  release_modules();
  pristk();
  prinhp();
  const bool ended = priend();
  for (std::int64_t u = 1; u <= MAXUNIT; ++u) {
    if (u == 5 || u == 6) continue;
    if (unit_is_open(u)) {
      bool err = false;
      vclose(u, "KEEP", err);
    }
  }
  prfinal();
  return ended;
}

// The LOOP or IF after a refused END belongs to it: read as a statement, a
// stray END LOOP would open a loop that its next copy restarts for ever.
void refused_end_qualifier(const std::string& prompt) {
  Reader& r = rdr();
  r.NEW_LINE_READ = false;
  nextwd(prompt);
  if (r.NEW_LINE_READ || r.INPUT_EOF || (word_key(4) != "LOOP" && word_key(4) != "IF  ")) return savewd();
  if (word_key(4) == "LOOP") nextwd("LOOP-label=");
}

void top_level_loop() {
  Reader& r = rdr();
  // The prompt field holds 20 characters; every routine is given its used length.
  const std::string prompt = "Zebworks>";
  pusend(prompt);
  r.PARSER_DONE = false;
  while (!r.PARSER_DONE) {
    nextwd(prompt);
    const bool after_help = std::exchange(r.HELP_LAST, false);
    ++r.STATEMENTS_READ;
    bool used = false;
    miscom(prompt, used);
    if (!used) {
      bool matched = false;
      for (const TopKey& k : kTopLevel) {
        if (word_key(k.n) != pad(k.key, k.n)) continue;
        auto it = statements().find(k.key);
        if (it == statements().end()) break;  // not built: falls to chkend
        it->second();
        matched = true;
        break;
      }
      if (!matched) {
        if (word_key(4) == "STOP" || r.INPUT_EOF) {
          r.PARSER_DONE = true;
          --r.END_LEVEL;
          break;
        }
        const std::string word = after_help ? r.CURRENT_WORD : std::string();
        chkend(prompt, r.PARSER_DONE);
        if (r.PARSER_DONE) {
          wrout(" %ZEB-ERR: \"END\" not allowed. \"STOP\" terminates program");
          r.PARSER_DONE = false;
          ++r.END_LEVEL;
          refused_end_qualifier(prompt);
        } else if (after_help) {
          help_where(word);  // HELP REFLection: where that statement is read
        }
      }
    }
    for (const std::string& f : flush_units()) wrndie(-1, "FLUSH", "error writing on file " + f);
  }
}

StatementRegistrar help_stmt("HELP", [] {
  zebhelp("zeb");
  rdr().HELP_LAST = true;
});
StatementRegistrar status_stmt("?", [] { showal(); });

}  // namespace

void register_statement(std::string_view key, std::function<void()> routine) {
  statements()[std::string(key)] = std::move(routine);
}

void register_routine(std::string_view name, std::function<void()> routine) {
  routines()[std::string(name)] = std::move(routine);
}

bool call_routine(std::string_view name) {
  auto it = routines().find(name);
  if (it == routines().end()) return false;
  it->second();
  return true;
}

std::int64_t& energy_cycle() {
  static std::int64_t c = 0;
  return c;
}

void show_structure_status() { call_routine("show"); }

void zeb_start_for_tests(bool heap_self_test) { start_services_and_modules(heap_self_test); }
void zeb_top_level() { top_level_loop(); }

namespace {
// The run as main sees it: the status, and every failure reported.
template <class F>
int guarded_run(F&& run) {
  int status = 0;
  try {
    run();
  } catch (const RunAborted& a) {
    status = a.status;
  } catch (const std::exception& e) {
    wrout(std::string(" %ZEB-ERR: internal error: ") + e.what());
    wrout(" Program will stop immediately.");
    status = 2;
  }
  // Whatever ended the run, no file stays under its temporary name.
  close_units_at_stop();
  flush_units();
  flush_stdout();
  return status;
}
}  // namespace

int zeb_main() {
  install_stop_signals();
  bool ended = true;
  const int status = guarded_run([&ended] {
    startup();
    top_level_loop();
    ended = teardown();
  });
  // Levels left open skipped or cut short what the script wrote after them.
  return status == 0 && !ended ? 1 : status;
}

int zeb_run_for_tests() {
  return guarded_run([] {
    top_level_loop();
    (void)teardown();  // the status says whether the run was stopped (its stores then still held)
  });
}

void zeb_release_for_tests() { release_modules(); }

}  // namespace zeb
