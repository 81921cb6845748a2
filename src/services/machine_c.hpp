// Stop signals: SIGTERM and SIGINT end a run with its log written out and no half-written file.
#pragma once

namespace zeb {

// Installs the handler for SIGTERM and SIGINT: the temporaries of the files
// being written are removed (their old versions keep their names), the log
// is written out with a line naming the signal, and the process exits with
// status 128 + the signal's number.
void install_stop_signals();

}  // namespace zeb
