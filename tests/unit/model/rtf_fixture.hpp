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
#include "services/report.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

#include "unit/common/shared_state.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace zeb::test {

// wrndie calls of a run, as "ROUTINE: message"; the run always goes on.
inline std::vector<std::string>& recorded_errors() {
  static std::vector<std::string> v;
  return v;
}

// Empty topology store and structure; errors are recorded instead of stopping
// (the test's fixture, a SettingsTest, puts the reporters back).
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

// Reads `text` through the top-level loop with a fresh reader, echo off.
// Returns standard output.
inline std::string run_model(const std::string& text) {
  bool err = false;
  vopen(0, "$$INITIAL$$", "", "", err);
  inithp();
  iniprs();
  timer() = Timer{};
  return zeb_run("set echo=off end\n" + text).out;
}

// The shared test topology, as TOPOlogy text.
inline std::string test_topology() {
  std::ifstream in(std::string(ZEB_SOURCE_DIR) + "/tests/data/topology/ala_gly_cys.top");
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return "topology\n" + body + "\nend\n";
}

}  // namespace zeb::test
