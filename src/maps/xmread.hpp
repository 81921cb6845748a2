// Map files of the own format: the header and section readers rmap1 and rmap2 that other statements share, and READ MAP.
#pragma once

// Usual usage (a statement that reads a whole map file into a box of its own):
//   Reader& r = rdr();
//   MapFileBox box;
//   std::array<double, 6> cell{};
//   std::int64_t unit = 0;
//   rmap1(file, unit, r.ERROR_FLAG, r.INPUT_EOF, box, cell, false, formatted);
//   if (r.ERROR_FLAG || r.INPUT_EOF) return;            // reported, file closed
//   ... compare box.na/nb/nc and cell with the crystal; on a refusal rmap_abandon(unit) ...
//   std::vector<double> v(box.points());                // a fastest, then b, then c
//   rmap2(unit, r.ERROR_FLAG, r.INPUT_EOF, box, v, formatted);   // closes the file
//   value at (a, b, c): v[box.offset(a, b, c)]
// The mask reader takes the header through rmap1 (echo false, formatted true)
// and reads on from the line after the cell itself.
//
// The file: a title block, the grid line NA AMIN AMAX NB BMIN BMAX NC CMIN CMAX
// (9I8), the cell (6E12.5), "ZYX", one block per section c = CMIN..CMAX
// (I8 section number from 0, then the values six to a line in E12.5, a
// fastest), the trailer -9999 and AVERAGE SIGMA (2(E12.4,1X)); density =
// value x SIGMA + AVERAGE.  As records: 8-byte integers and reals, title lines
// of 80 characters, one record for a section's number and one for its values.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace zeb {

// The grid and the box of grid points a map file holds (the grid line).
struct MapFileBox {
  std::int64_t na = 0, amin = 0, amax = 0;
  std::int64_t nb = 0, bmin = 0, bmax = 0;
  std::int64_t nc = 0, cmin = 0, cmax = 0;
  std::int64_t nx() const { return amax - amin + 1; }
  std::int64_t ny() const { return bmax - bmin + 1; }
  std::int64_t nz() const { return cmax < cmin ? 0 : cmax - cmin + 1; }
  std::int64_t section_points() const { return nx() * ny(); }
  std::int64_t points() const { return nx() * ny() * nz(); }
  // Element of (a, b, c) in a box array (a fastest, then b, then c), from 0.
  std::int64_t offset(std::int64_t a, std::int64_t b, std::int64_t c) const {
    return (a - amin) + nx() * ((b - bmin) + ny() * (c - cmin));
  }
};

// One field of the text form: an integer, or a finite real in any Fortran
// spelling (E, D or Q exponent, a leading +; no NaN or Infinity); blanks
// around it ignored.
[[nodiscard]] bool map_int_field(std::string_view field, std::int64_t& v);
[[nodiscard]] bool map_real_field(std::string_view field, double& v);
// A value a single-precision map can hold (finite, within its range).
[[nodiscard]] bool fits_single(double v);

// rmap1: clears both flags, opens the file (assfil, READ, text or records),
// reads the title block into the title store, the grid line and the cell.
// A header that could not be opened or read, or that is not a box (NA, NB,
// NC below 1, AMAX < AMIN, BMAX < BMIN, more values than the file's size can
// hold), sets `error` with " %RMAP1-ERR: error during read"; an early end
// sets `eof` with " %RMAP2-ERR: EOF during read".  On success the unit stays
// open after the cell; on any failure it is closed.  With `echo` the grid
// and cell lines are printed as the text form holds them.  CMAX < CMIN is
// a box without sections.  *damaged, when given, is set when the file opened
// and its header failed with those reports alone (no wrndie of rmap1's own).
void rmap1(std::string_view file, std::int64_t& unit, bool& error, bool& eof, MapFileBox& box,
           std::array<double, 6>& cell, bool echo, bool formatted, bool* damaged = nullptr);

// rmap2: on the unit rmap1 left, the mode word (not "ZYX": wrndie level -5
// "RMAP" "error in matrix mode", then `error`) and the sections into
// `values` (box.points() values, a fastest, then b, then c; the k-th section
// of the file is c = CMIN + k whatever its number says).  Sets only:
// `error` with " %RMAP2-ERR: error during read", `eof` with " %RMAP2-ERR: EOF
// during read"; values past a failure keep what the caller put there.  The
// unit is closed on every path.  The trailer is not read.
void rmap2(std::int64_t unit, bool& error, bool& eof, const MapFileBox& box, std::span<double> values,
           bool formatted);

// The unit of a header that the caller refuses after rmap1, closed.
void rmap_abandon(std::int64_t unit);

// The refusal (wrndie level -5) of a map or mask file (`kind`) that opened
// but could not be read whole: the object keeps its values.
void refuse_damaged_file(std::string_view routine, std::string_view kind, std::string_view file);

// READ MAP ... END (after the two words): the file's box placed onto the
// asymmetric unit of the target object through the operators (the first that
// reaches a point of the unit wins) and scaled by its trailer.  The object
// changes only after a complete read: a file that opens but cannot be read
// whole (a header or a value that is no number, an early end) is refused
// through wrndie (level -5), the object as it was.
void xmread();

}  // namespace zeb
