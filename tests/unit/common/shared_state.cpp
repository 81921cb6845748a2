// Snapshots of the process-wide settings, their differences, and putting them back.
#include "unit/common/shared_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "services/machine_f.hpp"

namespace zeb::test {
namespace {

// Captures the settings, open units, stream targets and working directory in a SharedState, words
// the differences between two such snapshots, and puts one back. The comparison only reads its
// arguments, so a caller takes one snapshot before the work and one after it. Restoring assigns
// the settings through their accessors, then closes units and removes files that the snapshot does
// not list. It leaves the standard streams as they are.
StreamId stream_id(int fd) {
  struct stat st {};
  // A descriptor that fstat cannot read, such as a closed one, gives device 0 and inode 0, so
  // closing a stream between two snapshots also shows as a change.
  if (::fstat(fd, &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> v;
  std::error_code ec;
  // With `ec`, a directory that cannot be opened gives the end iterator, hence an empty list and
  // no exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) v.push_back(e.path().filename().string());
  // Directory order is unspecified. Sorting makes two listings comparable with != and meets the
  // precondition of set_difference and binary_search below.
  std::sort(v.begin(), v.end());
  return v;
}

template <class T>
void compare(std::vector<std::string>& out, const char* name, const T& before, const T& after) {
  if (before != after) out.push_back(std::string(name) + " was " + std::to_string(before) + ", is " + std::to_string(after));
}

// Names in `a` that are not in `b` (both sorted), comma-separated.
std::string missing_from(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> d;
  // With a = {"f1", "f2", "f3"} and b = {"f2"} the result is "f1, f3"; swapping the arguments
  // turns "added" into "removed".
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(d));
  std::string s;
  for (const std::string& n : d) s += (s.empty() ? "" : ", ") + n;
  return s;
}

std::string unit_list(const std::vector<std::int64_t>& units) {
  std::string s;
  for (std::int64_t u : units) s += (s.empty() ? "" : " ") + std::to_string(u);
  return s.empty() ? "none" : s;
}

}  // namespace

SharedState shared_state_now() {
  SharedState s;
  s.timer = timer();
  s.units = units();
  s.numfmt = numfmt();
  s.handlers = report_handlers();
  s.cpu_limit = cpu_unit_limit();
  // Counting upwards keeps the list in ascending order, so equal sets of open units compare equal
  // whatever order they were opened in.
  for (std::int64_t u = 1; u <= MAXUNIT; ++u)
    if (u != 5 && u != 6 && unit_is_open(u)) s.open_units.push_back(u);
  s.streams = {stream_id(1), stream_id(2)};
  std::error_code ec;
  s.cwd = std::filesystem::current_path(ec).string();
  s.cwd_entries = entries_of(s.cwd);
  return s;
}

std::vector<std::string> shared_state_changes(const SharedState& before, const SharedState& after) {
  std::vector<std::string> out;
  compare(out, "TIMING_LEVEL", before.timer.TIMING_LEVEL, after.timer.TIMING_LEVEL);
  compare(out, "MESSAGE_LEVEL", before.timer.MESSAGE_LEVEL, after.timer.MESSAGE_LEVEL);
  compare(out, "ABORT_LEVEL", before.timer.ABORT_LEVEL, after.timer.ABORT_LEVEL);
  compare(out, "DISPLAY_UNIT", before.units.DISPLAY_UNIT, after.units.DISPLAY_UNIT);
  compare(out, "PRINT_UNIT", before.units.PRINT_UNIT, after.units.PRINT_UNIT);
  compare(out, "JOURNAL_UNIT", before.units.JOURNAL_UNIT, after.units.JOURNAL_UNIT);
  if (before.numfmt.NUMBER_FORMAT != after.numfmt.NUMBER_FORMAT || before.numfmt.NUMBER_WIDTH != after.numfmt.NUMBER_WIDTH)
    out.push_back("NUMBER_FORMAT was \"" + before.numfmt.NUMBER_FORMAT + "\", is \"" + after.numfmt.NUMBER_FORMAT + "\"");
  if (before.handlers.wrndie != after.handlers.wrndie || before.handlers.dsperr != after.handlers.dsperr ||
      before.handlers.die != after.handlers.die)
    out.push_back("the error reporters (wrndie, dsperr, die) were replaced");
  if (before.cpu_limit != after.cpu_limit)
    out.push_back("the kernels' vector unit limit was " + std::string(cpu_unit_name(before.cpu_limit)) + ", is " +
                  std::string(cpu_unit_name(after.cpu_limit)));
  if (before.open_units != after.open_units)
    out.push_back("open units were " + unit_list(before.open_units) + ", are " + unit_list(after.open_units));
  if (!(before.streams[0] == after.streams[0])) out.push_back("standard output is redirected");
  if (!(before.streams[1] == after.streams[1])) out.push_back("standard error is redirected");
  // The listings are compared only when both belong to the same directory; otherwise the contents
  // of two unrelated folders would be reported as added and removed files.
  if (before.cwd != after.cwd) out.push_back("the working directory was " + before.cwd + ", is " + after.cwd);
  else if (before.cwd_entries != after.cwd_entries) {
    const std::string added = missing_from(after.cwd_entries, before.cwd_entries);
    const std::string removed = missing_from(before.cwd_entries, after.cwd_entries);
    if (!added.empty()) out.push_back("files left in the working directory: " + added);
    if (!removed.empty()) out.push_back("files removed from the working directory: " + removed);
  }
  return out;
}

void restore_settings(const SharedState& s) {
  timer() = s.timer;
  units() = s.units;
  numfmt() = s.numfmt;
  set_report_handlers(s.handlers);
  cpu_limit_unit(s.cpu_limit);
  // Closes what was opened since the snapshot, before the files are removed below. A unit that was
  // open then and is closed now is not reopened.
  for (std::int64_t u = 1; u <= MAXUNIT; ++u) {
    if (u == 5 || u == 6 || !unit_is_open(u)) continue;
    if (std::find(s.open_units.begin(), s.open_units.end(), u) != s.open_units.end()) continue;
    bool err = false;
    vclose(u, "KEEP", err);
  }
  std::error_code ec;
  if (s.cwd.empty()) return;
  std::filesystem::current_path(s.cwd, ec);
  // entries_of returns a finished list, so removing entries does not disturb a running directory
  // iteration. A new folder goes with its contents, and a failed removal only sets `ec`.
  for (const std::string& name : entries_of(s.cwd))
    if (!std::binary_search(s.cwd_entries.begin(), s.cwd_entries.end(), name))
      std::filesystem::remove_all(std::filesystem::path(s.cwd) / name, ec);
}

}  // namespace zeb::test
