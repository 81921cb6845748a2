// File assignment, title blocks of output files and the help library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zeb {

constexpr std::int64_t MXTITL = 2000;

// Records `title` and `ctitle`: REMARKS lines written at the head of files.
struct TitleStore {
  std::int64_t TITLE_COUNT = 0;
  std::int64_t TITLE_ACCUMULATE = 0;
  std::vector<std::string> lines = std::vector<std::string>(MXTITL);  // [0 .. TITLE_COUNT-1]
  // Append one line (no check: callers keep below MXTITL).
  void add(const std::string& l) { lines[static_cast<std::size_t>(TITLE_COUNT++)] = l.substr(0, 264); }
};
TitleStore& title_store();

// assfil(name, unit, access, form, error): a unit for a named file ("INPUT",
// "OUTPUT" are the standard streams); an open file is reused when compatible.
void assfil(std::string_view name, std::int64_t& unit, std::string_view access, std::string_view form, bool& error);

// Complete the store (file name, date and version lines) and write it in a layout -1..3.
void wrtitl(std::int64_t unit, std::int64_t layout);
// Read a title block ("FORMATTED" layout 2, "BINARY" layout -1) into the store and echo it.
void rdtitb(std::int64_t unit, std::string_view form);

// The help topic's file copied to standard output.
void zebhelp(std::string_view topic);
// For a word that is no top-level statement: each statement of that keyword that the help
// library has a topic of, with the statement it is read in and the words that print the
// topic ("REFLection is a statement of XRAY: xray reflection help end end ...").  Nothing
// when no topic names it.
void help_where(std::string_view word);

}  // namespace zeb
