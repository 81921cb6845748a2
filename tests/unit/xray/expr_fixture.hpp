// Expressions compiled in-process from a text read by the real command reader, with standard output captured.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include "interpreter/parser.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "unit/common/temp_name.hpp"
#include "unit/common/zeb_fixture.hpp"
#include "xray/database/expression.hpp"
#include "xray/database/xfunct.hpp"

namespace zeb::test {

// A fresh program under SET ABORT=OFF, with the objects of `declare`
// (DECLare statements, each read on a line of its own inside XRAY ... END).
inline void expression_session(const std::string& declare = "") {
  zeb_fresh_start();
  std::string lines = "xray reset\n" + declare + "\nend";
  for (std::size_t at = lines.find(" declare "); at != std::string::npos; at = lines.find(" declare ", at))
    lines[at] = '\n';
  const ZebRun run = zeb_run(lines);
  if (run.out.find("error") != std::string::npos || run.out.find("-WRN") != std::string::npos)
    throw std::runtime_error("the objects were not declared:\n" + run.out);
  timer().ABORT_LEVEL = -6;
}

// `body` runs with `text` (and an END behind it) as the input of the
// reader; returns what it wrote on standard output.
template <class F>
std::string with_input(const std::string& text, F&& body) {
  const std::string path = fixture_temp_name(".inp");
  { std::ofstream(path) << text << "\nend\n"; }
  bool err = false;
  Reader& r = rdr();
  r.WORD_SAVED = false;
  r.INPUT_EOF = false;
  r.STREAM_LEVEL = 1;
  r.COMLYN.clear();
  r.LINE_POSITION = 0;
  r.ECHO_FLAG = false;
  vopen(90, path, "FORMATTED", "READ", err);
  r.STREAM_UNIT[1] = 90;
  flush_stdout();
  const std::string out_path = path + ".log";
  const int fd = dup(fileno(stdout));
  std::FILE* cap = std::freopen(out_path.c_str(), "w", stdout);
  (void)cap;
  try {
    body();
  } catch (const RunAborted&) {
  }
  flush_stdout();
  dup2(fd, fileno(stdout));
  ::close(fd);
  std::clearerr(stdout);
  vclose(90, "KEEP", err);
  r.ECHO_FLAG = true;
  std::ifstream in(out_path);
  std::string out{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::remove(path.c_str());
  std::remove(out_path.c_str());
  return out;
}

// One compilation of `text` with the given call-backs.
struct Compiled {
  RpnBuffer rpn = RpnBuffer(RPNMX);
  ExprResult res;
  bool error = false;
  std::string next;  // the word the compiler left unread
  std::string out;   // its reports

  // Command words 1 of the commands in use, separated by blanks.
  std::string postfix() const {
    std::string s;
    for (std::int64_t c = 1; c <= res.count; ++c) s += (c > 1 ? " " : "") + rpn(c).RPNWORD[0];
    return s;
  }
};

inline Compiled compile(const std::string& text, const ExprCallbacks& cb, std::int64_t capacity = RPNMX,
                        bool flag = true, std::int64_t rpnx = RPNX) {
  Compiled c;
  c.rpn = RpnBuffer(capacity);
  c.out = with_input(text, [&] {
    exrpn("TEST>", c.rpn, rpnx, c.res, cb, flag, c.error);
    nextdo("TEST>");
    c.next = rdr().CURRENT_WORD;
  });
  return c;
}

inline bool has(const std::string& out, std::string_view text) { return out.find(text) != std::string::npos; }

}  // namespace zeb::test
