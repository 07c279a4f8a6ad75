// The accept loop's wait after a temporary accept failure.
#pragma once

#include <chrono>
#include <string>

namespace httpserver {

// The wait after one more failure in a row: 5ms after the first (previous is zero), doubling
// up to 1s. A successful accept resets previous to zero.
std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous);

// A delay with its unit, as the connection error log writes it: "5ms", "640ms", "1s".
std::string FormatDelay(std::chrono::milliseconds delay);

// Whether an accept failure with this error number is worth retrying after a wait: the
// process or system is out of descriptors or memory, or the one pending connection went bad.
bool IsTemporaryAcceptError(int errnum);

}  // namespace httpserver
