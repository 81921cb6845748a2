// DEFINE blocks, procedures, modules, buffers and the listings of the DEFINE store.
#pragma once

#include <cstdint>
#include <string_view>

namespace zeb {

// A file whose first word is MACRO or MODULE, just opened as a stream.
void module_file(std::int64_t unit);
void miscom_module();
void miscom_define();
void miscom_procedure();
void miscom_call();
void miscom_buffer();
// "$?" / "&?" listings: the word as read and the list kind.
void defvardump(std::string_view word, std::int64_t kind);
// One line per atomic record below a list; `listing` chooses "= " over " set to ".
void defcdump(std::int64_t first, bool listing, std::int64_t scope, std::int64_t kind, std::string_view top);
// Reads one argument list (the current word is its "("); kind 1..5.
void defmacset(bool& done, bool& error, int kind);

}  // namespace zeb
