// Conditions and the control statements that every parser accepts.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zeb {

void nextcd(std::string_view routine, bool& result);
void forpus(std::span<const std::int64_t> list, std::int64_t k, std::string_view name);
void control_if(std::string_view routine);
void control_else(std::string_view routine);
void control_elseif(std::string_view routine);
void control_loop(std::string_view routine);
void control_while(std::string_view routine);
void control_for(std::string_view routine);
void control_exit(std::string_view routine);
// A loop restart made COMLYN a ring line again.
void mark_line_in_ring();
// First pass of a loop: drop from the ring copy of the current line what is
// not yet read, because the statement moved it behind the text it expands
// (a CALL's name and arguments, a module's lists), so a replay reads it once.
void cut_ring_line();

}  // namespace zeb
