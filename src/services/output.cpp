// One output path for every message: records on standard output or on a numbered unit.
#include "services/output.hpp"

#include <cstdio>

#include "services/machine_f.hpp"
#include "services/run_limits.hpp"

namespace zeb {

void wrout(std::string_view line) {
  count_output(line.size() + 1);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

void wrpart(std::string_view text) {
  count_output(text.size());
  std::fwrite(text.data(), 1, text.size(), stdout);
}

bool wrline(std::int64_t unit, std::string_view line) {
  if (unit == 6) {
    wrout(line);
    return !std::ferror(stdout);
  }
  return unit_write_line(unit, line);
}

void put_line(std::int64_t unit, std::string_view line) {
  (void)wrline(unit, line);  // a lost record is reported when the unit closes
}

void flush_stdout() { std::fflush(stdout); }

}  // namespace zeb
