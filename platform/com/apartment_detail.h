// Internal to platform_com: single-threaded apartments, the stubs that hold their objects for
// other threads, and the running of calls on an apartment's thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "platform/com/interfaces.h"
#include "platform/win/messages.h"

namespace platform::com::detail {

class Apartment;

// One counted reference on an object of a single-threaded apartment, shared by the proxies,
// streams and table entries that other threads hold. The last shared_ptr to go releases the
// object on the apartment's thread (or right away when the apartment has ended, which has
// released it already).
struct Stub {
  std::shared_ptr<Apartment> apt;  // fixed
  bool hasDispatch = false;        // fixed: the object answered IDispatch
  // The one counted reference (guarded by apt->mu; used on the apartment's thread only), and
  // the same object as IDispatch when it answers that (an alias, not counted on its own).
  IUnknown* unk = nullptr;
  IDispatch* disp = nullptr;
};

class Apartment : public std::enable_shared_from_this<Apartment> {
 public:
  explicit Apartment(DWORD threadId) : threadId_(threadId) {}

  DWORD threadId() const { return threadId_; }
  bool isCurrentThread() const;
  bool connected(const Stub& stub);

  // On the apartment's thread: a stub with one reference of its own to obj (held through disp
  // when given, else through what obj answers for IDispatch, if anything).
  std::shared_ptr<Stub> makeStub(IUnknown* obj, IDispatch* disp = nullptr);
  // On the apartment's thread: the stub's object for riid, with a new reference.
  HRESULT queryLocal(const Stub& stub, REFIID riid, void** ppv);
  // On the apartment's thread: the stub's IDispatch with a new reference, or null.
  IDispatch* localDispatch(const Stub& stub);
  // From another thread: runs body with the stub's IDispatch on the apartment's thread and
  // waits for it (serving the caller's own queue when the caller is a single-threaded
  // apartment). body must keep what it writes in memory it co-owns: when the apartment ends
  // during the call, the caller returns RPC_E_DISCONNECTED at once and body may still run.
  HRESULT call(const std::shared_ptr<Stub>& stub, std::function<HRESULT(IDispatch*)> body);
  // On the apartment's thread: ends it. Waiting calls fail, stubs' objects are released.
  void end();

 private:
  struct CallState;
  friend struct StubDeleter;
  void runCall(const std::shared_ptr<Stub>& stub, const std::shared_ptr<CallState>& st,
               const std::function<HRESULT(IDispatch*)>& body);
  void dropCall(const std::shared_ptr<CallState>& st);
  void dropStub(Stub* s);
  void releaseStubNow(Stub* s);

  const DWORD threadId_;
  std::mutex mu_;
  bool alive_ = true;                                    // guarded by mu_
  std::unordered_set<Stub*> stubs_;                      // guarded by mu_
  std::unordered_set<std::shared_ptr<CallState>> pending_;  // guarded by mu_
};

// The calling thread's live single-threaded apartment, or null.
std::shared_ptr<Apartment> currentSta();

}  // namespace platform::com::detail
