// WRITe MAP: any box of a map, filled from the asymmetric unit through the operators, as the own format or as EZD.
#include "maps/xmwrite.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "maps/xmaverage.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "selection/selrpn.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/machine_f.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"

namespace zeb {

namespace {
// An object name as its 20-character field shows it.
std::string name20(std::string s) {
  // Pads a short name with blanks and cuts a long one, so the field is 20 characters wide either
  // way.
  s.resize(20, ' ');
  return s;
}
}  // namespace

// Both loop limits apply, so the shorter of the two spans ends the sum, and points with a zero
// mask are passed over. Values 2 and 4 with mask values 1 and 2 give n = 1.5, sum = 4 and sumsq =
// 12, hence average 2.667 and sigma sqrt(8 - 7.111) = 0.943. When no point counts, both results
// stay 0.
CellStats map_cell_stats(std::span<const float> values, std::span<const std::int64_t> mask) {
  double n = 0.0, sum = 0.0, sumsq = 0.0;
  for (std::size_t i = 0; i < mask.size() && i < values.size(); ++i) {
    if (mask[i] == 0) continue;
    const double w = 1.0 / static_cast<double>(mask[i]);
    const double v = values[i];
    n += w;
    sum += w * v;
    sumsq += w * v * v;
  }
  CellStats s;
  if (n > 0.0) {
    s.average = sum / n;
    // For a nearly constant map, rounding can push the difference slightly below zero; the clamp
    // keeps the square root from returning NaN.
    s.sigma = std::sqrt(std::max(0.0, sumsq / n - s.average * s.average));
  }
  return s;
}

// Works in place: out never runs ahead of i, so no character is overwritten before it is read. A
// blank is dropped when the last character kept is a blank too, which leaves one blank of a
// leading run. "  1.0   2.0" with len 11 becomes " 1.0 2.0" and the result is 8.
std::size_t rmspace(std::string& line, std::size_t len) {
  len = std::min(len, line.size());
  std::size_t out = 0;
  for (std::size_t i = 0; i < len; ++i) {
    if (line[i] == ' ' && out > 0 && line[out - 1] == ' ') continue;
    line[out++] = line[i];
  }
  line.erase(out, len - out);  // the rest of the line moves left
  return out;
}

namespace {

constexpr double GRID_LIMIT = 2147483648.0;  // box limits the folding arithmetic takes

// The last operator in order whose image of a box point lies in the
// asymmetric unit gives the point's value.
struct Folder {
  // Grid points per cell edge along a, b and c; also the period by which image folds an index.
  std::int64_t n[3];
  // The three lower limits along a, b, c, followed by the three upper ones, both ends included.
  std::array<std::int64_t, 6> brick;
  std::int64_t ext[3];
  // A view with one entry per brick point, in the same order as the map values. A positive entry
  // marks a point of the asymmetric unit.
  std::span<const std::int64_t> mask;
  // Flat operator table: operator number fastest, then row, then column. Columns 0 to 2 hold the
  // rotation and column 3 the translation in 24ths of a cell edge.
  std::span<const std::int64_t> symmop;
  std::int64_t nops;  // operators used: 1 for ASYM, else NSYMOP

