// A parameter file through the PARAmeter statement, on a small structure with coordinates: its energy, then the tables written and read back.
#include "round_trip.hpp"

namespace {

const zeb::fuzz::ReaderTarget target{
    zeb::fuzz::kModelWithCoordinates,
    "in.par",
    "structure @model.mtf end\n"
    "coor @model.pdb\n"
    "parameter @in.par end\n"
    "write parameter output=a.par end\n"
    "energy end\n"
    "stop\n",
    {{"a.par", "b.par", "", "structure @model.mtf end\nparameter @a.par end\nwrite parameter output=b.par end\nstop\n",
      "*", zeb::fuzz::without_comments}},
    true,
};

}  // namespace

ZEB_FUZZ_READER_ENTRY(target)
