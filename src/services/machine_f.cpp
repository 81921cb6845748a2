// File layer: numbered units 1..99 with versions of overwritten files, line and record I/O.
#include "services/machine_f.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "services/output.hpp"
#include "services/report.hpp"
#include "services/run_limits.hpp"
#include "services/state.hpp"

namespace zeb {
namespace {

struct UnitEntry {
  std::FILE* fp = nullptr;
  std::string path;         // the name the unit was opened with
  int iochan = 0;           // 0 closed, 1/-1 formatted/unformatted write, 10/-10 read
  long last_record = -1;    // offset of the last record read or written (for backspace)
  long line_end = -1;       // offset after the last line read, while nothing else moved the stream
  std::int64_t records = 0; // records read so far (line numbers in messages)
  bool write_failed = false;  // a record or a flush of this unit was lost
  bool created = false;       // this open made the file (so a failed one is removed)
  int kept_versions = 0;      // versions this open shifted up (name became name_1 ...)
};

std::array<UnitEntry, MAXUNIT + 1>& table() {
  static std::array<UnitEntry, MAXUNIT + 1> t;
  return t;
}

bool valid_unit(std::int64_t u) { return u >= 1 && u <= MAXUNIT; }

std::string rtrim(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return std::string(s.substr(0, n));
}

bool path_exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_regular(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string base_name(const std::string& p) {
  std::size_t k = p.rfind('/');
  return k == std::string::npos ? p : p.substr(k + 1);
}

// The standard streams carry their own FILE pointers.  The lines read one
// after another know their offsets without asking the stream (line_stream);
// every other use of a stream may move it, so it forgets them (stream_of).
std::FILE* line_stream(std::int64_t unit) {
  if (unit == 5) return stdin;
  if (unit == 6) return stdout;
  if (!valid_unit(unit)) return nullptr;
  return table()[static_cast<std::size_t>(unit)].fp;
}
std::FILE* stream_of(std::int64_t unit) {
  if (valid_unit(unit)) table()[static_cast<std::size_t>(unit)].line_end = -1;
  return line_stream(unit);
}

std::string version_name(const std::string& name, int k) { return k == 0 ? name : name + "_" + std::to_string(k); }

// Shift name -> name_1 -> ... before a new file of that name is written;
// returns how many names moved up, -1 when it refuses.
// Only regular files are versioned; a failed rename is reported and leaves
// the old file in place, so nothing is ever overwritten without its version.
int keep_versions(const std::string& name) {
  constexpr std::size_t kBuf = 132;
  if (name.size() + 3 > kBuf) {
    wrout(" %VOPEN-ERR: file name too long to keep versions: " + name);
    return -1;
  }
  int v = 1;
  for (;; ++v) {
    if (!path_exists(name + "_" + std::to_string(v))) break;
    if (v == 99) {
      wrout(" %VOPEN-ERR: > 99 versions present");
      return -1;
    }
  }
  for (int k = v - 1; k >= 0; --k) {
    if (std::rename(version_name(name, k).c_str(), version_name(name, k + 1).c_str()) != 0) {
      wrout(" %VOPEN-ERR: cannot keep the old version of " + name + " (" + std::strerror(errno) + ")");
      return -1;
    }
  }
  return v;
}

// A file that was not written completely is not left behind: it is removed
// and the versions its open shifted move back, so the old file has its name again.
void discard_written(const UnitEntry& e) {
  if (!e.created) return;  // a device, or a file appended to
  std::remove(e.path.c_str());
  for (int k = 0; k < e.kept_versions; ++k) std::rename(version_name(e.path, k + 1).c_str(), version_name(e.path, k).c_str());
}

// Records a lost write on the unit (kept until it closes) and clears the stream's flag.
bool note_write(std::int64_t unit, std::FILE* fp, bool ok) {
  if (ok && !std::ferror(fp)) return true;
  std::clearerr(fp);
  if (valid_unit(unit) && unit != 6) table()[static_cast<std::size_t>(unit)].write_failed = true;
  return false;
}

}  // namespace

void vopen(std::int64_t unit, std::string_view file, std::string_view form, std::string_view access,
           bool& error) {
  error = false;
  std::string fname = rtrim(file);
  if (fname == "$$INITIAL$$") {
    // Standard output is block-buffered for speed; the layers above flush it
    // at every prompt, shell command, stop and exit.
    static char buf[1 << 16];
    std::setvbuf(stdout, buf, _IOFBF, sizeof buf);
    for (auto& e : table()) e = UnitEntry{};
    table()[5].iochan = 10;
    table()[5].path = "INPUT";
    table()[6].iochan = 1;
    table()[6].path = "OUTPUT";
    return;
  }
  std::string f = rtrim(form), a = rtrim(access);
  if (f != "FORMATTED" && f != "UNFORMATTED") {
    wrout(" %VOPEN-ERR: unknown format qualifier \"" + std::string(form) + "\"");
    error = true;
    return;
  }
  if (!valid_unit(unit) || unit == 5 || unit == 6) {
    error = true;
    return;
  }
  if (!file_name_allowed(fname)) {
    wrout(" %VOPEN-ERR: file outside the working folder refused in this run: " + fname);
    error = true;
    return;
  }
  std::FILE* fp = nullptr;
  bool created = false;
  int kept = 0;
  if (a == "APPEND") {
    if (path_exists(fname)) fp = std::fopen(fname.c_str(), "ab");
  } else if (a == "READ") {
    fp = std::fopen(fname.c_str(), "rb");
  } else if (a == "WRITE") {
    if (path_exists(fname)) {
      if (is_regular(fname)) {
        kept = keep_versions(fname);
        if (kept < 0) {
          error = true;
          return;
        }
        fp = std::fopen(fname.c_str(), "wxb");
        created = fp != nullptr;
      } else {
        fp = std::fopen(fname.c_str(), "wb");  // a device or pipe: nothing to keep
      }
    } else {
      fp = std::fopen(fname.c_str(), "wxb");
      created = fp != nullptr;
    }
  } else {
    wrout(" %VOPEN-ERR: unknown access qualilifer \"" + std::string(access) + "\"");
    error = true;
    return;
  }
  if (!fp) {
    error = true;
    return;
  }
  UnitEntry& e = table()[static_cast<std::size_t>(unit)];
  if (e.fp) std::fclose(e.fp);
  e = UnitEntry{};
  e.fp = fp;
  e.path = fname;
  e.iochan = (f == "FORMATTED" ? 1 : -1) * (a == "READ" ? 10 : 1);
  e.created = created;
  e.kept_versions = kept;
}

namespace {

void close_unit(std::int64_t unit, std::string_view disposition, bool& error, bool report);

}  // namespace

void vclose(std::int64_t unit, std::string_view disposition, bool& error) { close_unit(unit, disposition, error, true); }

void discard_lost_units() {
  for (std::int64_t u = 1; u <= MAXUNIT; ++u) {
    bool error = false;
    if (table()[static_cast<std::size_t>(u)].write_failed) close_unit(u, "KEEP", error, false);
  }
}

namespace {

void close_unit(std::int64_t unit, std::string_view disposition, bool& error, bool report) {
  error = false;
  if (unit == 5 || unit == 6 || !valid_unit(unit)) return;
  UnitEntry& e = table()[static_cast<std::size_t>(unit)];
  bool lost = false;  // records of a file being written did not reach it
  if (e.fp) {
    bool writing = e.iochan == 1 || e.iochan == -1;
    if (writing && (std::fflush(e.fp) != 0 || std::ferror(e.fp))) e.write_failed = true;
    bool failed = std::fclose(e.fp) != 0;
    e.fp = nullptr;
    lost = writing && (e.write_failed || failed);
    if (lost) discard_written(e);
    else if (!failed && disposition.substr(0, 4) == "DELE") failed = std::remove(e.path.c_str()) != 0;
    if (failed || lost) {
      wrout(" %VCLOSE-ERR: error during close " + e.path);
      error = true;
    }
  }
  const std::string path = e.path;
  const bool restored = lost && e.created && e.kept_versions > 0;
  if (units().DISPLAY_UNIT == unit) {
    units().DISPLAY_UNIT = 6;
    if (timer().MESSAGE_LEVEL >= 5) wrout(" VCLOSE: Display file reset to OUTPUT.");
  }
  if (units().PRINT_UNIT == unit) {
    units().PRINT_UNIT = 6;
    if (timer().MESSAGE_LEVEL >= 5) wrout(" VCLOSE: Print file reset to OUTPUT.");
  }
  if (units().JOURNAL_UNIT == unit) units().JOURNAL_UNIT = -1;
  e = UnitEntry{};
  // An incomplete output file is an error under the abort rules.
  if (lost && report)
    wrndie(-1, "VCLOSE",
           "file " + path + " was not written completely and is not kept" +
               (restored ? "; its previous version has the name again" : ""));
}

}  // namespace

void vinqre(std::string_view what, std::string& name, std::int64_t maxlen, std::int64_t& len, bool& opened,
            bool& formatted, bool& writing, std::int64_t& unit) {
  opened = true;
  if (what.substr(0, 4) == "FILE") {
    std::string n = rtrim(name);
    if (n == "INPUT") {
      unit = 5;
    } else if (n == "OUTPUT") {
      unit = 6;
    } else {
      struct stat st;
      if (::stat(n.c_str(), &st) != 0) {
        opened = false;
        unit = -1;
        return;
      }
      opened = false;
      unit = -1;
      for (std::int64_t u = 1; u <= MAXUNIT; ++u) {
        const UnitEntry& e = table()[static_cast<std::size_t>(u)];
        if (!e.fp || u == 5 || u == 6) continue;
        struct stat su;
        if (::fstat(::fileno(e.fp), &su) == 0 && su.st_dev == st.st_dev && su.st_ino == st.st_ino) {
          opened = true;
          unit = u;
          break;
        }
      }
      if (!opened) return;
    }
  } else {
    if (!valid_unit(unit) || table()[static_cast<std::size_t>(unit)].iochan == 0) {
      opened = false;
      return;
    }
    std::string n;
    if (unit == 5) {
      n = "INPUT";
    } else if (unit == 6) {
      n = "OUTPUT";
    } else {
      n = base_name(table()[static_cast<std::size_t>(unit)].path);
    }
    if (static_cast<std::int64_t>(n.size()) > maxlen) n.resize(static_cast<std::size_t>(maxlen));
    n = rtrim(n);
    if (n.empty()) n = "?";
    name = n;
    len = static_cast<std::int64_t>(n.size());
  }
  if (opened && valid_unit(unit)) {
    switch (table()[static_cast<std::size_t>(unit)].iochan) {
      case 1: formatted = true, writing = true; break;
      case 10: formatted = true, writing = false; break;
      case -1: formatted = false, writing = true; break;
      case -10: formatted = false, writing = false; break;
      default: break;
    }
  }
}

void vchktt(std::int64_t unit, bool& terminal) { terminal = unit == 5 && ::isatty(0) == 1; }

void getlin(std::int64_t unit, std::string& line, std::int64_t maxlen, std::int64_t& len, bool& eof, bool& error) {
  std::FILE* fp = line_stream(unit);
  if (!fp) {
    error = true;
    line.assign(1, ' ');
    len = 1;
    return;
  }
  // The record buffer keeps its room from line to line.
  static std::string rec;
  bool at_eof = false;
  if (!unit_read_line(unit, rec, at_eof)) {
    if (at_eof) {
      eof = true;
    } else {
      error = true;
      wrout(" %GETLIN-ERR: ERROR reading stream file");
      wrout(" UNIT=" + std::to_string(unit));
      wrout(" COMLYN=" + rec.substr(0, 80));
    }
    line.assign(1, ' ');
    len = 1;
    return;
  }
  std::size_t n = rec.size();
  while (n > 0 && rec[n - 1] == ' ') --n;
  // One position stays free for the appended blank; a longer record is cut
  // with a warning naming where it came from.
  std::size_t room = maxlen > 1 ? static_cast<std::size_t>(maxlen - 1) : 0;
  if (n > room) {
    wrout(" %GETLIN-WRN: " + unit_position(unit) + " is longer than " + std::to_string(room) +
          " characters; the rest is ignored");
    n = room;
    while (n > 0 && rec[n - 1] == ' ') --n;
  }
  line.assign(rec, 0, n);
  line.push_back(' ');
  len = static_cast<std::int64_t>(line.size());
}

void vpromp(std::int64_t, std::string_view prompt) {
  wrpart(prompt);
  flush_stdout();
}

void xxnxtfi(std::string& name, std::int64_t maxlen) {
  std::size_t colon = name.find(':');
  if (colon == std::string::npos || colon < 1) return;
  std::string var = name.substr(0, colon);
  const char* v = std::getenv(var.c_str());
  std::string value = v ? rtrim(std::string(v).substr(0, 132)) : std::string();
  if (value.empty()) {
    dsperr("XXNXTFI", "invalid or unknown path-name: \"" + var + "\"");
    return;
  }
  std::string out = value + "/" + name.substr(colon + 1);
  if (static_cast<std::int64_t>(out.size()) > maxlen) {
    wrout(" %XXNXTFI-ERR: expanded file name longer than " + std::to_string(maxlen) + " characters: " + out);
    return;
  }
  name = out;
}

void nextversion(std::string& name) {
  std::size_t L = rtrim(name).size();
  name.resize(L);
  std::size_t d = L;
  while (d > 0 && name[d - 1] >= '0' && name[d - 1] <= '9') --d;
  std::size_t ndig = L - d;
  if (L >= 3 && ndig >= 1 && ndig <= 5 && d >= 3 && name[d - 1] == '_') {
    long v = std::strtol(name.c_str() + d, nullptr, 10) + 1;
    name = name.substr(0, d) + std::to_string(v);
  } else {
    name += "_1";
  }
}

bool unit_write_line(std::int64_t unit, std::string_view text) {
  std::FILE* fp = stream_of(unit);
  if (!fp || unit == 5) return false;
  count_output(text.size() + 1);
  if (unit != 6) table()[static_cast<std::size_t>(unit)].last_record = std::ftell(fp);
  std::fwrite(text.data(), 1, text.size(), fp);
  std::fputc('\n', fp);
  return note_write(unit, fp, true);
}

bool unit_read_line(std::int64_t unit, std::string& text, bool& eof) {
  eof = false;
  text.clear();
  std::FILE* fp = line_stream(unit);
  if (!fp) return false;
  UnitEntry* e = valid_unit(unit) ? &table()[static_cast<std::size_t>(unit)] : nullptr;
  // A unit is read in the form it was opened with: text from an unformatted
  // unit is a read error, as a record from a formatted one is.
  if (e && (e->iochan == -1 || e->iochan == -10)) return false;
  if (e && unit != 5) e->last_record = e->line_end >= 0 ? e->line_end : std::ftell(fp);
  if (e) e->line_end = -1;  // known again only once this line is read
  // One buffer for every line read, searched for the newline in one call.
  struct LineBuffer {
    char* data = nullptr;
    std::size_t room = 0;
    ~LineBuffer() { std::free(data); }
  };
  static LineBuffer buf;
  const ssize_t n = ::getdelim(&buf.data, &buf.room, '\n', fp);
  if (std::ferror(fp)) return false;
  if (n <= 0) {
    eof = true;
    return false;
  }
  if (e && unit != 5 && e->last_record >= 0) e->line_end = e->last_record + static_cast<long>(n);
  std::size_t len = static_cast<std::size_t>(n);
  if (buf.data[len - 1] == '\n') --len;
  text.assign(buf.data, len);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (e) ++e->records;
  return true;
}

bool unit_write_record(std::int64_t unit, std::span<const std::byte> bytes) {
  std::FILE* fp = stream_of(unit);
  if (!fp || unit == 5 || unit == 6) return false;
  if (bytes.size() > 0x7fffffffu) return false;
  count_output(bytes.size() + 8);
  table()[static_cast<std::size_t>(unit)].last_record = std::ftell(fp);
  std::int32_t n = static_cast<std::int32_t>(bytes.size());
  std::fwrite(&n, 4, 1, fp);
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), fp);
  std::fwrite(&n, 4, 1, fp);
  return note_write(unit, fp, true);
}

