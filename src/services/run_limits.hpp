// Caps a test harness puts on a run (the fuzz targets); the program sets none, so a normal run never meets them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zeb {

// A cap below 0 is off.  A run that reaches a cap stops as after a fatal
// error (message, final report, RunAborted).
struct RunLimits {
  std::int64_t loop_passes = -1;   // passes left to LOOP, WHILE and FOR bodies
  std::int64_t output_bytes = -1;  // bytes left for the log and every file written
  std::int64_t energy_atoms = -1;  // atoms left to energy evaluations: each takes its atom count
  std::int64_t hkl_indices = -1;   // indices left to GENErate's search of the reflection sphere
  std::int64_t geometry_steps = -1;  // steps left to distance geometry's smoothing and embedding
  bool shell = true;               // SYSTem may start a shell
  bool confined = false;           // files only by relative names without ".." (below the working folder)
};
RunLimits& run_limits();

// Called where a loop body starts again and where a record is written.
void count_loop_pass();
void count_output(std::size_t bytes);
// Output written while a hold lives never stops the run (the heap traces its
// calls, and releases run in destructors, which must not throw): a cap spent
// meanwhile stops the run at the next output after the hold.
class OutputCapHold {
 public:
  OutputCapHold();
  ~OutputCapHold();
  OutputCapHold(const OutputCapHold&) = delete;
  OutputCapHold& operator=(const OutputCapHold&) = delete;
};
// Called at every energy evaluation: the work of one statement (a derivative
// test, a minimisation) grows with it while its loops and output stay small.
void count_energy(std::int64_t atoms);
// Called by GENErate for every row of indices it tests: a resolution limit
// far below the cell's makes a search of billions of indices.
void count_hkl_indices(std::int64_t n);
// Called by distance geometry's bound-smoothing passes and its embedding with
// the steps each takes (about N squared a full pass, N cubed an embedding):
// a few hundred atoms metrized one by one make billions.
void count_geometry_steps(std::int64_t n);
// False for a name that leaves the working folder while files are confined.
[[nodiscard]] bool file_name_allowed(std::string_view name);

}  // namespace zeb
