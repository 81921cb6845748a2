// File layer: numbered units 1..99 with versions of overwritten files, line and record I/O.
#include "services/machine_f.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "services/machine_c.hpp"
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
  std::string temp;           // written under this name until it closes ("" when in place)
  std::string key;            // the requested file's folder (resolved) and name, to find it while open
  bool had_old = false;       // a file of the requested name existed when it opened
  bool append = false;        // appended in place, one whole record per write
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

// ---- Files written under a temporary name ----
//
// A file opened for WRITE is written as NAME.zeb-PID-N.tmp in its own folder
// (a rename is atomic only within one file system) and takes its name when it
// closes complete; so no signal, full disk or crash leaves half a file under
// the requested name.  The temporary names sit in a fixed table that the stop
// signals' handler can reach with async-signal-safe calls alone.

// A file still being written is shown to a shell command under its name while
// the command runs: as a second link beside its temporary, or moved there
// where the file system has no links.
constexpr std::sig_atomic_t kLinked = 1, kMoved = 2;

struct TempSlot {
  volatile std::sig_atomic_t live;   // path is a temporary to remove at a signal
  volatile std::sig_atomic_t shown;  // 0, kLinked or kMoved: the file also has its name
  int kept;                          // while shown: the names that moved up for it
  dev_t dev;                         // while shown: the file, to know it under a name
  ino_t ino;
  char path[PATH_MAX];               // the temporary
  char name[PATH_MAX];               // while shown: the requested name
  int trouble;                       // at a signal: what could not be done for it
};
// Zero before the program starts: the handler never meets a first use.
TempSlot temp_slot_table[MAXUNIT + 1];
std::span<TempSlot> temp_slots() { return temp_slot_table; }
TempSlot& slot_of(std::int64_t unit) { return temp_slots()[static_cast<std::size_t>(unit)]; }