bool unit_read_record(std::int64_t unit, std::vector<std::byte>& bytes, bool& eof) {
  eof = false;
  bytes.clear();
  std::FILE* fp = stream_of(unit);
  if (!fp || unit == 5 || unit == 6) return false;
  if (table()[static_cast<std::size_t>(unit)].iochan > 0) return false;  // opened formatted
  table()[static_cast<std::size_t>(unit)].last_record = std::ftell(fp);
  std::int32_t n = 0, m = 0;
  std::size_t got = std::fread(&n, 1, 4, fp);
  if (got == 0 && std::feof(fp)) {
    eof = true;
    return false;
  }
  if (got != 4 || n < 0) return false;
  // Check the trailing length word before trusting the leading one with memory.
  long start = std::ftell(fp);
  if (std::fseek(fp, n, SEEK_CUR) != 0 || std::fread(&m, 1, 4, fp) != 4 || m != n) return false;
  std::fseek(fp, start, SEEK_SET);
  bytes.resize(static_cast<std::size_t>(n));
  if (n > 0 && std::fread(bytes.data(), 1, bytes.size(), fp) != bytes.size()) return false;
  std::fseek(fp, 4, SEEK_CUR);
  ++table()[static_cast<std::size_t>(unit)].records;
  return true;
}

bool unit_rewind(std::int64_t unit) {
  std::FILE* fp = stream_of(unit);
  if (!fp || unit == 6) return false;
  std::clearerr(fp);
  if (unit == 5) return std::fseek(fp, 0, SEEK_SET) == 0;
  table()[static_cast<std::size_t>(unit)].records = 0;
  return std::fseek(fp, 0, SEEK_SET) == 0;
}

