// The PSF form of the molecular structure: fixed columns, written whole and read by appending.
#pragma once

#include <string>

namespace zeb {

// Writes the structure as a PSF ("OUTPUT": standard output).
void psfwrt(const std::string& file);
// Reads a PSF from the current input stream (from the line after the PSF
// keyword) and appends it; the file is checked whole before it joins.
void psfrdr();

}  // namespace zeb
