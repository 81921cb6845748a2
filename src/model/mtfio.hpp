// The molecular structure's status report and reset, the STRUcture statement and the tagged structure file.
#pragma once

// Usual usage: STRUcture @file END reads a tagged file (its first line,
// "data_zeb_mtf", is the DATA keyword); WRITe STRUcture OUTPut=file END
// writes one (mtfwrt).  A read is checked as a whole before anything joins
// the structure: a bad file changes neither the structure nor the title.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zeb {

// Empties the structure (all counts 0; the arrays keep their contents).
void mtfres();
// The five status lines (at MESSAGE_LEVEL 5 or more).
void show();
// The STRUcture statement.
void mtfprs();
// Reads a tagged structure file from the current input stream and appends it.
void mtfrdr();
// Writes the structure as a tagged structure file ("OUTPUT": standard output).
void mtfwrt(const std::string& file);

// Row squeezing, and the escaping of apostrophes and backslashes in names.
std::string strcrunch(std::string_view row);
std::string strprimesc(std::string_view source, std::size_t dest_len);
std::string strprimunesc(std::string_view source, std::size_t dest_len);

// ---- Shared by the structure-file readers ----

// Reads lines from the unit of the current input stream and counts them
// (line 1 is the line that held the statement's keyword).
struct LineSource {
  std::int64_t unit = 0;
  std::int64_t line = 1;
  bool eof = false, error = false;
  // False (with eof or error set) when no line could be read.
  bool next(std::string& text);
  // After a failed read from an included file: the file's remaining lines
  // are consumed, so that none of them reaches the command reader as a
  // statement (a damaged structure file must not run as a script).
  void drain_included();
};

// The part both readers share: the line source and the first failure.
class StructureReader {
 public:
  explicit StructureReader(std::int64_t unit) { src_.unit = unit; }
  // After a failed read: INPUT_EOF or ERROR_FLAG set, the two " %WHO-ERR:"
  // lines (which kind, then line and reason), the rest of an included file consumed.
  void report_failure(const std::string& who);
  void drain() { src_.drain_included(); }
  std::int64_t bad_line = 0;
  std::string why;

 protected:
  // Keeps the first reason, at `line` (the current line when -1); false.
  bool fail(const std::string& reason, std::int64_t line = -1);
  LineSource src_;
};

// The commit step shared by both readers: everything the file holds, with
// atom numbers counted from 1 in the file.  validate() checks the references
// and the exclusion and group invariants against the file's own atom count;
// on failure it names the offending line.
struct StructureImage {
  struct Atom {
    std::string segid, resid, resname, name, chemical;
    double charge = 0, mass = 0;
  };
  std::vector<Atom> atoms;
  std::vector<std::int64_t> bonds, angles, dihedrals, impropers;  // 2, 3, 4, 4 atoms each
  std::vector<std::int64_t> inb, iblo, groups;
  // Line of the file where each entry was read (for the report).
  std::vector<std::int64_t> bond_line, angle_line, dihedral_line, improper_line, inb_line, iblo_line, group_line;
  std::int64_t iblo_end_line = 0, group_end_line = 0;
  std::vector<std::string> title;
  bool replace_title = false;

  bool validate(std::int64_t& bad_line, std::string& why) const;
  // Appends to the structure (atom numbers shifted by the old NATOM) and
  // replaces the title when the file had one.
  void commit() const;
};

}  // namespace zeb
