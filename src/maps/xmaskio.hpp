// Mask files: READ MASK and WRITe MASK in the own map layout and the O mask format, and the O mask regridding.
#pragma once

// Usual usage (scripts, inside XRAY):
//   write mask from=m output=m.omask extent=molecule cushion=2 end    ! one copy, O mask
//   write mask from=m output=m.mask type=zeb end                       ! the brick, own layout
//   read mask input=m.omask to=m2 end                                  ! onto the current grid
// An O mask lists the inside points of a box as runs of 1-based linear
// indices (a fastest); reading it carries every inside box point into the
// asymmetric unit and stores the key of the operator and shift that did it.
// A file made on another grid is first interpolated onto the current one.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace zeb {

// lshftstr: the first word of t and the blanks after it removed (t keeps its length).
void lshftstr(std::string& t);
// nxtstr: the first word of t (up to its first blank); false when longer than 20 characters.
[[nodiscard]] bool nxtstr(const std::string& t, std::string& word);

// mskocompw: the run lines of a box array (1.0 inside), appended to `text`;
// returns the number of runs.
std::int64_t mskocompw(std::span<const float> box, std::string& text);

// How a mask body was read: whole; stopped at a fault already refused through
// wrndie; or cut short by an end or a read error that was only printed.
enum class MaskRead { Whole, Refused, Cut };

// The source of body lines for mskocompr: false at the end (eof set) or on a read error.
using MaskLineSource = std::function<bool(std::string& line, bool& eof)>;
// mskocompr: the runs of an O mask body into `box` (-1.0 inside, 1.0 outside),
// up to END; a word that is no index stops it.
[[nodiscard]] MaskRead mskocompr(std::span<float> box, const MaskLineSource& next);

// gridsz (one axis): the box of grid n2 that strictly encloses lo..hi of grid n1.
void gridsz(std::int64_t n1, std::int64_t lo, std::int64_t hi, std::int64_t n2, std::int64_t& lo2,
            std::int64_t& hi2);

// A box of grid limits with its grid: lower and upper a, b, c.
struct MaskBox {
  std::int64_t n[3]{};
  std::int64_t lo[3]{}, hi[3]{};
  std::int64_t extent(int i) const { return hi[i] - lo[i] + 1; }
  std::int64_t points() const { return extent(0) * extent(1) * extent(2); }
  std::int64_t offset(std::int64_t a, std::int64_t b, std::int64_t c) const {
    return (a - lo[0]) + extent(0) * ((b - lo[1]) + extent(1) * (c - lo[2]));
  }
};

// regrid: `padded` (its box) filled from the file box values (1.0 outside
// the file box), then every point of `now` interpolated from it, -1.0 where
// the trilinear value is below 0, else 1.0.
void regrid(std::span<const float> old, const MaskBox& file, std::span<float> padded, const MaskBox& pad,
            std::span<float> out, const MaskBox& now);

// READ MASK ... END and WRITe MASK ... END (after the two words).  READ MASK
// changes the object only after a complete read: a file that opens but cannot
// be read whole (a header number, a value or a run that is no number, an
// early end) is refused through wrndie (level -5), the object as it was.
void xmskrd();
void xmskwr();

}  // namespace zeb