bool unit_backspace(std::int64_t unit) {
  std::FILE* fp = stream_of(unit);
  if (!fp || !valid_unit(unit) || unit == 5 || unit == 6) return false;
  UnitEntry& e = table()[static_cast<std::size_t>(unit)];
  if (e.last_record < 0) return false;
  std::clearerr(fp);
  bool ok = std::fseek(fp, e.last_record, SEEK_SET) == 0;
  e.last_record = -1;
  if (e.records > 0) --e.records;
  return ok;
}

bool unit_flush(std::int64_t unit) {
  std::FILE* fp = stream_of(unit);
  return fp && note_write(unit, fp, std::fflush(fp) == 0);
}

void flush_kept(std::int64_t unit) {
  (void)unit_flush(unit);  // a failed flush is reported when the unit closes
}

std::string unit_position(std::int64_t unit) {
  if (!valid_unit(unit)) return "unit " + std::to_string(unit);
  const UnitEntry& e = table()[static_cast<std::size_t>(unit)];
  return "line " + std::to_string(e.records) + " of " +
         (unit == 5 ? std::string("standard input") : "file " + base_name(e.path));
}

bool unit_is_open(std::int64_t unit) { return valid_unit(unit) && table()[static_cast<std::size_t>(unit)].iochan != 0; }

