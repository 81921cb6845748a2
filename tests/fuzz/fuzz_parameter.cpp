// A parameter file through the PARAmeter statement, on a small structure with coordinates: its energy, then the tables written and read back.
#include "round_trip.hpp"

namespace {

const zeb::fuzz::ModelFiles kModel{{"model.mtf", "tests/scripts/energy/cov.mtf"},
                                   {"model.pdb", "tests/scripts/energy/cov.pdb"}};

const zeb::fuzz::ReaderTarget target{
    kModel,
    "in.par",
    "structure @model.mtf end\n"
    "coor @model.pdb\n"
    "parameter @in.par end\n"
    "write parameter output=a.par end\n"
    "energy end\n"
    "stop\n",
    {{"a.par", "b.par", "", "structure @model.mtf end\nparameter @a.par end\nwrite parameter output=b.par end\nstop\n",
      "*", zeb::fuzz::without_comments}},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  target.run(data, size);
  return 0;
}
