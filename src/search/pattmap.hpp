// The two Patterson maps of the rotation search read from map files of the own format: the header, then the brick.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "search/rsearch.hpp"

namespace zeb {

// The title block, the grid line and the cell (cell[0..5]; the rest is left)
// of a map file; the unit stays open for the brick.  False (reported, the
// reader flags set) on a file that cannot be opened or read.  With debug the
// grid and cell lines are echoed.
bool read_patterson_header(const std::string& file, bool formatted, bool debug, std::int64_t& unit, MapBrick& box,
                           std::array<double, 9>& cell);
// The mode word and the sections into values (box.points() values, a
// fastest); the file is closed.  False (reported) on a read error.
bool read_patterson_brick(std::int64_t unit, const MapBrick& box, std::span<double> values, bool formatted);

}  // namespace zeb
