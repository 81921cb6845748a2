// Stop signals: SIGTERM, SIGINT, SIGHUP and SIGPIPE end a run with its log written out and no half-written file.
#pragma once

#include <csignal>

namespace zeb {

// Holds the stop signals back while it lives: what must not be cut in two
// (a file taking its name, the log going out) runs before their handler does.
class StopSignalsHeld {
 public:
  StopSignalsHeld();
  ~StopSignalsHeld();
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t old_;
};

// Installs the handler for SIGTERM, SIGINT, SIGHUP and SIGPIPE: the files
// being written are removed (their old versions keep their names, or take
// them back when a shell command was being shown them), the log is written
// out with a line naming the signal, and the process exits with status 128 +
// the signal's number.
void install_stop_signals();

}  // namespace zeb