void hold_temp(std::int64_t unit, const std::string& path) {
  TempSlot& s = slot_of(unit);
  s.live = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(s.path, path.c_str(), path.size() + 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  s.live = 1;
}
void drop_temp(std::int64_t unit) {
  slot_of(unit).live = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// From here to take_back_name, only async-signal-safe calls: the stop
// signals' handler uses these too.

// NAME_k (NAME itself for k = 0, k <= 99) into out; false when it does not fit.
bool version_path(char* out, std::size_t room, const char* name, int k) {
  std::size_t n = std::strlen(name);
  if (n + 4 > room || k < 0 || k > 99) return false;
  std::memcpy(out, name, n);
  if (k > 0) {
    out[n++] = '_';
    if (k >= 10) out[n++] = static_cast<char>('0' + k / 10);
    out[n++] = static_cast<char>('0' + k % 10);
  }
  out[n] = '\0';
  return true;
}

// Renames `from` to `to` only when `to` does not exist (errno EEXIST
// otherwise): a version another run has just made is never replaced.
bool move_no_replace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without that flag: a hard link fails on an existing target too.
  if (::link(from, to) == 0) {
    ::unlink(from);
    return true;
  }
  if (errno == EEXIST || errno == ENOENT) return false;
  // Nor hard links: look, then rename (the one case left open to a race).
  struct stat st;
  if (::lstat(to, &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from, to) == 0;
}

// The versions of the names in one folder move for one run at a time: each
// step fails rather than replace a name, but finding a file among them and
// then moving or removing it is safe only while no other run shifts them in
// between.  The lock is the folder's own (flock on it, nothing written
// there), taken with the stop signals held and only around a few renames,
// never while a shell command runs; the signal handler takes it too.  A
// folder that cannot be locked (unreadable, a file system without flock)
// goes on without; a run that holds it for seconds (stopped) is not waited
// for longer.  Returns the descriptor to close, or -1.
int lock_folder(const char* file) {
  char dir[PATH_MAX];
  const char* slash = std::strrchr(file, '/');
  const std::size_t n = slash == nullptr ? 0 : slash == file ? 1 : static_cast<std::size_t>(slash - file);
  if (n >= sizeof dir) return -1;
  if (n == 0) {
    dir[0] = '.';
    dir[1] = '\0';
  } else {
    std::memcpy(dir, file, n);
    dir[n] = '\0';
  }
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  for (int waited_ms = 0; waited_ms < 10000; ++waited_ms) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    (void)::poll(nullptr, 0, 1);
  }
  ::close(fd);
  return -1;
}
void unlock_folder(int fd) {
  if (fd >= 0) ::close(fd);
}

bool held_file(const struct stat& st, const TempSlot& s) { return st.st_dev == s.dev && st.st_ino == s.ino; }

// Moves `here` to `dest` (a name of this run's own) when the file there is
// the one the slot holds, and removes it there when asked: what is compared
// is what was moved, whatever moved in between; another file found there
// goes back.
bool take_from(const char* here, const TempSlot& s, const char* dest, bool remove) {
  if (!move_no_replace(here, dest)) return false;
  struct stat st;
  if (::lstat(dest, &st) == 0 && held_file(st, s) && (!remove || ::unlink(dest) == 0)) return true;
  (void)move_no_replace(dest, here);
  return false;
}

// What take_back_name could not do.
constexpr int kNameKept = 1;     // the file could not be taken from the name it was under
constexpr int kOlderNotBack = 2; // the older version could not take its name back
constexpr int kTempKept = 4;     // at a signal: the temporary could not be removed

// Takes the requested name back from a file shown to a shell command, with
// the folder locked: the name goes (at a signal, or for a second link) or
// goes back to being the temporary (a file moved there), and the versions
// that moved up for it move back down.  Other runs closing the same name
// since have pushed it up among the versions, the ones that moved up for it
// with it: it is found by its inode wherever it is, and those right above it
// close the gap, as far as they reach.  Gone from every version (the command
// removed or moved it), the older ones move down only onto a free name.
int take_back_name(TempSlot& s, bool at_signal) {
  char here[PATH_MAX + 4], below[PATH_MAX + 4], aside[PATH_MAX + 8];
  int trouble = 0, at = -1, gap = -1;
  bool name_free = false;
  struct stat st;
  for (int k = 0; k <= 99 && at < 0 && version_path(here, sizeof here, s.name, k); ++k) {
    if (::lstat(here, &st) == 0) {
      if (held_file(st, s)) at = k;
    } else if (k == 0) {
      name_free = errno == ENOENT;
    }
  }
  if (at >= 0) {
    const bool to_temp = s.shown == kMoved && !at_signal;
    // A name of this run's own beside the temporary NAME.zeb-PID-N.tmp to remove it from.
    const std::size_t n = std::strlen(s.path);
    const bool room = n > 4 && n + 8 <= sizeof aside;
    if (room) {
      std::memcpy(aside, s.path, n - 4);
      std::memcpy(aside + n - 4, ".shown.tmp", 11);
    }
    if ((to_temp || room) && take_from(here, s, to_temp ? s.path : aside, !to_temp)) gap = at;
    else trouble |= kNameKept;
  } else {
    if (name_free) gap = 0;
    else if (s.kept > 0) trouble |= kOlderNotBack;
  }
  for (int k = gap + 1; gap >= 0 && k <= gap + s.kept; ++k) {
    if (!version_path(here, sizeof here, s.name, k) || !version_path(below, sizeof below, s.name, k - 1)) {
      trouble |= kOlderNotBack;
      break;
    }
    if (move_no_replace(here, below)) continue;
    // The end of the versions: some that moved up were another run's shown files, gone since.
    if (errno != ENOENT) trouble |= kOlderNotBack;
    break;
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  s.shown = 0;
  return trouble;
}

// The folder's lock for zeb's own renames among the versions of a name; held
// inside a StopSignalsHeld, so that the handler never waits for its own run.
class FolderLock {
 public:
  explicit FolderLock(const std::string& file) : fd_(lock_folder(file.c_str())) {}
  ~FolderLock() { unlock_folder(fd_); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

// Version names are built in buffers of 132 characters.
bool versions_fit(const std::string& name) {
  if (name.size() + 3 <= 132) return true;
  wrout(" %VOPEN-ERR: file name too long to keep versions: " + name);
  return false;
}

// The first free version number, 0 when name_1 .. name_99 all exist.
int first_free_version(const std::string& name) {
  for (int v = 1; v <= 99; ++v)
    if (!path_exists(name + "_" + std::to_string(v))) return v;
  return 0;
}

// Shift name -> name_1 -> ... so that the name is free; returns how many
// names moved up, -1 (reported) when it cannot.  Each step fails rather than
// replace a name another run has just taken, and the shift then starts again
// from the names as they are now.
int keep_versions(const std::string& name) {
  if (!versions_fit(name)) return -1;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int v = first_free_version(name);
    if (v == 0) {
      wrout(" %VOPEN-ERR: > 99 versions present");
      return -1;
    }
    bool again = false;
    for (int k = v - 1; k >= 0 && !again; --k) {
      if (move_no_replace(version_name(name, k).c_str(), version_name(name, k + 1).c_str())) continue;
      if (errno == ENOENT) continue;  // another run moved it up already
      if (errno == EEXIST) {
        again = true;
        break;
      }
      wrout(" %VOPEN-ERR: cannot keep the old version of " + name + " (" + std::strerror(errno) + ")");
      return -1;
    }
    if (!again) return v;
  }
  wrout(" %VOPEN-ERR: cannot keep the old version of " + name + " (its versions keep changing)");
  return -1;
}

// The temporary's name: beside the file, unique to this process.
std::string temp_name(const std::string& path, std::uint64_t n) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.size() > 200) base.resize(200);  // the suffix must fit a file name's 255 characters
  return dir + base + ".zeb-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp";
}

// Creates the temporary for a file of the unit; nullptr when it cannot.
std::FILE* open_temp(std::int64_t unit, const std::string& path, std::string& temp) {
  static std::uint64_t serial = 0;
  for (int tries = 0; tries < 100; ++tries) {
    temp = temp_name(path, ++serial);
    if (temp.size() >= PATH_MAX) return nullptr;
    hold_temp(unit, temp);  // named before it exists: a signal finds nothing or the new file
    // Readable too: a copy of what it holds can be made from it (write_on_afresh).
    if (std::FILE* fp = std::fopen(temp.c_str(), "w+xb")) return fp;
    drop_temp(unit);
    if (errno != EEXIST) return nullptr;  // EEXIST: left by a killed run of the same number
  }
  return nullptr;
}

// The file a symbolic link to nowhere points to, as a path from here ("" when
// unknown, or when something is there).
std::string link_target(const std::string& link) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  std::string t(buf, static_cast<std::size_t>(n));
  const std::size_t slash = link.rfind('/');
  if (t[0] != '/' && slash != std::string::npos) t = link.substr(0, slash + 1) + t;
  struct stat st;  // a link to another link: that one is not this run's to remove
  return t.size() < PATH_MAX && ::lstat(t.c_str(), &st) != 0 ? t : std::string();
}

