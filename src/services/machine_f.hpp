// File layer: numbered units 1..99 with versions of overwritten files, line and record I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zeb {

constexpr std::int64_t MAXUNIT = 99;

// vopen(unit, file, form, access, error): "FORMATTED"/"UNFORMATTED",
// "READ"/"WRITE"/"APPEND".  The name "$$INITIAL$$" initialises the layer.
// A file opened for WRITE is written under a temporary name in its folder and
// takes its name when it closes; an existing file then becomes name_1 (older
// ones shift up to name_99), and no version another run has just made is
// ever replaced.  APPEND writes in place, one whole record at a time.
void vopen(std::int64_t unit, std::string_view file, std::string_view form, std::string_view access,
           bool& error);
// vclose(unit, disposition, error): "DELE..." deletes the file (one still
// being written never takes its name); units 5 and 6 never close.  A file
// being written whose records did not all reach it is removed, the old file
// keeping its name, and reported as an error.
void vclose(std::int64_t unit, std::string_view disposition, bool& error);
// At a stop through die: every file being written is closed as vclose does
// (the complete ones take their names, the lost ones are removed), without
// another report.
void close_units_at_stop();
// Before a shell command runs: every file still being written takes its name
// beside its temporary (a second link), the older file moving up to name_1 as
// at a close, so that the command finds what the script has written so far
// under its name.
void show_open_files();
// After the command: those files give their names back, so that they have
// them for good only once they are complete, and the older files take theirs
// back (wherever other runs closing the same names have moved them since).
// A name the command gave a file (a move, a second link) keeps it as the
// command left it: the unit writes on in a fresh file holding the same.
void hide_open_files();
// From a signal handler (async-signal-safe): removes the files being written
// (their temporaries and, while a shell command runs, the names they were
// shown under, the older versions taking their names back); false when one
// of them could not be removed.
[[nodiscard]] bool settle_files_at_signal();
// From a signal handler, after settle_files_at_signal: one line on standard
// output for each file not removed and each older version that could not
// take its name back (none when all went well).
void report_files_at_signal();
// vinqre("FILE"|"UNIT", name, maxlen, len, opened, formatted, writing, unit).
void vinqre(std::string_view what, std::string& name, std::int64_t maxlen, std::int64_t& len, bool& opened,
            bool& formatted, bool& writing, std::int64_t& unit);
// vchktt(unit, terminal): true when the unit is standard input and that is a terminal.
void vchktt(std::int64_t unit, bool& terminal);
// getlin(unit, line, maxlen, len, eof, error): one record without trailing
// blanks plus one appended blank (len counts it); eof/error are only set.
// *cut, when given, tells whether the record was longer than maxlen - 1 and
// lost its rest.
void getlin(std::int64_t unit, std::string& line, std::int64_t maxlen, std::int64_t& len, bool& eof, bool& error,
            bool* cut = nullptr);
// vpromp(unit, prompt): the prompt on standard output, line left open.
void vpromp(std::int64_t unit, std::string_view prompt);
// xxnxtfi(name, maxlen): a leading NAME: becomes the variable's value and "/".
void xxnxtfi(std::string& name, std::int64_t maxlen);
// nextversion(name): run -> run_1, run_9 -> run_10.
void nextversion(std::string& name);

// ---- Record access on open units (beyond the open, read and write routines) ----

// Formatted record; false on a write error.
[[nodiscard]] bool unit_write_line(std::int64_t unit, std::string_view text);
// Formatted record as read, without the line end; false with eof at end of
// file.  Each read fails on a unit opened in the other form.
[[nodiscard]] bool unit_read_line(std::int64_t unit, std::string& text, bool& eof);
// Unformatted sequential record in the gfortran convention: a 4-byte length
// before and after the bytes.
[[nodiscard]] bool unit_write_record(std::int64_t unit, std::span<const std::byte> bytes);
// Reads one unformatted record; false with eof at a clean end of file, false
// with eof clear for a damaged record (length words disagree, truncation).
[[nodiscard]] bool unit_read_record(std::int64_t unit, std::vector<std::byte>& bytes, bool& eof);
[[nodiscard]] bool unit_rewind(std::int64_t unit);
// Back over the last record read (formatted or unformatted).
[[nodiscard]] bool unit_backspace(std::int64_t unit);
[[nodiscard]] bool unit_flush(std::int64_t unit);
// True once a record or a flush of the unit was lost (its close then removes the file).
[[nodiscard]] bool unit_write_lost(std::int64_t unit);
// The flush at the end of a statement: a failure is kept on the unit and its
// close reports it, as for a lost record.
void flush_kept(std::int64_t unit);
[[nodiscard]] bool unit_is_open(std::int64_t unit);
// Where the record last read on the unit came from, for messages:
// "line N of file NAME" or "line N of standard input".
std::string unit_position(std::int64_t unit);
// Full path the unit was opened with ("" for the standard units).
std::string unit_path(std::int64_t unit);
// Flush every open output unit (end of a statement); returns the files
// whose pending records could not be written.
std::vector<std::string> flush_units();

// Building and parsing unformatted records (native little-endian layout).
class RecordBuilder {
 public:
  RecordBuilder& put_i8(std::int64_t v);
  RecordBuilder& put_i4(std::int32_t v);
  RecordBuilder& put_r8(double v);
  RecordBuilder& put_r4(float v);
  // Exactly n characters, blank-padded or cut.
  RecordBuilder& put_text(std::string_view s, std::size_t n);
  std::span<const std::byte> bytes() const { return buf_; }
  void clear() { buf_.clear(); }

 private:
  std::vector<std::byte> buf_;
};

class RecordParser {
 public:
  explicit RecordParser(std::span<const std::byte> bytes) : b_(bytes) {}
  // Each getter returns false (and leaves v) when the record is too short.
  [[nodiscard]] bool get_i8(std::int64_t& v);
  [[nodiscard]] bool get_i4(std::int32_t& v);
  [[nodiscard]] bool get_r8(double& v);
  [[nodiscard]] bool get_r4(float& v);
  [[nodiscard]] bool get_text(std::string& s, std::size_t n);
  std::size_t remaining() const { return b_.size() - pos_; }

 private:
  [[nodiscard]] bool take(void* dst, std::size_t n);
  std::span<const std::byte> b_;
  std::size_t pos_ = 0;
};

}  // namespace zeb
