// Run-wide levels, output units, number format and random seed that every layer reads.
#pragma once

#include <cstdint>
#include <string>

namespace zeb {

// Record `timer`: how much to say and when to stop.
struct Timer {
  std::int64_t TIMING_LEVEL = 0;
  std::int64_t MESSAGE_LEVEL = 5;  // OFF 0, NORMal 5, ALL 10, DEBUg 15
  std::int64_t ABORT_LEVEL = 0;    // OFF -6, NORMal 0, ALL 5
};
Timer& timer();

// Output units of record `comand` (unit 6 is standard output, -1 no journal).
struct OutputUnits {
  std::int64_t DISPLAY_UNIT = 6;
  std::int64_t PRINT_UNIT = 6;
  std::int64_t JOURNAL_UNIT = -1;
};
OutputUnits& units();

// Records `csymbo` and `iymbol`: edit format of reals written as text.
struct NumberFormat {
  std::string NUMBER_FORMAT = "(1PG13.6)";  // kept blank-padded to 20 characters by SET
  std::int64_t NUMBER_WIDTH = 13;
};
NumberFormat& numfmt();

// Record `ccseed`: state of the random-number generator.
struct Seed {
  double RANDOM_SEED = 314159.0;
};
Seed& seed();

// Record `upcod`: the bonded terms look their parameters up again when true.
struct LookupFlags {
  bool bonds = true, angles = true, dihedrals = true, impropers = true;
  // NONBONDED_LOOKUP: the non-bonded type of every atom is looked up again
  // before the next non-bonded evaluation (set when CHEMICAL is written).
  bool nonbonded = true;
};
LookupFlags& upcod();

}  // namespace zeb
