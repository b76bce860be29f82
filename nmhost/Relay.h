// The process the browser starts hands the page to a process of its own session, which the
// browser does not end when the page goes: Chromium kills the host it started about two
// seconds after the page's port closes, Firefox terminates it after three, and an upload
// already sending must not be cut off.
#pragma once

#include <cstddef>

namespace nmhost {

// Set in the page process's environment.
inline constexpr const char* kPageProcessVariable = "BIDHAVEN_NMHOST_PAGE_PROCESS";

// Writes all `n` bytes to `fd`, again after an interruption; false once the reader is gone.
bool writeAll(int fd, const char* p, size_t n);

// True in the page's own process (started by relayToPageProcess).
bool isPageProcess();

// Starts this program again as the page's process, in a new session, copies standard input to
// it and its output to `out`, and ends this process: with 0 when the input ends (leaving the
// page process to finish what it has started), with the page process's status when it ends
// first, with 1 when it cannot be started.
[[noreturn]] void relayToPageProcess(char** argv, int out);

}  // namespace nmhost
