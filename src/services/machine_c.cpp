// Stop signals: SIGTERM and SIGINT end a run with its log written out and no half-written file.
#include "services/machine_c.hpp"

#include <unistd.h>

#include <csignal>
#include <cstring>

#include "services/machine_f.hpp"
#include "services/output.hpp"

namespace zeb {
namespace {

// Only async-signal-safe calls from here on: unlink, write, _exit.
extern "C" void on_stop_signal(int sig) {
  remove_temporaries_at_signal();
  // A log nobody reads (a stopped pipe) would hold the exit for ever: SIGALRM ends it then.
  ::alarm(10);
  flush_log_at_signal();
  const char* line = sig == SIGTERM ? " %ZEB-ERR: run stopped by signal SIGTERM; the files it was writing are removed\n"
                                    : " %ZEB-ERR: run stopped by signal SIGINT; the files it was writing are removed\n";
  ssize_t ignored = ::write(1, line, std::strlen(line));
  (void)ignored;
  ::_exit(128 + sig);
}

}  // namespace

StopSignalsHeld::StopSignalsHeld() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGINT);
  sigprocmask(SIG_BLOCK, &s, &old_);
}

StopSignalsHeld::~StopSignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

void install_stop_signals() {
  keep_log_for_signals();
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaddset(&sa.sa_mask, SIGINT);
  for (int sig : {SIGTERM, SIGINT}) {
    struct sigaction old;
    // A signal ignored by whoever started the run (nohup, a shell's background job) stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace zeb
