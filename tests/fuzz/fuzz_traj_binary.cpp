// A binary trajectory read frame by frame into a small structure, and merged into a text one that is read again.
#include "round_trip.hpp"

namespace {

const zeb::fuzz::ReaderTarget target{
    zeb::fuzz::kModelWithCoordinates,
    "in.dat",
    "structure @model.mtf end\n"
    "coor @model.pdb\n"
    "read trajectory input=in.dat end\n"
    "read trajectory next end\n"
    "read trajectory next end\n"
    "close in.dat end\n"
    "dynamics merge input=in.dat oascii=true output=m.txt begin=2 skip=2 end\n"
    "read trajectory ascii=true input=m.txt end\n"
    "read trajectory next end\n"
    "stop\n",
    {},
};

}  // namespace

ZEB_FUZZ_READER_ENTRY(target)
