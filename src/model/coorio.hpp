// Coordinate files in PDB columns: ATOM/HETATM records read through the command input, and WRITe COORdinate.
#pragma once

// Usual usage:
//   COOR @model.pdb            the COORdinate parser hands every word to cread
//   WRITe COORdinate OUTPut=out.pdb FORMat=PDBO END   -> cwrite -> cwrit2
// The line layouts are kept apart from the statement code (decode_atom_line,
// atom_line) so that they can be tested and timed alone.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "services/vec1.hpp"

namespace zeb {

// One ATOM/HETATM line decoded by columns.
struct AtomRecord {
  std::string name, resname, resid, segid;  // leading blanks removed (segid as read), trailing dropped
  double x = 0, y = 0, z = 0, q = 0, b = 0;
  bool resid_too_wide = false;  // columns 23 and 27 both used
  std::string resid_field;      // columns 23-27 as read (for the message)
  std::string why;              // what is wrong with a refused line
};
// Decodes a line (columns beyond its end read as blanks).  False, with the
// reason in rec.why, when the line ends before its z field does or a numeric
// field is not a real number.
[[nodiscard]] bool decode_atom_line(std::string_view line, bool convert_chain, AtomRecord& rec);

// A fixed-column real: blanks ignored, a written point overrides the implied
// decimals, an empty field is 0.  False when the field is no number.
[[nodiscard]] bool read_fixed_real(std::string_view field, int decimals, double& value);

// The layouts WRITe COORdinate offers.
enum class CoorLayout { Zeb, Pdbo, Pdba, Pdbh };

// The fields of one written line.
struct AtomLineFields {
  std::int64_t serial = 0;
  std::string_view name, resname, resid, segid, chemical;
  double x = 0, y = 0, z = 0, q = 0, b = 0;
};
// One line of the layout; too_wide is set when a number did not fit its
// column (it is then written as asterisks).  False when the serial cannot
// be encoded (msg says why).
[[nodiscard]] bool atom_line(const AtomLineFields& f, CoorLayout layout, std::string& line, bool& too_wide, std::string& msg);

// The five arrays (x, y, z, B and Q columns) of the coordinate set named by
// a disposition word: MAIN, COMP, REFE or DERI.  False for any other word.
struct CoordSet {
  Vec1<double>*x, *y, *z, *b, *q;
};
[[nodiscard]] bool coordinate_set(std::string_view name, CoordSet& s);

// What the records of one COORdinate statement replaced, in the order they
// were stored: a statement refused for a damaged record puts it back.  One
// statement at a time notes into a log that keeps its room for the next, so
// that reading a file allocates nothing per record.
class CoorUndo {
 public:
  CoorUndo();
  ~CoorUndo();
  CoorUndo(const CoorUndo&) = delete;
  CoorUndo& operator=(const CoorUndo&) = delete;
  // Before a record stores into atom i of the set.
  void note(const CoordSet& set, std::int64_t i);
  // Every value noted back in its place, the last first.
  void undo();

  struct Entry {
    std::int32_t atom, set;  // set: its place in sets_
    double x, y, z, b, q;
  };

 private:
  std::vector<Entry>& log_;
  std::vector<CoordSet> sets_;  // the sets stored into (at most the four)
};

// cread: reads the ATOM/HETATM records that start at the current word into
// the target set; returns with the first word that is no record.  False,
// after reporting it, at a record that does not read whole (the reading
// stops there; what the records stored before it is noted in undo).
[[nodiscard]] bool cread(const CoordSet& set, std::span<const std::int64_t> flags, bool convert_chain, CoorUndo& undo);

// A statement refused for a coordinate record that did not read whole:
// " ROUTINE: refused, ...; what", then the abort rules (level -5).  Where
// the run goes on, the statement's words are passed over to its END: what
// the data file that held the record still holds is not read, and when its
// END was not among that, the words that follow it up to an END.  The END
// level the statement opened is closed.
void refuse_damaged_record(std::string_view routine, std::string_view what);

// cwrite: the WRITe COORdinate sub-statement (reads its own words until END).
void cwrite();

// cwrit2: writes the selected atoms of one set to the named file.
void cwrit2(const std::string& file, const Vec1<double>& x, const Vec1<double>& y, const Vec1<double>& z,
            const Vec1<double>& bcol, const Vec1<double>& qcol, std::span<const std::int64_t> flags, std::int64_t nsel,
            std::string_view format);

}  // namespace zeb
