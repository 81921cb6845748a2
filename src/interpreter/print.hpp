// Error reports by the abort rules, the final report and the status of open files.
#pragma once

#include <string_view>

namespace zeb {

// Installs the reporters below as the system's wrndie, dsperr and die.
void install_reporters();
void prfinal();
void dspcpu(std::string_view text);
void showal();

}  // namespace zeb
