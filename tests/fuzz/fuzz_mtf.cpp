// The tagged structure file, read after a small structure (so that its atom numbers shift), written back and read again.
#include "round_trip.hpp"

namespace {

const zeb::fuzz::ReaderTarget target{
    zeb::fuzz::kModel,
    "in.mtf",
    "structure @model.mtf end\n"
    "structure @in.mtf end\n"
    "write structure output=a.mtf end\n"
    "write psf output=a.psf end\n"
    "stop\n",
    {{"a.mtf", "b.mtf", "loop_", "structure @a.mtf end\nwrite structure output=b.mtf end\nstop\n", ""},
     {"a.psf", "b.psf", "$ !NATOM", "structure @a.psf end\nwrite psf output=b.psf end\nstop\n", ""}},
};

}  // namespace

ZEB_FUZZ_READER_ENTRY(target)
