// Apartments: CoInitializeEx / CoUninitialize with Windows' counting and results, and the
// message loop that a single-threaded apartment's thread runs.
//
// - A single-threaded apartment (STA) is one thread; its objects are called on that thread
//   only. Calls from other threads come through proxies (marshal.h) as work items in the
//   thread's message queue (platform/win/messages.h): they run while the thread pumps
//   (pumpPending, pumpUntil, GetMessageW, ...) or waits for a call of its own.
// - The multi-threaded apartment (MTA) holds every thread that asked for it; its objects are
//   called directly from any thread.
// - A thread that never called CoInitializeEx is treated like an MTA thread. Creating objects
//   (CoCreateInstance) needs CoInitializeEx on the thread, or some thread holding the MTA
//   (the implicit MTA), as on Windows: otherwise CO_E_NOTINITIALIZED.
// - An STA ends at its last CoUninitialize or when its thread ends: calls waiting for it or
//   arriving later fail with RPC_E_DISCONNECTED, and the references that other threads held
//   through it are released on its thread.
#pragma once

#include <chrono>
#include <functional>

#ifdef _WIN32
#include "platform/com/windows/sdk.h"
#else


#include "platform/win/wintypes.h"

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

enum APTTYPE : int32_t {
  APTTYPE_CURRENT = -1,
  APTTYPE_STA = 0,
  APTTYPE_MTA = 1,
  APTTYPE_NA = 2,
  APTTYPE_MAINSTA = 3,
};

enum APTTYPEQUALIFIER : int32_t {
  APTTYPEQUALIFIER_NONE = 0,
  APTTYPEQUALIFIER_IMPLICIT_MTA = 1,
};

// S_OK the first time on a thread; S_FALSE when the thread is already in the apartment kind
// asked for (each call then needs its own CoUninitialize); RPC_E_CHANGED_MODE when it is in
// the other kind (not counted); E_INVALIDARG for a non-null pvReserved or unknown flags.
HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit);
HRESULT CoInitialize(void* pvReserved);  // single-threaded
// Undoes one successful CoInitializeEx; the last one ends the thread's apartment. Does nothing
// on a thread that is not initialised.
void CoUninitialize();
// OLE's initialisation is COM's single-threaded apartment here.
HRESULT OleInitialize(void* pvReserved);
void OleUninitialize();
// The calling thread's apartment: STA or MTA; MTA with APTTYPEQUALIFIER_IMPLICIT_MTA for an
// uninitialised thread while some thread holds the MTA; CO_E_NOTINITIALIZED otherwise.
HRESULT CoGetApartmentType(APTTYPE* pAptType, APTTYPEQUALIFIER* pAptQualifier);

#endif  // _WIN32

namespace platform::com {

// The message loop of a single-threaded apartment, for the browser stand-ins' page threads
// (also usable on any thread that owns windows).
//
// pumpPending: runs what the calling thread has pending now (calls from other threads, sent
// and posted window messages) without waiting. False when the thread was asked to quit
// (WM_QUIT stays pending for an outer GetMessageW).
bool pumpPending();
// Pumps, waiting for work in between, until pred() is true (true), or the deadline passes or
// WM_QUIT is pending (false). pred() is tested after each piece of work and at least every
// 10 ms.
bool pumpUntil(const std::function<bool()>& pred, std::chrono::steady_clock::time_point deadline);

}  // namespace platform::com
