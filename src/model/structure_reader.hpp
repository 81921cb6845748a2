// What the two structure-file readers share: the counted line source, the first failure and its report, and the image of a file checked and committed whole.
#pragma once

// Usual usage (a reader of one file form):
//   class MyReader : public StructureReader { ... bool read(StructureImage& img); };   // read() validates
//   MyReader reader(unit);  StructureImage img;
//   if (reader.read(img)) img.commit();  else reader.report_failure("MYRDR");

#include <cstdint>
#include <string>
#include <vector>

namespace zeb {

// Reads lines from the unit of the current input stream and counts them
// (line 1 is the line that held the statement's keyword).
struct LineSource {
  std::int64_t unit = 0;
  std::int64_t line = 1;
  bool eof = false, error = false;
  // False (with eof or error set) when no line could be read.
  [[nodiscard]] bool next(std::string& text);
  // After a failed read from an included file: the file's remaining lines
  // are consumed, so that none of them reaches the command reader as a
  // statement (a damaged structure file must not run as a script).
  void drain_included();
};

// Where the records of a structure file come from: the current input
// stream's unit.  A loop's replay gives the statement the lines the reader
// read on its first pass, which hold the keyword but not the records the
// structure reader took from the file itself: the file is then opened anew
// at the line after the keyword.  Records written into the script itself
// cannot be read again so (not ok: reported, by the abort rules).
class RecordsInput {
 public:
  explicit RecordsInput(const std::string& who);
  ~RecordsInput();
  RecordsInput(const RecordsInput&) = delete;
  RecordsInput& operator=(const RecordsInput&) = delete;
  [[nodiscard]] bool ok() const { return unit_ != 0; }
  [[nodiscard]] std::int64_t unit() const { return unit_; }

 private:
  std::int64_t unit_ = 0;
  bool own_ = false;  // opened here, closed at the end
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
  [[nodiscard]] bool fail(const std::string& reason, std::int64_t line = -1);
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

  [[nodiscard]] bool validate(std::int64_t& bad_line, std::string& why) const;
  // Appends to the structure (atom numbers shifted by the old NATOM) and
  // replaces the title when the file had one.
  void commit() const;
};

}  // namespace zeb