// The requested file as a folder resolved through its links and a name,
// known before the file exists.
std::string file_key(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
  char buf[PATH_MAX];
  if (!::realpath(dir.c_str(), buf)) return std::string();
  return std::string(buf) + "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
}

// The temporary takes the requested name, the old file moving to name_1
// (older ones up); returns how many names moved up, -1 (reported) when it
// cannot.  The temporary stays as it is then, for the caller to remove.
int give_name(std::int64_t unit, const UnitEntry& e) {
  const StopSignalsHeld held;  // never between moving the old version aside and naming the new file
  const FolderLock lock(e.path);
  int kept = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (move_no_replace(e.temp.c_str(), e.path.c_str())) {
      drop_temp(unit);
      return kept;
    }
    if (errno != EEXIST) {
      wrout(" %VCLOSE-ERR: cannot give the file its name " + e.path + " (" + std::strerror(errno) + ")");
      break;
    }
    // What took the name may be gone again by now: only something there that is not a file stops this.
    struct stat st;
    if (::stat(e.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      wrout(" %VCLOSE-ERR: cannot give the file its name " + e.path + " (not a regular file there)");
      break;
    }
    kept = keep_versions(e.path);
    if (kept < 0) break;
  }
  return -1;
}

// A file that was not written completely is not left behind: its temporary
// is removed, and the old file, never moved for good, keeps its name.
void discard_written(std::int64_t unit, const UnitEntry& e) {
  if (e.temp.empty()) return;
  std::remove(e.temp.c_str());
  drop_temp(unit);
}

