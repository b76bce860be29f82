// What the host needs of its operating system besides COM: its channel to the browser on
// standard input and output, work posted to the page thread, and what tells that the helper's
// threads are done. One implementation per platform (HostPlatformPosix.cpp over our stand-ins,
// windows/HostPlatform.cpp over the real system).
#pragma once

#include <cstddef>
#include <functional>

#ifdef _WIN32
#include <windows.h>
#else
#include "platform/win/modules.h"
#include "platform/win/process.h"
#include "platform/win/window.h"
#ifndef CALLBACK
#define CALLBACK  // window procedures are stdcall on 32-bit Windows only
#endif
#endif

namespace nmhost {

// Makes standard output the browser's channel alone (whatever else writes there goes to
// standard error) and both streams binary; returns the descriptor that frames go to, -1 when
// that fails.
int takeBrowserChannel();
void closeBrowserChannel(int fd);
// Up to n bytes of standard input; 0 at its end or on a failure.
size_t readInput(char* buffer, size_t n);

// A draft of some megabytes passes through several buffers of its size per call: where the
// allocator would map and give back each of them, keep them in the heap instead.
void tuneHeap();

// The page thread (the caller) takes work from other threads from now on.
void openPageWork();
// From any thread; the work runs on the page thread while it pumps its queue.
void postPageWork(std::function<void()> work);
// The page thread: work not yet run is dropped.
void closePageWork();

// Threads of this process, and whether the helper module still has objects.
size_t threadCount();
bool helperBusy();

}  // namespace nmhost
