// A text trajectory read frame by frame into a small structure, and merged into a binary one that is read again.
#include "round_trip.hpp"

namespace {

const zeb::fuzz::ReaderTarget target{
    zeb::fuzz::kModelWithCoordinates,
    "in.txt",
    "structure @model.mtf end\n"
    "coor @model.pdb\n"
    "read trajectory ascii=true input=in.txt end\n"
    "read trajectory next end\n"
    "read trajectory next end\n"
    "close in.txt end\n"
    "dynamics merge ascii=true input=in.txt output=m.dat begin=2 skip=2 end\n"
    "read trajectory input=m.dat end\n"
    "read trajectory next end\n"
    "stop\n",
    {},
};

}  // namespace

ZEB_FUZZ_READER_ENTRY(target)