// Records a lost write on the unit (kept until it closes) and clears the stream's flag.
bool note_write(std::int64_t unit, std::FILE* fp, bool ok) {
  if (ok && !std::ferror(fp)) return true;
  std::clearerr(fp);
  if (valid_unit(unit) && unit != 6) table()[static_cast<std::size_t>(unit)].write_failed = true;
  return false;
}

// An appended file takes each record in one write of its own, past the
// stream's buffer: a signal, a crash or another run appending at the same
// time never leaves part of a record in it.
bool append_record(std::int64_t unit, UnitEntry& e, std::string_view head, std::string_view body, std::string_view tail) {
  static std::string rec;
  rec.assign(head);
  rec.append(body);
  rec.append(tail);
  const char* p = rec.data();
  std::size_t n = rec.size();
  bool ok = std::fflush(e.fp) == 0;
  while (ok && n > 0) {
    const ssize_t k = ::write(::fileno(e.fp), p, n);
    if (k < 0 && errno == EINTR) continue;
    ok = k > 0;
    if (ok) {
      p += k;
      n -= static_cast<std::size_t>(k);
    }
  }
  return note_write(unit, e.fp, ok);
}

// report: a lost file is an error under the abort rules; announce: the
// display and print units falling back to standard output are said.
void close_unit(std::int64_t unit, std::string_view disposition, bool& error, bool report, bool announce = true);

}  // namespace

