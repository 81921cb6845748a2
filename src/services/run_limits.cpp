// Caps a test harness puts on a run (the fuzz targets); the program sets none, so a normal run never meets them.
#include "services/run_limits.hpp"

#include <string>

#include "services/output.hpp"
#include "services/report.hpp"

namespace zeb {
namespace {

// Counts work down against budgets held in one shared RunLimits record: a counting call subtracts
// its amount and, when too little is left, ends the run through stop_at_cap, which reports and
// calls die. A negative budget is off. Output differs, because the nesting count kept here lets an
// OutputCapHold put the stop off. The same record tells file_name_allowed whether names are
// confined.
int output_holds = 0;

[[noreturn]] void stop_at_cap(std::string_view what) {
  // Every cap off first: the stop's own messages are output too.
  run_limits().loop_passes = -1;
  run_limits().output_bytes = -1;
  run_limits().energy_atoms = -1;
  run_limits().hkl_indices = -1;
  run_limits().geometry_steps = -1;
  wrout(std::string(" %RUN-LIMIT: ") + std::string(what) + " cap of this run reached");
  die();
}

}  // namespace

RunLimits& run_limits() {
  static RunLimits l;
  return l;
}

void count_loop_pass() {
  RunLimits& l = run_limits();
  if (l.loop_passes < 0) return;
  // Tested before the subtraction, so a budget of 2 lets two passes start and the third stops.
  if (l.loop_passes == 0) stop_at_cap("loop pass");
  --l.loop_passes;
}

void count_output(std::size_t bytes) {
  RunLimits& l = run_limits();
  if (l.output_bytes < 0) return;
  const auto n = static_cast<std::int64_t>(bytes);
  if (n > l.output_bytes) {
    if (output_holds == 0) stop_at_cap("output");
    // Zero, not a negative value: that would switch the cap off, and the next output after the
    // hold could not stop the run.
    l.output_bytes = 0;
    return;
  }
  l.output_bytes -= n;
}

OutputCapHold::OutputCapHold() { ++output_holds; }
OutputCapHold::~OutputCapHold() { --output_holds; }

void count_energy(std::int64_t atoms) {
  RunLimits& l = run_limits();
  if (l.energy_atoms < 0) return;
  if (atoms > l.energy_atoms) stop_at_cap("energy");
  l.energy_atoms -= atoms;
}

void count_hkl_indices(std::int64_t n) {
  RunLimits& l = run_limits();
  if (l.hkl_indices < 0) return;
  if (n > l.hkl_indices) stop_at_cap("reflection index");
  l.hkl_indices -= n;
}

void count_geometry_steps(std::int64_t n) {
  RunLimits& l = run_limits();
  if (l.geometry_steps < 0) return;
  if (n > l.geometry_steps) stop_at_cap("distance geometry");
  l.geometry_steps -= n;
}

bool file_name_allowed(std::string_view name) {
  if (!run_limits().confined) return true;
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = name.find('/', start);
    // Whole components are compared, so "a/../b" is refused while "a..b" passes.
    if (name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace zeb
