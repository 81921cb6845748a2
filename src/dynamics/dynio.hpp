// Trajectory files: the binary and text formats, the frame writer, the input options and frame reader, READ and WRITe TRAJectory, and MERGe.
#pragma once

// Usual usage, writing (the caller opens and closes the unit):
//   TrajOutput out{unit, ascii, "12Z6", 10000.0, 800.0, delta, nsavc};
//   bool first = true;
//   writtc(out, "CORD", natom, x, y, z, freeat, step, first);   // once per frame
// Reading (PICK, MODEs, MERGe and READ TRAJectory):
//   TrajInput in(20); dynset("INIT", used, in);
//   ... dynset("PARSE", used, in) for every word of the caller's loop ...
//   TrajReading rd;                                   // rd.QFIRST is true
//   do { readdc(natom, x, y, z, rd, in); use the frame unless rd.EOF_FLAG || rd.ERROR; }
//   while (!rd.DONE);
// Coordinate arrays are 0-based spans of at least natom elements; atom
// numbers in free-atom lists are 1-based.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "services/heap_array.hpp"

namespace zeb {

// One ps in the internal time unit: the time step WRITe TRAJectory records.
constexpr double PS_IN_AKMA = 20.45482949774598;

// ---- The item list of the text form ----

// A parsed FORMat: the integer fields I, Z, O and B (Fortran edit
// descriptors, width w and optional minimum digits .m), blanks nX, repeat
// counts and parenthesised groups, flattened.  A line that runs out of fields
// starts the next line at `revert` (the last top-level group, else the start).
struct TrajItemList {
  struct Field {
    char kind = 'Z';  // 'I', 'Z', 'O', 'B' or 'X' (width columns skipped)
    int width = 6;
    int digits = 0;   // minimum digits (0: none)
  };
  std::vector<Field> fields;
  std::size_t revert = 0;

  // False with a reason for anything beyond that notation, a list without an
  // integer field (after the reversion point too) or more than 4096 fields.
  [[nodiscard]] bool parse(std::string_view form, std::string& why);
};

// The lines of one frame's integers under the list; `overflow` counts the
// fields written as asterisks (value negative under Z, O, B or too wide).
void format_frame_ints(const TrajItemList& list, std::span<const std::int64_t> values,
                       std::vector<std::string>& lines, std::int64_t& overflow);

// ---- Writer ----

// What stays the same for every frame of one output file.
struct TrajOutput {
  std::int64_t unit = 0;       // open for writing: unformatted, or formatted when ascii
  bool ascii = false;
  std::string form = "12Z6";   // text form: the item list (10 characters kept)
  double scale = 10000.0;      // text form: stored integer = trunc(scale * (x + offset))
  double offset = 800.0;
  double delta = 0.0;          // time step in the internal unit (header only)
  std::int64_t nsavc = 1;      // steps between frames (header only)
};

// writtc: one frame, and the file header before it while qfirst is true
// (qfirst is false afterwards).  The first frame holds atoms 1..natom, later
// frames the atoms of freeat in list order.  A unit below 1 is reported
// ("WRITEV", "invalid logical unit", level -3) and nothing is written.
// False when the frame did not reach the file (reported as "%WRITEC-ERR"):
// a writer of many frames stops there, as the file is lost.
[[nodiscard]] bool writtc(const TrajOutput& out, std::string_view hdr, std::int64_t natom, std::span<const double> x,
            std::span<const double> y, std::span<const double> z, std::span<const std::int64_t> freeat,
            std::int64_t istart, bool& qfirst);
// writt2: the same with the three integer work arrays (natom each) of the text form supplied.
[[nodiscard]] bool writt2(const TrajOutput& out, std::string_view hdr, std::int64_t natom, std::span<const double> x,
            std::span<const double> y, std::span<const double> z, std::span<const std::int64_t> freeat,
            std::int64_t istart, bool& qfirst, std::span<std::int64_t> ix, std::span<std::int64_t> iy,
            std::span<std::int64_t> iz);

// ---- Input options and frame reader ----

// The options of dynset, owned by the caller.
struct TrajInput {
  std::int64_t BEGIN = 1, SKIP = 1, STOP = 999999;
  bool QFORM = false;
  std::int64_t NUNIT = 0;
  std::vector<std::int64_t> FLIST;  // MXLIST units
  explicit TrajInput(std::int64_t mxlist) : FLIST(static_cast<std::size_t>(mxlist), 0) {}
  std::int64_t MXLIST() const { return static_cast<std::int64_t>(FLIST.size()); }
};

// The reading state, owned by the caller (EOF_FLAG is the reader's EOF).
struct TrajReading {
  bool QFIRST = true, DONE = false, EOF_FLAG = false, ERROR = false;
  std::int64_t UNIT = 0, ISTEP = 0;
  double DELTA = 0.0;
  std::string HDR = "CORD";
};

// dynset("INIT"): the defaults (files already open stay open); dynset("PARSE"):
// BEGIn=, SKIP=, STOP=, ASCIi= and INPUt= (opens the file) from the current
// word, used telling whether the word was one of them.
void dynset(std::string_view mode, bool& used, TrajInput& in);

// readdc: the next selected frame of the file list into x, y, z (all natom
// atoms; the atoms a frame does not store keep the file's first-frame
// values).  A call that returns EOF_FLAG or ERROR delivered no frame and left
// x, y, z alone; DONE ends the reading.  Every header value is checked
// against the file and the structure before it is used.
void readdc(std::int64_t natom, std::span<double> x, std::span<double> y, std::span<double> z, TrajReading& rd,
            TrajInput& in);

// ---- The trajectory state (WRITe TRAJectory and the reader's work arrays) ----

struct TrajState {
  // itrtra
  std::int64_t WSEL_COUNT = 0;
  HeapArray<std::int64_t> WSEL_ARRAY;  // flags until the file is started, then the atom list
  std::int64_t WTRAJ_UNIT = 6;          // 6: no trajectory file held
  std::string WTRAJ_PATH;               // the file behind WTRAJ_UNIT (a CLOSE may have freed the unit)
  // The frame reader's work arrays (one reading at a time in the process).
  HeapArray<float> RTRAJ_BUFFER;        // one binary frame, x y z (3 natom)
  HeapArray<std::int64_t> RTRAJ_FREE;   // the current file's free atoms
  HeapArray<std::int64_t> RTRAJ_IX, RTRAJ_IY, RTRAJ_IZ;
  HeapArray<double> RTRAJ_FRAME;        // the current file's frame, x y z (3 natom)
  std::int64_t RTRAJ_NATOM = 0;
  // ltrtra
  bool WTRAJ_FIRST = true, WTRAJ_ASCII = false, WTRAJ_INIT = true;
  // trtra, strtra and the output file name
  double WTRAJ_SCALE = 10000.0, WTRAJ_OFFSET = 800.0;
  std::string WTRAJ_FORMAT = "12Z6";
  std::string WTRAJ_FILE = "OUTPUT";

  [[nodiscard]] bool reader_allocated() const { return RTRAJ_IZ.allocated(); }
};
TrajState& trtra();

// Start-up and release (teardown, and whenever the atom list changes).
void trtini();
void trtfre();

// READ TRAJectory (the READ statement's TRAJ and DYNA qualifiers).
void readdp();
// WRITe TRAJectory.
void trtdyn();
// DYNAmics MERGe.
void trjmerge();

// A FORMat value read by a statement: true when the trajectory item list accepts it
// (otherwise reported as a parse error of routine).
[[nodiscard]] bool check_traj_format(std::string_view routine, const std::string& form);

}  // namespace zeb