void vopen(std::int64_t unit, std::string_view file, std::string_view form, std::string_view access,
           bool& error) {
  error = false;
  std::string fname = rtrim(file);
  if (fname == "$$INITIAL$$") {
    start_log();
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
  if (table()[static_cast<std::size_t>(unit)].fp) {
    bool ignored = false;
    close_unit(unit, "KEEP", ignored, false, false);  // its temporary slot is taken by the new file
  }
  std::FILE* fp = nullptr;
  std::string temp;
  bool had_old = false;
  if (a == "APPEND") {
    // Appended in place: the records before stay where a reader finds them.
    if (path_exists(fname)) fp = std::fopen(fname.c_str(), "ab");
  } else if (a == "READ") {
    fp = std::fopen(fname.c_str(), "rb");
  } else if (a == "WRITE") {
    // One look decides: between two, another run may move the file away or
    // put a new one there, and a file written in place would replace it.
    struct stat st;
    bool in_place = false;
    if (::stat(fname.c_str(), &st) == 0) {
      had_old = true;
      in_place = !S_ISREG(st.st_mode);  // a device or pipe: nothing to keep
    } else if (::lstat(fname.c_str(), &st) == 0) {
      had_old = true;
      in_place = S_ISLNK(st.st_mode);  // a link to nowhere: written through, as before
    }
    if (in_place) {
      // A link to nowhere makes its target: noted before it exists, a signal removes it again.
      const std::string target = S_ISLNK(st.st_mode) ? link_target(fname) : std::string();
      if (!target.empty()) hold_temp(unit, target);
      fp = std::fopen(fname.c_str(), "wb");
      if (!fp) drop_temp(unit);
    } else {
      // Refused now rather than after the writing: the versions cannot be kept.
      if (had_old && (!versions_fit(fname) || first_free_version(fname) == 0)) {
        if (versions_fit(fname)) wrout(" %VOPEN-ERR: > 99 versions present");
        error = true;
        return;
      }
      fp = open_temp(unit, fname, temp);
      if (!fp) temp.clear();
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
  e = UnitEntry{};
  e.fp = fp;
  e.path = fname;
  e.iochan = (f == "FORMATTED" ? 1 : -1) * (a == "READ" ? 10 : 1);
  e.temp = temp;
  e.had_old = had_old;
  e.append = a == "APPEND";
  if (!temp.empty()) e.key = file_key(fname);
}

void vclose(std::int64_t unit, std::string_view disposition, bool& error) { close_unit(unit, disposition, error, true); }

void close_units_at_stop() {
  for (std::int64_t u = 1; u <= MAXUNIT; ++u) {
    const UnitEntry& e = table()[static_cast<std::size_t>(u)];
    bool error = false;
    // The complete ones take their names without a word, as they did at a stop before.
    if (e.fp && (e.iochan == 1 || e.iochan == -1)) close_unit(u, "KEEP", error, false, e.write_failed);
  }
}

namespace {

// The file being written takes its name beside its temporary for a shell
// command, the older file moving up to name_1 as at a close.
void show_name(std::int64_t unit, const UnitEntry& e) {
  struct stat own;
  if (e.path.size() >= PATH_MAX || ::fstat(::fileno(e.fp), &own) != 0) return;
  TempSlot& s = slot_of(unit);
  const StopSignalsHeld held;  // the handler finds every name it moved noted
  const FolderLock lock(e.path);
  std::memcpy(s.name, e.path.c_str(), e.path.size() + 1);
  s.dev = own.st_dev;
  s.ino = own.st_ino;
  s.kept = 0;
  std::string why;
  bool reported = false;
  for (int attempt = 0; attempt < 1000 && why.empty() && !reported; ++attempt) {
    std::sig_atomic_t how = kLinked;
    bool ok = ::link(e.temp.c_str(), e.path.c_str()) == 0;
    if (!ok && errno != EEXIST) {
      how = kMoved;  // a file system without links
      ok = move_no_replace(e.temp.c_str(), e.path.c_str());
    }
    if (ok) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
      s.shown = how;
      return;
    }
    struct stat st;
    if (errno != EEXIST) {
      why = std::strerror(errno);
    } else if (::stat(e.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      why = "not a regular file there";
    } else {
      const int v = keep_versions(e.path);
      reported = v < 0;
      if (v > 0) s.kept += v;
    }
  }
  if (why.empty()) why = "the name keeps being taken";
  if (!reported) wrout(" %SYSTEM-ERR: " + e.path + " does not take its name for the command (" + why + ")");
  s.shown = kLinked;
  (void)take_back_name(s, false);  // the versions that moved up for nothing move back
}

}  // namespace

void show_open_files() {
  for (std::int64_t u = 1; u <= MAXUNIT; ++u) {
    const UnitEntry& e = table()[static_cast<std::size_t>(u)];
    if (!e.fp || e.temp.empty() || e.write_failed) continue;
    if (!note_write(u, e.fp, std::fflush(e.fp) == 0)) continue;  // lost: its close removes it
    show_name(u, e);
  }
}

namespace {

// Another name of the file in its folder, found by its inode ("" when none).
std::string other_name(const std::string& path, const std::string& temp, const struct stat& own) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string temp_base = base_name(temp);
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return std::string();
  std::string found;
  while (const dirent* ent = ::readdir(d)) {
    struct stat st;
    if (ent->d_ino != own.st_ino || ent->d_name == temp_base ||
        ::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != own.st_dev ||
        st.st_ino != own.st_ino)
      continue;
    found = dir + ent->d_name;
    break;
  }
  ::closedir(d);
  return found;
}

// How write_on_afresh went.
enum class Afresh { kDone, kNotMade, kLost };

// The unit goes on in a fresh temporary holding what the file holds, at the
// same place; the file itself, under whatever names a shell command gave it,
// is never written again.  The old temporary goes when it is still there.
// kNotMade: no fresh file, the unit goes on as it was; kLost: the copy is not
// whole, and the unit's close removes it and says so.
Afresh write_on_afresh(std::int64_t unit, UnitEntry& e, bool had_temp) {
  const StopSignalsHeld held;  // the slot names one temporary at a time
  std::FILE* old = e.fp;
  const long at = std::ftell(old);
  const std::string old_temp = e.temp;
  std::string temp;
  std::FILE* fp = at < 0 ? nullptr : open_temp(unit, e.path, temp);
  if (!fp) {
    if (had_temp) hold_temp(unit, old_temp);
    return Afresh::kNotMade;
  }
  bool ok = true;
  static std::array<char, 1 << 16> buf;
  for (off_t off = 0;;) {
    const ssize_t k = ::pread(::fileno(old), buf.data(), buf.size(), off);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      ok = k == 0;
      break;
    }
    if (std::fwrite(buf.data(), 1, static_cast<std::size_t>(k), fp) != static_cast<std::size_t>(k)) {
      ok = false;
      break;
    }
    off += k;
  }
  ok = ok && std::fflush(fp) == 0 && std::fseek(fp, at, SEEK_SET) == 0;
  if (had_temp) ::unlink(old_temp.c_str());
  std::fclose(old);
  e.fp = fp;
  e.temp = temp;
  if (ok) return Afresh::kDone;
  std::clearerr(fp);
  e.write_failed = true;
  return Afresh::kLost;
}

// After the command: a file that has names the command gave it (moved, or
// linked to another name) leaves them what they hold, and the run writes on
// in a fresh file, saying where the other name is.  A file the command
// removed under every name goes on the same way without a word, and takes
// its name at its close.
void leave_other_names(std::int64_t unit, UnitEntry& e) {
  struct stat own, t;
  if (::fstat(::fileno(e.fp), &own) != 0) return;
  const bool had_temp = ::lstat(e.temp.c_str(), &t) == 0 && t.st_dev == own.st_dev && t.st_ino == own.st_ino;
  const nlink_t others = own.st_nlink - (had_temp ? 1 : 0);
  if (had_temp && others == 0) return;
  const std::string found = others > 0 ? other_name(e.path, e.temp, own) : std::string();
  const std::string other = found.empty() ? std::string("a name outside its folder") : found;
  switch (write_on_afresh(unit, e, had_temp)) {
    case Afresh::kDone:
      if (others > 0)
        wrout(" %SYSTEM-WRN: " + other + " keeps " + e.path + " as the command left it; " + e.path +
              " is written on in a new file");
      break;
    case Afresh::kNotMade:
      if (others > 0) wrout(" %SYSTEM-WRN: " + e.path + " is written on under " + other + " too (no new file for it)");
      break;
    case Afresh::kLost:
      wrout(" %SYSTEM-ERR: " + e.path + " could not be copied to a new file after the command");
      break;
  }
}

}  // namespace

void hide_open_files() {
  for (std::int64_t u = 1; u <= MAXUNIT; ++u) {
    UnitEntry& e = table()[static_cast<std::size_t>(u)];
    TempSlot& s = slot_of(u);
    if (!s.shown) continue;
    int trouble = 0;
    {
      const StopSignalsHeld held;
      const FolderLock lock(e.path);
      trouble = take_back_name(s, false);
    }
    if (trouble & kNameKept) wrout(" %SYSTEM-ERR: " + e.path + " keeps its name before it is complete");
    else leave_other_names(u, e);
    if (trouble & kOlderNotBack) wrout(" %SYSTEM-WRN: the older version of " + e.path + " did not take its name back");
  }
}

bool settle_files_at_signal() {
  bool removed = true;
  for (TempSlot& s : temp_slots()) {
    int trouble = 0;
    if (s.shown) {
      const int lock = lock_folder(s.name);
      trouble = take_back_name(s, true);
      unlock_folder(lock);
    }
    if (s.live && ::unlink(s.path) != 0 && errno != ENOENT) trouble |= kTempKept;
    s.trouble = trouble;
    if (s.trouble & (kNameKept | kTempKept)) removed = false;
  }
  return removed;
}

void report_files_at_signal() {
  auto put = [](const char* text) { (void)!::write(1, text, std::strlen(text)); };
  auto line = [&](const char* file, const char* what) {
    put(" %ZEB-ERR: ");
    put(file);
    put(what);
  };
  for (TempSlot& s : temp_slots()) {
    if (s.trouble & kNameKept) line(s.name, ": the part written could not be taken from its name\n");
    if (s.trouble & kOlderNotBack) line(s.name, ": its older version did not take its name back\n");
    if (s.trouble & kTempKept) line(s.path, ": could not be removed\n");
  }
}

namespace {

void close_unit(std::int64_t unit, std::string_view disposition, bool& error, bool report, bool announce) {
  error = false;
  if (unit == 5 || unit == 6 || !valid_unit(unit)) return;
  UnitEntry& e = table()[static_cast<std::size_t>(unit)];
  bool lost = false;     // records of a file being written did not reach it
  bool unnamed = false;  // complete, but it could not take its name
  if (e.fp) {
    bool writing = e.iochan == 1 || e.iochan == -1;
    if (writing && (std::fflush(e.fp) != 0 || std::ferror(e.fp))) e.write_failed = true;
    bool failed = std::fclose(e.fp) != 0;
    e.fp = nullptr;
    if (e.temp.empty()) drop_temp(unit);  // a link's target, made in place
    lost = writing && (e.write_failed || failed);
    const bool dele = disposition.substr(0, 4) == "DELE";
    if (lost || (dele && !e.temp.empty())) {
      discard_written(unit, e);  // a file deleted before it had its name: the old one keeps it
    } else if (!failed && dele) {
      failed = std::remove(e.path.c_str()) != 0;
    } else if (!e.temp.empty() && give_name(unit, e) < 0) {
      std::remove(e.temp.c_str());
      drop_temp(unit);
      unnamed = true;
    }
    if (failed || lost) {
      wrout(" %VCLOSE-ERR: error during close " + e.path);
      error = true;
    }
  }
  const std::string path = e.path;
  const bool in_place = e.temp.empty();  // appended, or a device: what reached it is there
  const bool restored = lost && !in_place && e.had_old;
  if (units().DISPLAY_UNIT == unit) {
    units().DISPLAY_UNIT = 6;
    if (announce && timer().MESSAGE_LEVEL >= 5) wrout(" VCLOSE: Display file reset to OUTPUT.");
  }
  if (units().PRINT_UNIT == unit) {
    units().PRINT_UNIT = 6;
    if (announce && timer().MESSAGE_LEVEL >= 5) wrout(" VCLOSE: Print file reset to OUTPUT.");
  }
  if (units().JOURNAL_UNIT == unit) units().JOURNAL_UNIT = -1;
  e = UnitEntry{};
  // An incomplete output file is an error under the abort rules.
  if (lost && report)
    wrndie(-1, "VCLOSE",
           "file " + path + " was not written completely" +
               (in_place ? "; what reached it stays there"
                         : " and is not kept" + std::string(restored ? "; its previous version has the name again" : "")));
  if (unnamed) {
    error = true;
    if (report) wrndie(-1, "VCLOSE", "file " + path + " could not take its name and is not kept");
  }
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
      opened = false;
      unit = -1;
      // A file still being written goes by the name it will take.
      const std::string key = file_key(n);
      for (std::int64_t u = 1; u <= MAXUNIT && !key.empty(); ++u) {
        const UnitEntry& e = table()[static_cast<std::size_t>(u)];
        if (e.fp && !e.temp.empty() && e.key == key) {
          opened = true;
          unit = u;
          break;
        }
      }
      struct stat st;
      if (!opened && ::stat(n.c_str(), &st) != 0) return;
      for (std::int64_t u = 1; u <= MAXUNIT && !opened; ++u) {
        const UnitEntry& e = table()[static_cast<std::size_t>(u)];
        if (!e.fp || !e.temp.empty() || u == 5 || u == 6) continue;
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

void getlin(std::int64_t unit, std::string& line, std::int64_t maxlen, std::int64_t& len, bool& eof, bool& error,
            bool* cut) {
  if (cut) *cut = false;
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
    if (cut) *cut = true;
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
  if (unit == 6) return wrline(6, text);
  std::FILE* fp = stream_of(unit);
  if (!fp || unit == 5) return false;
  count_output(text.size() + 1);
  UnitEntry& e = table()[static_cast<std::size_t>(unit)];
  e.last_record = std::ftell(fp);
  if (e.append) return append_record(unit, e, {}, text, "\n");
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
  UnitEntry& e = table()[static_cast<std::size_t>(unit)];
  e.last_record = std::ftell(fp);
  std::int32_t n = static_cast<std::int32_t>(bytes.size());
  if (e.append) {
    const std::string_view len(reinterpret_cast<const char*>(&n), 4);
    return append_record(unit, e, len, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, len);
  }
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
  if (unit == 6) {
    flush_stdout();
    return log_intact();
  }
  std::FILE* fp = stream_of(unit);
  return fp && note_write(unit, fp, std::fflush(fp) == 0);
}

bool unit_write_lost(std::int64_t unit) {
  return unit == 6 ? !log_intact() : valid_unit(unit) && table()[static_cast<std::size_t>(unit)].write_failed;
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
  flush_stdout();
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