std::string unit_path(std::int64_t unit) {
  if (!valid_unit(unit) || unit == 5 || unit == 6) return std::string();
  return table()[static_cast<std::size_t>(unit)].path;
}

std::vector<std::string> flush_units() {
  std::vector<std::string> failed;
  for (std::int64_t u = 1; u <= MAXUNIT; ++u) {
    const UnitEntry& e = table()[static_cast<std::size_t>(u)];
    if (e.fp && (e.iochan == 1 || e.iochan == -1) && !note_write(u, e.fp, std::fflush(e.fp) == 0))
      failed.push_back(e.path);
  }
  std::fflush(stdout);
  return failed;
}

// ---- records ----

RecordBuilder& RecordBuilder::put_i8(std::int64_t v) {
  auto p = reinterpret_cast<const std::byte*>(&v);
  buf_.insert(buf_.end(), p, p + 8);
  return *this;
}
RecordBuilder& RecordBuilder::put_i4(std::int32_t v) {
  auto p = reinterpret_cast<const std::byte*>(&v);
  buf_.insert(buf_.end(), p, p + 4);
  return *this;
}
RecordBuilder& RecordBuilder::put_r8(double v) {
  auto p = reinterpret_cast<const std::byte*>(&v);
  buf_.insert(buf_.end(), p, p + 8);
  return *this;
}
RecordBuilder& RecordBuilder::put_r4(float v) {
  auto p = reinterpret_cast<const std::byte*>(&v);
  buf_.insert(buf_.end(), p, p + 4);
  return *this;
}
RecordBuilder& RecordBuilder::put_text(std::string_view s, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) buf_.push_back(static_cast<std::byte>(k < s.size() ? s[k] : ' '));
  return *this;
}

bool RecordParser::take(void* dst, std::size_t n) {
  if (b_.size() - pos_ < n) return false;
  std::memcpy(dst, b_.data() + pos_, n);
  pos_ += n;
  return true;
}
bool RecordParser::get_i8(std::int64_t& v) { return take(&v, 8); }
bool RecordParser::get_i4(std::int32_t& v) { return take(&v, 4); }
bool RecordParser::get_r8(double& v) { return take(&v, 8); }
bool RecordParser::get_r4(float& v) { return take(&v, 4); }
bool RecordParser::get_text(std::string& s, std::size_t n) {
  if (b_.size() - pos_ < n) return false;
  s.assign(reinterpret_cast<const char*>(b_.data() + pos_), n);
  pos_ += n;
  return true;
}

}  // namespace zeb
