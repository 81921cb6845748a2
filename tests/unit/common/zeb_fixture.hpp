// In-process runs of scripts through the real top-level loop, with standard output captured.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "interpreter/parser.hpp"
#include "interpreter/zeb.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/temp_name.hpp"

namespace zeb::test {

struct ZebRun {
  std::string out;       // standard output of the run
  bool aborted = false;  // the run was stopped by an error
};

// Every module back in its start-up state (as the program starts, without banner).
inline void zeb_fresh_start() { zeb_start_for_tests(); }

// Reads `text` as standard input, through the top-level loop.  The state the
// statements leave (structure, coordinates, parameters) stays for the next run.
inline ZebRun zeb_run(const std::string& text) {
  const std::string path = fixture_temp_name(".inp");
  { std::ofstream(path) << text << "\nstop\n"; }
  bool err = false;
  Reader& r = rdr();
  r.END_LEVEL = 0;
  r.INPUT_EOF = false;
  r.PARSER_DONE = false;
  r.WORD_SAVED = false;
  r.STREAM_LEVEL = 1;
  r.COMLYN.clear();
  r.LINE_POSITION = 0;
  vopen(90, path, "FORMATTED", "READ", err);
  r.STREAM_UNIT[1] = 90;
  r.INTERACTIVE = false;
  const std::string out_path = path + ".log";
  ZebRun res;
  {
    const StdoutRedirect to_file(out_path);
    try {
      zeb_top_level();
    } catch (const RunAborted&) {
      res.aborted = true;
    }
    flush_units();
  }
  bool e2 = false;
  vclose(90, "KEEP", e2);
  std::ifstream in(out_path);
  res.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  std::remove(out_path.c_str());
  return res;
}

}  // namespace zeb::test
