// Process policy set once at start-up, before any thread or descriptor of the program exists.
#pragma once

namespace startup {

// Restores the default actions of SIGPIPE and SIGTERM and unblocks both, whatever the parent
// left ignored or blocked: a broken standard output and a stop request end the process.
void RestoreDefaultSignals();

}  // namespace startup
