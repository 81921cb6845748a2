// Stop signals: SIGTERM, SIGINT, SIGHUP and SIGPIPE end a run with its log written out and no half-written file.
#include "services/machine_c.hpp"

#include <unistd.h>

#include <csignal>
#include <cstring>

#include "services/machine_f.hpp"
#include "services/output.hpp"

namespace zeb {
namespace {

// A closed terminal (SIGHUP) and a reader of the log that went away (SIGPIPE)
// end the run as a batch system's time limit (SIGTERM) does.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};

void add_stop_signals(sigset_t& s) {
  for (int sig : kStopSignals) sigaddset(&s, sig);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "SIGPIPE";
  }
}

void put(const char* text) { (void)!::write(1, text, std::strlen(text)); }

// Only async-signal-safe calls from here on: unlink, rename, link, lstat, write, alarm, _exit.
// The run ends here at once, whatever it was doing (a long kernel included).
extern "C" void on_stop_signal(int sig) {
  // The files first: a log nobody reads may hold what follows until SIGALRM ends it.
  const bool removed = settle_files_at_signal();
  ::alarm(10);
  flush_log_at_signal();
  report_files_at_signal();
  put(" %ZEB-ERR: run stopped by signal ");
  put(signal_name(sig));
  put(removed ? "; the files it was writing are removed\n" : "; the other files it was writing are removed\n");
  ::_exit(128 + sig);
}

}  // namespace

StopSignalsHeld::StopSignalsHeld() {
  sigset_t s;
  sigemptyset(&s);
  add_stop_signals(s);
  sigprocmask(SIG_BLOCK, &s, &old_);
}

StopSignalsHeld::~StopSignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

void install_stop_signals() {
  keep_log_for_signals();
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  add_stop_signals(sa.sa_mask);  // and the handler's own writes to a closed log raise no second one
  for (int sig : kStopSignals) {
    struct sigaction old;
    // A signal ignored by whoever started the run (nohup, a shell's background job) stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace zeb