  // The % operator keeps the sign of x, so a negative remainder is lifted by m: floor_mod(-1, 60)
  // is 59. m must be positive.
  static std::int64_t floor_mod(std::int64_t x, std::int64_t m) {
    const std::int64_t r = x % m;
    return r < 0 ? r + m : r;
  }
  // Applies operator s, counted from 1, to the grid point, folds the result into the cell that
  // starts at the brick's lower corner, and returns the brick entry reached, or -1 when it lies
  // outside the unit.
  std::int64_t image(std::int64_t s, std::int64_t a, std::int64_t b, std::int64_t c) const {
    const std::int64_t x[3] = {a, b, c};
    std::int64_t y[3];
    for (std::size_t i = 0; i < 3; ++i) {
      auto op = [&](std::size_t k) { return symmop[static_cast<std::size_t>(s - 1) + XRMSYM * (i + 3 * k)]; };
      // The translation is turned into grid points here: 12 of 24 on an axis with 60 points moves
      // the image by 30.
      const std::int64_t m = op(0) * x[0] + op(1) * x[1] + op(2) * x[2] + (op(3) * n[i]) / 24;
      // Folding is relative to the brick's lower limit, not to zero, because the brick may begin
      // below or above the origin. With lower limit -5, n = 60 and m = 58, the offset 63 folds to
      // 3 and y becomes -2.
      y[i] = floor_mod(m - brick[i], n[i]) + brick[i];
      // After the folding y is at least the lower limit, so the upper limit alone needs a test. It
      // must come before the mask is read, as it keeps e inside the brick.
      if (y[i] > brick[i + 3]) return -1;
    }
    // Zero-based entry with a running fastest, then b, then c; the map values are read with the
    // same number.
    const std::int64_t e = (y[0] - brick[0]) + ext[0] * ((y[1] - brick[1]) + ext[1] * (y[2] - brick[2]));
    return mask[static_cast<std::size_t>(e)] > 0 ? e : -1;
  }
  // Brick entry of the point's value, -1 when no operator reaches the unit.
  std::int64_t source(std::int64_t a, std::int64_t b, std::int64_t c) const {
    // The search runs downwards and stops at the first hit. For a point that several operators
    // bring into the unit, the highest operator number therefore decides which entry is read.
    for (std::int64_t s = nops; s >= 1; --s)
      if (std::int64_t e = image(s, a, b, c); e >= 0) return e;
    return -1;
  }
};

// Gathers what the folding needs from the crystal database. mask and symmop are views, so a Folder
// is good only while that database storage stays in place. With asym set just operator 1 is tried,
// and box points it does not bring onto the unit are later written with density 0.
Folder folder(bool asym) {
  const XCrystI& x = ixcryst();
  Folder f{};
  f.n[0] = x.NA;
  f.n[1] = x.NB;
  f.n[2] = x.NC;
  f.brick = x.ASUBRICK;
  for (std::size_t i = 0; i < 3; ++i) f.ext[i] = f.brick[i + 3] - f.brick[i] + 1;
  f.mask = x.RHOMASK.span();
  f.symmop = x.SYMMOP;
  f.nops = asym ? 1 : x.NSYMOP;
  return f;
}

// Limits in grid points, both ends included. They may be negative or reach over several cells,
// since Folder folds each point back into the unit.
struct Box {
  std::int64_t amin = 0, amax = 0, bmin = 0, bmax = 0, cmin = 0, cmax = 0;
  // Counts include both ends: amin = -2 and amax = 3 give 6 points.
  std::int64_t nx() const { return amax - amin + 1; }
  std::int64_t ny() const { return bmax - bmin + 1; }
  std::int64_t nz() const { return cmax - cmin + 1; }
};

// One part of the map on its way to its file.
struct Part {
  const char* label;  // "real" or "imaginary"
  // Empty when this part was not asked for; open_part then leaves it without a unit.
  std::string file;
  // 0 means no open file, and xmapx passes such parts over.
  std::int64_t unit = 0;
  // A view of the brick values in the database, indexed by the entries that Folder::source
  // returns.
  std::span<const float> values;
  CellStats stats;
  // Cleared by the first failed write. Later writes are then skipped, and close_part deletes the
  // file instead of keeping it.
  bool ok = true;
};

// head must already hold the opening "NA=(" because the first numbers follow it directly. For each
// axis the grid count comes first, then the lower and the upper limit.
std::string extend_line(const char* head, const Box& b) {
  const XCrystI& x = ixcryst();
  return std::string(head) + ff::I(x.NA, 4) + ff::I(b.amin, 4) + ff::I(b.amax, 4) + ") NB=(" + ff::I(x.NB, 4) +
         ff::I(b.bmin, 4) + ff::I(b.bmax, 4) + ") NC=(" + ff::I(x.NC, 4) + ff::I(b.cmin, 4) + ff::I(b.cmax, 4) + ") ";
}

// Must run before the first section is scaled, since the scaling and the trailer both take their
// figures from p.stats. The line is printed before sigma is replaced, so it shows the measured
// value.
void cell_statistics(Part& p, bool autoscale, const char* who) {
  p.stats = map_cell_stats(p.values, ixcryst().RHOMASK.span());
  wrout(std::string(" ") + who + ": ave. density (" + p.label + ") in unit cell=" + ff::F(p.stats.average, 14, 5) +
        " sigma=" + ff::F(p.stats.sigma, 14, 5) + " e/A^3");
  // A sigma below 1e-4 is replaced by 1, which keeps the later division from blowing up a flat
  // map. Without autoscale the measured value stays.
  if (autoscale && p.stats.sigma < 1e-4) {
    wrout(std::string(" ") + who + ": sigma very small for map.  No scaling performed.");
    p.stats.sigma = 1.0;
  }
}

// ---- The own format ----

void write_header(Part& p, const Box& b, bool formatted) {
  const XCrystI& x = ixcryst();
  const std::array<double, 9>& cell = dxcryst().CELL;
  // Three numbers per axis in the order the format expects: grid count, lower limit, upper limit.
  const std::int64_t grid[9] = {x.NA, b.amin, b.amax, x.NB, b.bmin, b.bmax, x.NC, b.cmin, b.cmax};
  Reader& r = rdr();
  // The success of wrtitl is read from the reader's shared error flag. The flag is cleared first
  // so that an older error is not blamed on this file, and put back afterwards so that a title
  // failure is recorded in p.ok alone.
  const bool e0 = r.ERROR_FLAG;
  r.ERROR_FLAG = false;
  wrtitl(p.unit, formatted ? 2 : -1);
  if (r.ERROR_FLAG) p.ok = false;
  r.ERROR_FLAG = e0;
  if (formatted) {
    // Nine integers of width 8, the six cell constants and the axis mark go out as three lines in
    // one write.
    std::string g, c;
    for (std::int64_t v : grid) g += ff::I(v, 8);
    // CELL has nine entries; the header takes the first six.
    for (std::size_t i = 0; i < 6; ++i) c += ff::E(cell[i], 12, 5);
    p.ok = p.ok && wrline(p.unit, g + "\n" + c + "\nZYX");
  } else {
    // The same contents as in the formatted case, but as three separate records, with the cell
    // constants in full double precision. The chain of && stops at the first record that fails.
    RecordBuilder g, c, m;
    for (std::int64_t v : grid) g.put_i8(v);
    for (std::size_t i = 0; i < 6; ++i) c.put_r8(cell[i]);
    m.put_text("ZYX", 3);
    p.ok = p.ok && unit_write_record(p.unit, g.bytes()) && unit_write_record(p.unit, c.bytes()) &&
           unit_write_record(p.unit, m.bytes());
  }
}

// k is the section's count from 0, not its grid number along c. text is a buffer lent by the
// caller so that its storage is reused from section to section.
void write_section(Part& p, std::int64_t k, std::span<const double> v, bool formatted, std::string& text) {
  if (!p.ok) return;
  if (formatted) {
    text = ff::I(k, 8);
    for (std::size_t i = 0; i < v.size(); ++i) {
      // The line break comes before each group of six, which leaves the section number alone on
      // its line. Eight values make one row of six and one of two.
      if (i % 6 == 0) text += '\n';
      text += ff::E(v[i], 12, 5);
    }
    p.ok = wrline(p.unit, text);
  } else {
    // Two records per section: the section number, then the values as one block of doubles.
    RecordBuilder n, d;
    n.put_i8(k);
    for (double x : v) d.put_r8(x);
    p.ok = unit_write_record(p.unit, n.bytes()) && unit_write_record(p.unit, d.bytes());
  }
}

// The number -9999 stands where a section number would come and so ends the list. The pair after
// it lets a reader undo the scaling by v * sigma + average: with average 0.1 and sigma 0.5, a
// stored 2.0 is density 1.1. Without autoscale the pair is 0 and 1, which changes nothing.
void write_trailer(Part& p, bool autoscale, bool formatted) {
  if (!p.ok) return;
  const double ave = autoscale ? p.stats.average : 0.0, sig = autoscale ? p.stats.sigma : 1.0;
  if (formatted) {
    p.ok = wrline(p.unit, ff::I(-9999, 8) + "\n" + ff::E(ave, 12, 4) + " " + ff::E(sig, 12, 4) + " ");
  } else {
    RecordBuilder m, s;
    m.put_i8(-9999);
    s.put_r8(ave).put_r8(sig);
    p.ok = unit_write_record(p.unit, m.bytes()) && unit_write_record(p.unit, s.bytes());
  }
}

// Plain figures over the box points of one section, without the 1/m weights of map_cell_stats, so
// they can differ from the unit-cell figures. Points that no operator reaches count as zeros.
void section_statistics(const Part& p, std::int64_t k, std::span<const double> v) {
  double sum = 0.0, sumsq = 0.0;
  for (double x : v) {
    sum += x;
    sumsq += x * x;
  }
  const double n = static_cast<double>(v.size());
  const double ave = n > 0 ? sum / n : 0.0;
  const double sig = n > 0 ? std::sqrt(std::max(0.0, sumsq / n - ave * ave)) : 0.0;
  wrout(std::string(" XMAPX: ") + p.label + " part of section #" + ff::I(k, 4) + " ave. dens.=" + ff::F(ave, 14, 5) +
        " sigma=" + ff::F(sig, 14, 5) + " e/A^3");
}

// xmapx2: headers, then section by section every open part, then the trailers.
void xmapx2(std::span<Part> parts, const Box& b, bool autoscale, bool formatted, bool asym) {
  const bool timing = timer().TIMING_LEVEL > 0;
  const double t0 = timing ? vcpu() : 0.0;
  // Statistics come first because they cover the whole unit cell; each section is then scaled by
  // the same average and sigma.
  for (Part& p : parts) cell_statistics(p, autoscale, "XMAPX");
  for (Part& p : parts) write_header(p, b, formatted);
  const Folder f = folder(asym);
  // Points in one section. Memory grows with the section, not with the box, since sections are
  // written as soon as they are filled.
  const std::int64_t n = b.nx() * b.ny();
  std::vector<HeapArray<double>> buffers;
  for (std::size_t i = 0; i < parts.size(); ++i) buffers.emplace_back(n);
  // Brick entries for the current section. The parts lie on the same brick, so the costly symmetry
  // search is done once per point and shared between them.
  std::vector<std::int64_t> source(static_cast<std::size_t>(n));
  std::string text;
  for (std::int64_t k = 0; k < b.nz(); ++k) {
    const std::int64_t c = b.cmin + k;
    std::size_t i = 0;
    // b outside and a inside makes a the fastest index of the section, the order in which
    // write_section puts the values out.
    for (std::int64_t bb = b.bmin; bb <= b.bmax; ++bb)
      for (std::int64_t a = b.amin; a <= b.amax; ++a) source[i++] = f.source(a, bb, c);
    for (std::size_t q = 0; q < parts.size(); ++q) {
      Part& p = parts[q];
      std::span<double> v = buffers[q].span();
      for (std::size_t j = 0; j < v.size(); ++j)
        v[j] = source[j] >= 0 ? static_cast<double>(p.values[static_cast<std::size_t>(source[j])]) : 0.0;
      // Taken before the scaling below, so the printed figures are densities even when the file
      // holds scaled values.
      section_statistics(p, k, v);
      // Points without an image were set to 0 and are scaled like the others: with average 0.1 and
      // sigma 0.5 they are written as -0.2.
      if (autoscale)
        for (double& x : v) x = (x - p.stats.average) / p.stats.sigma;
      write_section(p, k, v, formatted, text);
    }
  }
  for (Part& p : parts) write_trailer(p, autoscale, formatted);
  if (timing) wrout(" XMAPX: CPU-time: expansion=" + ff::F(vcpu() - t0, 10, 4));
}

// ---- EZD ----

void xezdmap(std::span<Part> parts, const Box& b, bool autoscale, bool asym) {
  const bool timing = timer().TIMING_LEVEL > 0;
  const double t0 = timing ? vcpu() : 0.0;
  // Goes into the SCALE line alone; the values themselves are divided by sigma further down. It
  // stays 1 without autoscale or when sigma is too small.
  std::vector<double> scale(parts.size(), 1.0);
  for (std::size_t q = 0; q < parts.size(); ++q) {
    Part& p = parts[q];
    p.stats = map_cell_stats(p.values, ixcryst().RHOMASK.span());
    wrout(std::string(" XEZDMAP: ave. density (") + p.label + ") in unit cell=" + ff::F(p.stats.average, 14, 5) +
          " sigma=" + ff::F(p.stats.sigma, 14, 5) + " e/A^3");
    if (autoscale) {
      if (p.stats.sigma >= 1e-4) {
        // Sigma 0.25 gives SCALE 4.00000.
        scale[q] = 1.0 / p.stats.sigma;
      } else {
        wrout(" XEZDMAP: sigma very small for map.  No scaling performed.");
        p.stats.sigma = 1.0;
      }
    }
  }
  const XCrystI& x = ixcryst();
  const std::array<double, 9>& cell = dxcryst().CELL;
  for (std::size_t q = 0; q < parts.size(); ++q) {
    // ORIGIN holds the lower limits and EXTENT the number of points per axis, not the upper
    // limits; GRID holds the points per cell edge.
    std::string head = "EZD_MAP\nCELL ";
    for (std::size_t i = 0; i < 6; ++i) head += ff::F(cell[i], 10, 5);
    head += "\nORIGIN " + ff::I(b.amin, 6) + ff::I(b.bmin, 6) + ff::I(b.cmin, 6);
    head += "\nEXTENT " + ff::I(b.nx(), 6) + ff::I(b.ny(), 6) + ff::I(b.nz(), 6);
    head += "\nGRID " + ff::I(x.NA, 6) + ff::I(x.NB, 6) + ff::I(x.NC, 6);
    head += "\nSCALE " + ff::F(scale[q], 10, 5) + "\nMAP";
    parts[q].ok = wrline(parts[q].unit, head);
  }
  const Folder f = folder(asym);
  // Unlike xmapx2, this routine holds the whole box in memory, once for each open part, so that
  // the symmetry search runs once and the parts can then be written one after the other.
  const std::int64_t npts = b.nx() * b.ny() * b.nz();
  std::vector<HeapArray<float>> boxes;
  for (std::size_t q = 0; q < parts.size(); ++q) boxes.emplace_back(npts);
  // Runs on through the three loops without a reset, so the box is stored with a fastest and c
  // slowest.
  std::size_t i = 0;
  for (std::int64_t c = b.cmin; c <= b.cmax; ++c)
    for (std::int64_t bb = b.bmin; bb <= b.bmax; ++bb)
      for (std::int64_t a = b.amin; a <= b.amax; ++a, ++i) {
        const std::int64_t e = f.source(a, bb, c);
        for (std::size_t q = 0; q < parts.size(); ++q)
          boxes[q][static_cast<std::int64_t>(i)] = e >= 0 ? parts[q].values[static_cast<std::size_t>(e)] : 0.0f;
      }
  for (std::size_t q = 0; q < parts.size(); ++q) {
    Part& p = parts[q];
    std::span<float> v = boxes[q].span();
    if (autoscale)
      for (float& y : v) y = static_cast<float>((static_cast<double>(y) - p.stats.average) / p.stats.sigma);
    std::string block, line;
    // Rows of seven values; the test on p.ok stops the formatting after a failed write.
    for (std::size_t j = 0; j < v.size() && p.ok; j += 7) {
      line.clear();
      const std::size_t end = std::min(v.size(), j + 7);
      for (std::size_t t = j; t < end; ++t) line += ff::F(static_cast<double>(v[t]), 12, 5);
      // Seven fields of width 12 fill 84 columns. A shorter last row is padded to the same width,
      // and rmspace then shrinks the padding to a single blank.
      line.resize(84, ' ');
      rmspace(line, 84);
      // Breaks go between rows and not after the last one of a block.
      if (!block.empty()) block += '\n';
      block += line;
      // Rows are collected into large blocks to keep the number of writes low. The second
      // condition sends out the last, partly filled block.
      if (block.size() > 65536 || end == v.size()) {
        p.ok = wrline(p.unit, block);
        block.clear();
      }
    }
    // The closing word is left out after a failure, so an incomplete map does not look finished.
    if (p.ok) p.ok = wrline(p.unit, "END");
    wrout(" XEZDMAP: " + ff::I(npts, 10) + " grid points " + "written to EZD map");
  }
  if (timing) wrout(" XEZDMAP: CPU-time: expansion=" + ff::F(vcpu() - t0, 10, 4));
}

// ---- The statement ----

struct Settings {
  // Numbers in the table of real space objects, counted from 1. FROM defaults to the first object;
  // mask 0 means that none was named.
  std::int64_t from = 1, mask = 0;
  // Files for the real and the imaginary part; either may stay empty, but not both.
  std::string output, ioutput;
  std::string extend = "MOLE", type = "ZEB ";
  // Read as fractional limits for FRAC and as orthogonal coordinates for BOX and ORTH.
  double xmin = 0, xmax = 1, ymin = 0, ymax = 1, zmin = 0, zmax = 1;
  // Margin used by MOLE and MASK, in the length unit of the cell edges.
  double cushion = 2.0;
  bool autoscale = true, formatted = true;
};

// Compared as four characters, hence the blank that fills up "BOX ".
const char* const kExtends[] = {"UNIT", "MOLE", "MASK", "BOX ", "ORTH", "FRAC", "ASYM"};

// Gives an empty string for a number outside the table, so messages can be built even when no
// object was named.
std::string slot_name(std::int64_t slot) {
  const XObjects& o = xobjects();
  return slot >= 1 && slot <= o.NRHOOBJ ? o.RHOOBJNAME(slot) : std::string();
}

void parameter_block(const Settings& s, std::int64_t nselected) {
  auto tf = [](bool v) { return std::string(v ? "T" : "F"); };
  wrout(" ---------------------------" + std::string("-----MAP-parameters---------------------------------"));
  wrout(" | OUTPut-file=" + s.output + " EXTEnd=" + s.extend + " AUTOmatic-scale=" + tf(s.autoscale) +
        " FORMatted=" + tf(s.formatted) + " TYPE= " + s.type);
  wrout(" | FROM=" + name20(slot_name(s.from)) + "    IOUTput-file=" + s.ioutput);
  if (s.extend == "BOX " || s.extend == "ORTH" || s.extend == "FRAC")
    wrout(" | XMIN=" + ff::F(s.xmin, 9, 4) + " XMAX=" + ff::F(s.xmax, 9, 4) + " YMIN=" + ff::F(s.ymin, 9, 4) +
          " YMAX=" + ff::F(s.ymax, 9, 4) + " ZMIN=" + ff::F(s.zmin, 9, 4) + " ZMAX=" + ff::F(s.zmax, 9, 4));
  if (s.extend == "MOLE")
    wrout(" | CUSHion=" + ff::F(s.cushion, 6, 2) + ", map covers " + ff::I(nselected, 6) + " atoms");
  if (s.extend == "MASK")
    wrout(" | CUSHion=" + ff::F(s.cushion, 6, 2) + ", map covers mask " + name20(slot_name(s.mask)));
  wrout(" ---------------------------" + std::string(52, '-'));
}

// The object named by the next word (last match); false after the refusal.
bool read_object(const char* prompt, std::int64_t& slot, bool query) {
  Reader& r = rdr();
  const XObjects& o = xobjects();
  nextwd(prompt);
  // The equals sign is optional, and the name is the word after it.
  if (r.CURRENT_WORD == "=") nextwd(prompt);
  // A question mark shows the present object and leaves slot as it is.
  if (query && r.CURRENT_WORD == "?") {
    wrout(" FROM=" + name20(slot_name(slot)));
    return true;
  }
  std::int64_t found = 0;
  for (std::int64_t i = 1; i <= o.NRHOOBJ; ++i)
    if (o.RHOOBJNAME(i) == r.CURRENT_WORD) found = i;
  // slot is changed only after a match, so a refused name keeps the earlier choice.
  if (found == 0) {
    wrout(" %XMAPX-ERR: real space object " + r.CURRENT_WORD + " not declared.");
    wrndie(-5, "XMAPX", "object undeclared.");
    return false;
  }
  slot = found;
  return true;
}

// xmapmx and the grid limits: false (after the refusal) for a box that is
// not one.
bool map_box(const Settings& s, std::span<const std::int64_t> flags, Box& box) {
  const XCrystI& x = ixcryst();
  const XCrystD& d = dxcryst();
  const std::string& e = s.extend;
  if (e == "ASYM") {
    // ASUBRICK lists three lower and then three upper limits, while Box wants them in pairs per
    // axis.
    box = {x.ASUBRICK[0], x.ASUBRICK[3], x.ASUBRICK[1], x.ASUBRICK[4], x.ASUBRICK[2], x.ASUBRICK[5]};
    return true;
  }
  if (e == "MASK") {
    // The box of the mask's inside points unfolded onto the molecule.
    const XObjects& o = xobjects();
    // The object must have one value per brick point, because mskdim reads it by the database's
    // own grid.
    if (s.mask < 1 || s.mask > o.NRHOOBJ || o.RHOOBJPTR(s.mask).re.size() != x.NRHO) {
      wrout(" %XMAPX-ERR: real space object " + slot_name(s.mask) + " undefined.");
      wrndie(-5, "XMAPX", "object undefined.");
      return false;
    }
    if (!cell_usable("XMAPX")) return false;
    AvBox m;
    mskdim(mask_grid_of_database(), o.RHOOBJPTR(s.mask).re.span(), AvOperator{}, {0, 0, 0}, s.cushion, m);
    if (m.amax < m.amin || m.bmax < m.bmin || m.cmax < m.cmin) return false;  // an empty mask, reported
    box = {m.amin, m.amax, m.bmin, m.bmax, m.cmin, m.cmax};
    return true;
  }
  // These start values are final for FRAC, which has no branch of its own below.
  std::array<double, 3> lo{s.xmin, s.ymin, s.zmin}, hi{s.xmax, s.ymax, s.zmax};
  // Both ends are included, so a 60-point axis runs from 0 to 60: 61 points, the last repeating
  // the first.
  if (e == "UNIT") {
    lo = {0, 0, 0};
    hi = {1, 1, 1};
  } else if (e == "BOX " || e == "ORTH") {
    if (!cell_usable("XMAPX")) return false;
    // Reversed infinities make the first corner set both limits.
    lo = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
    hi = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    // The three bits of corner choose between minimum and maximum: corner 5 is XMAX, YMIN, ZMAX.
    // All eight are needed because a box with orthogonal edges is generally skewed in fractional
    // coordinates, and its extremes there lie at corners.
    for (int corner = 0; corner < 8; ++corner) {
      const double p[3] = {corner & 1 ? s.xmax : s.xmin, corner & 2 ? s.ymax : s.ymin, corner & 4 ? s.zmax : s.zmin};
      double f[3];
      trcoor(d.ORTHTOFRAC, p[0], p[1], p[2], f[0], f[1], f[2]);
      for (std::size_t i = 0; i < 3; ++i) {
        lo[i] = std::min(lo[i], f[i]);
        hi[i] = std::max(hi[i], f[i]);
      }
    }
  } else if (e == "MOLE") {
    if (!cell_usable("XMAPX")) return false;
    const Coord& co = coord();
    lo = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
    hi = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    bool any = false;
    for (std::size_t i = 0; i < flags.size(); ++i) {
      const auto at = static_cast<std::int64_t>(i + 1);
      // Atoms with a coordinate of 9998.9 or more count as unknown. Written as a negated
      // comparison, the test also drops NaN.
      if (flags[i] != 1 || !(co.X(at) < 9998.9 && co.Y(at) < 9998.9 && co.Z(at) < 9998.9)) continue;
      double f[3];
      trcoor(d.ORTHTOFRAC, co.X(at), co.Y(at), co.Z(at), f[0], f[1], f[2]);
      for (std::size_t k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], f[k]);
        hi[k] = std::max(hi[k], f[k]);
      }
      any = true;
    }
    if (any) {
      for (std::size_t k = 0; k < 3; ++k) {
        // The margin becomes a fraction of the edge: 2.0 on an edge of 50 widens the box by 0.04
        // at either end.
        lo[k] -= s.cushion / d.CELL[k];
        hi[k] += s.cushion / d.CELL[k];
      }
    } else {
      // With no known atom the infinities must not reach the rounding below; the box shrinks to
      // the single point at the origin.
      wrndie(-1, "XMAP", "zero known atoms selected for map calculation");
      lo = {0, 0, 0};
      hi = {0, 0, 0};
    }
  }
  const std::int64_t n[3] = {x.NA, x.NB, x.NC};
  std::int64_t g[6];
  const char* axis[3] = {"a", "b", "c"};
  for (std::size_t i = 0; i < 3; ++i) {
    const double l = lo[i] * static_cast<double>(n[i]), h = hi[i] * static_cast<double>(n[i]);
    // The range is tested before the conversion to integers, and in the negated form so that NaN
    // is refused as well.
    if (!(std::abs(l) < GRID_LIMIT && std::abs(h) < GRID_LIMIT)) {
      wrndie(-5, "XMAPX", std::string("box beyond the grid's range along ") + axis[i]);
      return false;
    }
    // Limits go to the nearest grid point and are not widened outwards: -2.4 becomes -2.
    g[i] = std::lround(l);
    g[i + 3] = std::lround(h);
    // Reversed limits would give a count of points below 1. This concerns FRAC above all; for BOX
    // and ORTH the corner search has already sorted them.
    if (g[i + 3] < g[i]) {
      wrndie(-5, "XMAPX", std::string("box upper limit below its lower limit along ") + axis[i]);
      return false;
    }
  }
  box = {g[0], g[3], g[1], g[4], g[2], g[5]};
  return true;
}

