// Conditions and the control statements that every parser accepts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zeb {

// What reading a condition gave.  One that did not read whole, or whose
// operands cannot be compared, was refused through the abort rules and the
// rest of it passed over: the statement must not act on it.  A condition of
// a skipped level is consumed, neither evaluated nor refused.
struct [[nodiscard]] ConditionRead {
  bool truth = false;
  bool evaluated = false;
  bool refused = false;
};
ConditionRead nextcd(std::string_view routine);
void forpus(std::span<const std::int64_t> list, std::int64_t k, std::string_view name);
void control_if(std::string_view routine);
void control_else(std::string_view routine);
void control_elseif(std::string_view routine);
void control_loop(std::string_view routine);
void control_while(std::string_view routine);
void control_for(std::string_view routine);
void control_exit(std::string_view routine);
// The ring no longer holds, or cannot hold, all the lines of a loop: the
// BACEND report, by the abort rules.
void report_loop_too_long();
// A loop restart made COMLYN a ring line again.
void mark_line_in_ring();
// First pass of a loop: drop from the ring copy of the current line what is
// not yet read, because the statement moved it behind the text it expands
// (a CALL's name and arguments, a module's lists), so a replay reads it once.
void cut_ring_line();
// True when the lines the reader takes after the current ring line are
// replayed from the ring (a loop's later pass), not read fresh: a statement
// that recorded what it expands finds it there.
[[nodiscard]] bool ring_replay_follows();
// A line the reader will read next, recorded at the ring's top as the line
// after the current one (a module's rest of its including line).
void append_ring_line(const std::string& line);

}  // namespace zeb
