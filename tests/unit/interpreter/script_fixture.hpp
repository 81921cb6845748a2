// Runs a script text through the reader in-process, as the top-level loop does.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/print.hpp"
#include "services/heap.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/temp_name.hpp"

namespace zeb::test {

// A fresh file name in the private temporary folder (removed at exit).
inline std::string temp_name(const char* ext) { return fixture_temp_name(ext); }

// Starts the reader afresh, reads `text` as standard input would be read and
// offers every word to the common statements, then to `own` (true when it
// took the word).  Returns standard output; a run the abort rules stopped
// ends with the die report (" Program will stop immediately." and the final
// report).
template <class F>
inline std::string run_script_text(const std::string& text, F&& own) {
  bool err = false;
  vopen(0, "$$INITIAL$$", "", "", err);
  install_reporters();
  inithp();
  iniprs();
  timer() = Timer{};
  std::string path = temp_name(".inp");
  { std::ofstream(path) << text; }
  vopen(90, path, "FORMATTED", "READ", err);
  Reader& r = rdr();
  r.STREAM_UNIT[1] = 90;
  r.INTERACTIVE = false;
  // Capture standard output in a file for the duration of the run.
  std::string out_path = path + ".log";
  {
    const StdoutRedirect to_file(out_path);
    pusend("TEST>");
    try {
      while (!r.INPUT_EOF) {
        nextwd("TEST>");
        bool used = false;
        miscom("TEST>", used);
        if (!used && !r.INPUT_EOF && !own()) {
          bool done = false;
          chkend("TEST>", done);
        }
      }
    } catch (const RunAborted&) {
    }
  }
  bool e2 = false;
  vclose(90, "KEEP", e2);
  std::ifstream in(out_path);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  std::remove(out_path.c_str());
  return out;
}

inline std::string run_script_text(const std::string& text) {
  return run_script_text(text, [] { return false; });
}

}  // namespace zeb::test

namespace zeb::test {

// The words the lexer makes of `text` (quoted flag beside each), in normal
// or operator mode, without offering them to any statement.
inline std::vector<std::pair<std::string, bool>> lex_words(const std::string& text, bool operator_mode = false) {
  run_script_text("");
  bool err = false;
  std::string path = temp_name(".inp");
  { std::ofstream(path) << text; }
  vopen(91, path, "FORMATTED", "READ", err);
  Reader& r = rdr();
  r.STREAM_LEVEL = 1;
  r.STREAM_UNIT[1] = 91;
  r.INPUT_EOF = false;
  r.COMLYN.clear();
  r.LINE_POSITION = 0;
  r.ECHO_FLAG = false;
  std::vector<std::pair<std::string, bool>> words;
  for (;;) {
    r.OPERATOR_MODE = operator_mode;
    nextwd("LEX>");
    r.OPERATOR_MODE = false;
    if (r.INPUT_EOF) break;
    words.emplace_back(r.CURRENT_WORD, r.QUOTED);
  }
  bool e2 = false;
  vclose(91, "KEEP", e2);
  std::remove(path.c_str());
  r.ECHO_FLAG = true;
  return words;
}

}  // namespace zeb::test
