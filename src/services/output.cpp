// One output path for every message: records on standard output or on a numbered unit.
#include "services/output.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "services/machine_f.hpp"
#include "services/run_limits.hpp"

namespace zeb {
namespace {

// The log's own buffer: text enters it before its length counts, and the
// part already written out is counted as each write returns, so a signal
// handler that writes the rest writes no byte half-copied (and repeats at
// most what one interrupted write had passed on).  The stop signals are not
// held back here: a log that cannot be written (a reader that stopped
// reading) must not keep SIGTERM from ending the run.
constexpr std::size_t kLogRoom = std::size_t{1} << 16;
char log_buf[kLogRoom];
volatile std::size_t log_used = 0;  // bytes held
volatile std::size_t log_done = 0;  // of those, bytes already written out
volatile char log_last = '\n';      // the last character the log was given
bool own_log = false;
bool log_failed = false;

// Writes all n bytes, counting them into `done` as they go when it is given.
bool write_fd1(const char* p, std::size_t n, volatile std::size_t* done = nullptr) {
  while (n > 0) {
    const ssize_t k = ::write(1, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += k;
    n -= static_cast<std::size_t>(k);
    if (done) *done = *done + static_cast<std::size_t>(k);
  }
  return true;
}

void write_out(const char* p, std::size_t n) {
  if (log_used > log_done && !write_fd1(log_buf + log_done, log_used - log_done, &log_done)) log_failed = true;
  log_used = 0;  // first: the handler then sees nothing left, whatever log_done still says
  std::atomic_signal_fence(std::memory_order_seq_cst);
  log_done = 0;
  if (n > 0 && !write_fd1(p, n)) log_failed = true;
}

void put(const char* p, std::size_t n) {
  if (!own_log) {
    std::fwrite(p, 1, n, stdout);
    return;
  }
  if (log_used + n > kLogRoom) {
    // Too long for the buffer even when empty: it goes straight out after the rest.
    if (n > kLogRoom) {
      write_out(p, n);
      log_last = p[n - 1];
      return;
    }
    write_out(nullptr, 0);
  }
  std::memcpy(log_buf + log_used, p, n);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  log_used = log_used + n;
  if (n > 0) log_last = p[n - 1];
}

}  // namespace

void wrout(std::string_view line) {
  count_output(line.size() + 1);
  put(line.data(), line.size());
  put("\n", 1);
}

void wrpart(std::string_view text) {
  count_output(text.size());
  put(text.data(), text.size());
}

bool wrline(std::int64_t unit, std::string_view line) {
  if (unit == 6) {
    wrout(line);
    return log_intact();
  }
  return unit_write_line(unit, line);
}

void put_line(std::int64_t unit, std::string_view line) {
  (void)wrline(unit, line);  // a lost record is reported when the unit closes
}

void flush_stdout() {
  if (own_log) {
    if (log_used > 0) write_out(nullptr, 0);
  } else {
    std::fflush(stdout);
  }
}

bool log_intact() { return own_log ? !log_failed : !std::ferror(stdout); }

void start_log() {
  if (own_log) return;
  // Standard output is block-buffered for speed; the layers above flush it
  // at every prompt, shell command, stop and exit.
  static char buf[1 << 16];
  std::setvbuf(stdout, buf, _IOFBF, sizeof buf);
}

void keep_log_for_signals() {
  std::fflush(stdout);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  own_log = true;
}

void flush_log_at_signal() {
  if (!own_log) return;
  const std::size_t used = log_used, done = log_done;
  if (used > done) (void)write_fd1(log_buf + done, used - done);
  if (log_last != '\n') (void)write_fd1("\n", 1);  // a prompt left its line open
}

}  // namespace zeb