// Leaves p.unit at 0 when no name was given or the file could not be opened.
void open_part(Part& p, bool formatted) {
  if (p.file.empty()) return;
  bool err = false;
  std::int64_t u = 0;
  assfil(p.file, u, "WRITE", formatted ? "FORMATTED" : "UNFORMATTED", err);
  if (!err) p.unit = u;
}

// Unit 6 is the ordinary output and stays open. Another unit is closed and kept, or deleted if a
// write failed, and wrndie comes last so that the file is dealt with before the error is raised.
void close_part(Part& p) {
  bool err = false;
  if (p.unit == 6) {
    if (!p.ok) wrndie(-5, "XMAPX", "error while writing OUTPUT");
    return;
  }
  if (!p.ok) wrout(" %XMAPX-ERR: error while writing " + p.file);
  vclose(p.unit, p.ok ? "KEEP" : "DELETE", err);
  if (!p.ok) wrndie(-5, "XMAPX", "error while writing " + p.file);
}

}  // namespace

// Reads the block into Settings, checks the choices, prepares the map, works out the box, and only
// then opens files, so a refusal up to that point leaves no file behind.
void xmapx() {
  XObjects& o = xobjects();
  Reader& r = rdr();
  Settings s;
  const std::int64_t natom = mtf().NATOM;
  HeapArray<std::int64_t> flags(natom);
  // Without a selection, MOLE covers all atoms.
  std::fill(flags.span().begin(), flags.span().end(), 1);
  std::int64_t nselected = natom;
  // Failures inside the block are noted and acted on after it, so the remaining words are still
  // read as part of this statement.
  bool undeclared = false, refused = false;
  parse_block("WRITe MAP>", [&] {
    const std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp("zeb-xray-write-map");
    } else if (k == "FROM") {
      if (!read_object("FROM=", s.from, true)) undeclared = true;
    } else if (k == "MASK") {
      if (!read_object("MASK=", s.mask, false)) undeclared = true;
    } else if (k == "OUTP") {
      nextfi("OUTPut=", s.output, 132);
    } else if (k == "IOUT") {
      nextfi("IOUTput=", s.ioutput, 132);
    } else if (k == "EXTE") {
      nexta4("EXTEnd=", s.extend);
      if (std::find(std::begin(kExtends), std::end(kExtends), s.extend) == std::end(kExtends))
        dsperr("XMAP", "unknown value for EXTEnd");
    } else if (k == "TYPE") {
      // nexta4 overwrites the setting, so the old type is kept aside and put back if the new one
      // is unknown.
      const std::string before = s.type;
      nexta4("TYPE=", s.type);
      const std::string t = s.type.substr(0, 3);
      if (t != "ZEB" && t != "EZD") {
        dsperr("XMAP", "unknown value for TYPE");
        s.type = before;
      }
    } else if (k == "SELE") {
      const Coord& c = coord();
      if (!selcta(flags.span(), nselected, c.X.span(natom), c.Y.span(natom), c.Z.span(natom), true)) refused = true;
    } else if (k == "XMIN") {
      nextf("XMIN=", s.xmin);
    } else if (k == "XMAX") {
      nextf("XMAX=", s.xmax);
    } else if (k == "YMIN") {
      nextf("YMIN=", s.ymin);
    } else if (k == "YMAX") {
      nextf("YMAX=", s.ymax);
    } else if (k == "ZMIN") {
      nextf("ZMIN=", s.zmin);
    } else if (k == "ZMAX") {
      nextf("ZMAX=", s.zmax);
    } else if (k == "CUSH") {
      nextf("CUSHion=", s.cushion);
    } else if (k == "AUTO") {
      nextlo("AUTOmatic-scale=", s.autoscale);
    } else if (k == "FORM") {
      nextlo("FORMatted=", s.formatted);
    } else if (k == "?   ") {
      parameter_block(s, nselected);
    } else {
      // Tells parse_block that the word is not one of this statement's options.
      return false;
    }
    return true;
  });
  (void)r;

  if (refused) return selection_refused("WRITe MAP", "no map written");
  if (undeclared) return;
  const bool hermitian = lxcryst().HERMFLAG;
  // A real map has no imaginary part to write. The name is dropped and the real part can still go
  // out.
  if (!s.ioutput.empty() && hermitian) {
    wrndie(-5, "XMAP", "Cannot write imaginary density (density is real)");
    s.ioutput.clear();
  }
  wrout(s.autoscale ? " XMAPX: map will be scaled." : " XMAPX: map will be written in [e]/A^3 units.");
  if (s.from < 1 || s.from > o.NRHOOBJ || !o.RHOOBJPTR(s.from).re.allocated()) {
    wrout(" %XMDOEVA-ERR: real space object " + slot_name(s.from) + " undefined.");
    wrndie(-5, "XMDOEVA", "object undefined.");
    return;
  }
  if (s.output.empty() && s.ioutput.empty()) {
    wrndie(-5, "XMAPX", " no output file specified.");
    return;
  }
  if (s.extend == "MOLE" && nselected == 0) {
    wrndie(-5, "XMAPX", " zero atom selection.");
    return;
  }
  xray_map_prepare();
  // Looked at again after the preparation, so that a stale unit, a missing mask or a map without
  // values ends the statement here.
  if (lxcryst().ASUSTALE || !ixcryst().RHOMASK.allocated() || !o.RHOOBJPTR(s.from).re.allocated()) return;
  Box box;
  if (!map_box(s, flags.span(), box)) return;
  wrout(extend_line(" XMAPX: extend NA=(", box));

  const bool ezd = s.type.substr(0, 3) == "EZD";
  const RhoParts& map = o.RHOOBJPTR(s.from);
  Part parts[2] = {{"real", s.output, 0, map.re.span(), {}, true},
                   {"imaginary", s.ioutput, 0, map.im.span(), {}, true}};
  std::vector<Part> open;
  for (Part& p : parts) {
    // EZD is a text format, so FORMatted=false has no effect on it.
    open_part(p, s.formatted || ezd);
    // The writers receive only parts with an open unit; if one file fails to open, the other is
    // still written.
    if (p.unit != 0) open.push_back(p);
  }
  if (open.empty()) return;
  if (ezd) xezdmap(open, box, s.autoscale, s.extend == "ASYM");
  else xmapx2(open, box, s.autoscale, s.formatted, s.extend == "ASYM");
  for (Part& p : open) close_part(p);
}

namespace {
// Constructed at program start, which ties the word MAP after WRITe to xmapx.
const XrayWordRegistrar write_map_word(XrayWords::Write, "MAP", xmapx);
}  // namespace

}  // namespace zeb
