// Work for the page thread from any thread (NPN_PluginThreadAsyncCall) on Windows: a
// message-only window of the page thread, whose posted messages run while the page pumps.
#pragma once

#include <functional>

namespace hosts::npapi {

// On the page thread, when the page starts and when it unloads (work still queued is dropped).
void openPageWork();
void closePageWork();
// From any thread: false when no page is open (the work is dropped).
bool postPageWork(std::function<void()> work);

}  // namespace hosts::npapi
