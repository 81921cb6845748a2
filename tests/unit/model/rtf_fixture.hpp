// Runs a script with the topology-building statements in-process (TOPOlogy, SEGMent, PATCh).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "../interpreter/script_fixture.hpp"
#include "model/genic.hpp"
#include "model/mtfio.hpp"
#include "model/rtfio.hpp"
#include "model/segmnt.hpp"
#include "services/initia.hpp"
#include "services/report.hpp"
#include "store/mtf.hpp"

namespace zeb::test {

// wrndie calls of a run, as "ROUTINE: message"; the run always goes on.
inline std::vector<std::string>& recorded_errors() {
  static std::vector<std::string> v;
  return v;
}

// Empty topology store and structure; errors are recorded instead of stopping.
inline void fresh_model() {
  rtfini();
  mtfres();
  recorded_errors().clear();
  ReportHandlers h;
  h.wrndie = [](std::int64_t, std::string_view routine, std::string_view message) {
    recorded_errors().push_back(std::string(routine) + ": " + std::string(message));
  };
  h.dsperr = [](std::string_view routine, std::string_view message) {
    recorded_errors().push_back("parse " + std::string(routine) + ": " + std::string(message));
  };
  h.die = [] { throw RunAborted{}; };
  set_report_handlers(h);
}

// The script's statements: TOPO, SEGM and PATC go to their routines, the
// rest to the common statements.  Returns standard output.
inline std::string run_model(const std::string& text) {
  // The set-up of run_script_text, with a top-level loop of our own.
  bool err = false;
  vopen(0, "$$INITIAL$$", "", "", err);
  inithp();
  iniprs();
  timer() = Timer{};
  std::string path = temp_name(".inp");
  { std::ofstream(path) << text; }
  vopen(90, path, "FORMATTED", "READ", err);
  Reader& r = rdr();
  r.STREAM_UNIT[1] = 90;
  r.INTERACTIVE = false;
  r.ECHO_FLAG = false;
  flush_stdout();
  std::string out_path = path + ".log";
  int fd = dup(fileno(stdout));
  std::FILE* cap = std::freopen(out_path.c_str(), "w", stdout);
  (void)cap;
  pusend("TEST>");
  while (!r.INPUT_EOF) {
    nextwd("TEST>");
    if (r.INPUT_EOF) break;
    bool used = false;
    miscom("TEST>", used);
    if (used) continue;
    const std::string k = word_key(4);
    if (k == "TOPO") rtfrdr();
    else if (k == "SEGM") segmnt();
    else if (k == "PATC") patset();
    else if (k == "STOP") break;
    else {
      bool done = false;
      chkend("TEST>", done);
    }
  }
  flush_stdout();
  dup2(fd, fileno(stdout));
  ::close(fd);
  std::clearerr(stdout);
  bool e2 = false;
  vclose(90, "KEEP", e2);
  std::ifstream in(out_path);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  std::remove(out_path.c_str());
  return out;
}

// The shared test topology, as TOPOlogy text.
inline std::string test_topology() {
  std::string here = __FILE__;  // tests/unit/model/rtf_fixture.hpp
  here = here.substr(0, here.rfind("/unit/"));
  std::ifstream in(here + "/data/topology/ala_gly_cys.top");
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return "topology\n" + body + "\nend\n";
}

}  // namespace zeb::test
