// The molecular structure's status report and reset, the STRUcture statement and the tagged structure file.
#pragma once

// Usual usage: STRUcture @file END reads a tagged file (its first line,
// "data_zeb_mtf", is the DATA keyword); WRITe STRUcture OUTPut=file END
// writes one (mtfwrt).  A read is checked as a whole before anything joins
// the structure: a bad file changes neither the structure nor the title.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zeb {

// Empties the structure (all counts 0; the arrays keep their contents).
void mtfres();
// The five status lines (at MESSAGE_LEVEL 5 or more).
void show();
// The STRUcture statement.
void mtfprs();
// Reads a tagged structure file from the current input stream and appends it.
void mtfrdr();
// Writes the structure as a tagged structure file ("OUTPUT": standard output).
void mtfwrt(const std::string& file);

// Row squeezing, and the escaping of apostrophes and backslashes in names.
std::string strcrunch(std::string_view row);
std::string strprimesc(std::string_view source, std::size_t dest_len);
std::string strprimunesc(std::string_view source, std::size_t dest_len);

}  // namespace zeb
