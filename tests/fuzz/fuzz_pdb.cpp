// PDB coordinates into a small structure, two ways (chain identifiers as segments or not), written in the four layouts and read back.
#include "round_trip.hpp"

namespace {

const zeb::fuzz::ReaderTarget target{
    zeb::fuzz::kModel,
    "in.pdb",
    "structure @model.mtf end\n"
    "coor @in.pdb\n"
    "coor disposition=comp convert=false @in.pdb\n"
    "write coor output=a.pdb end\n"
    "write coor from=comp output=o.pdb format=pdbo end\n"
    "write coor output=h.pdb format=pdba selection=(id 1:6) end\n"
    "write coor output=h.pdb format=pdbh selection=(not id 1:6) end\n"
    "close h.pdb end\n"
    "stop\n",
    {{"a.pdb", "b.pdb", "", "structure @model.mtf end\ncoor @a.pdb\nwrite coor output=b.pdb end\nstop\n", "*"},
     {"o.pdb", "p.pdb", "", "structure @model.mtf end\ncoor @o.pdb\nwrite coor output=p.pdb format=pdbo end\nstop\n",
      "*"}},
};

}  // namespace

ZEB_FUZZ_READER_ENTRY(target)
