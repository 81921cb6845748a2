// FRUN of XCCR: the data of one class gathered for the constant fit.
#pragma once

#include <cstdint>
#include <string>

namespace zeb {

// tessoccr: the rates of class c with r, b and 3 cos^2 theta - 1 of each
// restraint on the main coordinates, fitted by tessofitccr into file.  Nothing
// of the table or the symbols changes.
void tessoccr(std::int64_t c, const std::string& file);

}  // namespace zeb
