// The main routine: start-up of every module, the top-level statement loop and the teardown.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace zeb {

int zeb_main();

// For in-process tests: the start-up without banner and self-tests, and the
// top-level statement loop on the current input stream (until STOP or the
// end of input; a stop of the run escapes as RunAborted).  The heap's own
// self-test leaves the state as it found it; a caller that starts thousands
// of runs may leave it out.
void zeb_start_for_tests(bool heap_self_test = true);
void zeb_top_level();
// The top-level loop and the teardown as the program runs them after its
// start-up; returns the exit status (2: an internal error escaped).
int zeb_run_for_tests();
// After a run that stopped: the module stores go back to the heap, as the
// teardown would have done (the process end does it for the program).
void zeb_release_for_tests();

// Top-level statements.  The interpreter keeps the fixed order in which the
// keywords are tested; a module registers its statement routine against
// its keyword ("COOR", "DO", "FIX", "NCS", "NOE", ...).  A keyword nobody
// registered is simply absent: its word is reported as unrecognised.
void register_statement(std::string_view key, std::function<void()> routine);

// Named routines of the other modules that the main routine calls in its
// fixed start-up and teardown order ("trtini", "rtfini", "pigrset_free",
// "show", ...); absent ones are skipped, so the result (whether it ran)
// is for the callers that ask.
void register_routine(std::string_view name, std::function<void()> routine);
bool call_routine(std::string_view name);

// The ENERgy statement's cycle counter lives for the whole run.
std::int64_t& energy_cycle();

// Status line block of the molecular structure (the "show" routine when registered).
void show_structure_status();

// Registers a statement or routine from a file's static initialiser.
struct StatementRegistrar {
  StatementRegistrar(std::string_view key, std::function<void()> routine) {
    register_statement(key, std::move(routine));
  }
};
struct RoutineRegistrar {
  RoutineRegistrar(std::string_view name, std::function<void()> routine) {
    register_routine(name, std::move(routine));
  }
};

}  // namespace zeb
