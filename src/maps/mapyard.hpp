// The map yard: named copies of maps kept across XRAY statements (MAPYard).
#pragma once

// Usual usage (scripts, in P1):
//   mapyard store=rho patt1 end        ! a copy of RHO's real part as PATT1
//   mapyard restore=patt1 rho end      ! back into any map of the same grid
//   mapyard clear=all end   mapyard ? end

#include <array>
#include <cstdint>
#include <string>

#include "services/heap_array.hpp"

namespace zeb {

constexpr std::int64_t MYSLOTS = 10;  // slots of the yard
constexpr std::size_t MYLABEL = 16;    // characters of a label

// The records mychr, myint and myptr, one entry per slot (0-based here);
// the cell of each copy is kept beside them to tell a restore into another cell.
struct MapYard {
  std::array<std::string, MYSLOTS> label;                // up to 16 characters, empty: slot unused
  std::array<std::array<std::int64_t, 3>, MYSLOTS> grid{};  // na, nb, nc when stored
  std::array<HeapArray<float>, MYSLOTS> copy;
  std::array<std::array<double, 6>, MYSLOTS> cell{};
};
MapYard& mapyard_store();

// inimycommon: true blanks every slot without releasing (start-up); false
// empties the slots in use.
void inimycommon(bool first);
// mapyard: mode 0 or below empties the yard; above 0 one MAPYard statement.
void mapyard(std::int64_t mode);

}  // namespace zeb
