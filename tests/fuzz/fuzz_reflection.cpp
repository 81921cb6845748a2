// A reflection file read into the reflection set of an orthorhombic cell, written, read back and written again.
#include <string>

#include "round_trip.hpp"

namespace {

// A file of no reflection leaves its objects without data when read back,
// and WRITe REFLection writes no file for objects without data.
std::string nothing_without_reflections(std::string text) {
  const std::string none = " NREFlection=         0\n";
  return text.compare(0, none.size(), none) == 0 ? std::string() : text;
}

#define ZEB_FUZZ_CELL  \
  "xray\n"             \
  "  a=40 b=50 c=60\n" \
  "  symmetry=(x,y,z) symmetry=(-x+1/2,-y,z+1/2) symmetry=(-x,y+1/2,-z+1/2) symmetry=(x+1/2,-y+1/2,-z)\n"

const zeb::fuzz::ReaderTarget target{
    {},
    "in.hkl",
    ZEB_FUZZ_CELL
    "  reflection @in.hkl end\n"
    "  write reflection output=a.hkl end\n"
    "end\n"
    "stop\n",
    {{"a.hkl", "b.hkl", "", ZEB_FUZZ_CELL "  reflection @a.hkl end\n  write reflection output=b.hkl end\nend\nstop\n",
      "*", nothing_without_reflections}},
};

#undef ZEB_FUZZ_CELL

}  // namespace

ZEB_FUZZ_READER_ENTRY(target)
