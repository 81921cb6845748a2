// The coupling drivers of the tensor fit: FRUN and FMED of XRDC.
#pragma once

#include <cstdint>
#include <string>

namespace zeb {

// FRUN of XRDC on class c with the result file's name (see nmr/tessofit.hpp).
void tessodipo(std::int64_t c, const std::string& file);
// FMED of XRDC: class 0 clears the saved fits.
void tessodipomedia(std::int64_t c, double p);

}  // namespace zeb
