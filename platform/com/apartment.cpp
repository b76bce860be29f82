/*
 * Tracks which COM apartment each thread has joined and carries calls to objects that live in a
 * single-threaded apartment. A Stub stands for one such object; Apartment::call posts work to the
 * owning thread and waits until runCall, dropCall or end settles the shared CallState. The
 * apartment's mu_ guards its stubs, its pending calls and their states, and is released before
 * QueryInterface, Release or a call body runs, since those may re-enter. CoInitializeEx and
 * CoUninitialize must balance: the last one undone ends the apartment, which fails pending calls
 * and releases the objects.
 */
#include "platform/com/apartment.h"

#include <unistd.h>

#include <utility>
#include <vector>

#include "platform/com/apartment_detail.h"
#include "platform/com/result.h"

namespace platform::com::detail {

namespace {

DWORD currentThreadId() { return static_cast<DWORD>(::gettid()); }

// What CoInitializeEx has made of the calling thread. A plain pointer (freed by the thread-exit
// hook) so that it stays readable while the thread's other thread_local objects go.
struct ThreadCom {
  int count = 0;  // successful CoInitializeEx calls not yet undone
  bool sta = false;
  std::shared_ptr<Apartment> apt;  // set while count > 0 and sta
};
thread_local ThreadCom* t_com = nullptr;

// Threads that hold the multi-threaded apartment.
struct Mta {
  std::mutex mu;
  int threads = 0;  // guarded by mu
};
Mta& mta() {
  // Allocated once and never destroyed, so threads that end while the process exits can still lock
  // it.
  static Mta* m = new Mta;
  return *m;
}

// Callers set the count to 0 first. The apartment pointer is moved out before end(), because
// object destructors run there and may initialise COM again, which sets tc.apt anew.
void endApartment(ThreadCom& tc) {
  if (tc.sta) {
    auto apt = std::move(tc.apt);
    if (apt) apt->end();
  } else {
    std::lock_guard lk(mta().mu);
    --mta().threads;
  }
}

}  // namespace

// Goes from Queued to Running to Done, or to Disconnected from either of the first two. It is
// shared by the caller, the work item and pending_, so waking is still valid when the caller has
// already returned.
struct Apartment::CallState {
  enum Status { Queued, Running, Done, Disconnected };
  Status status = Queued;  // guarded by the apartment's mu_
  HRESULT hr = S_OK;       // guarded by the apartment's mu_
  platform::win::Waker waker;  // fixed: wakes the waiting caller
};

// The last reference to a stub may go on any thread, so deletion is left to dropStub, which takes
// the release to the object's own thread.
struct StubDeleter {
  void operator()(Stub* s) const { s->apt->dropStub(s); }
};

bool Apartment::isCurrentThread() const { return threadId_ == currentThreadId(); }

bool Apartment::connected(const Stub& stub) {
  std::lock_guard lk(mu_);
  return alive_ && stub.unk != nullptr;
}

// Takes exactly one reference: on the IDispatch given or found, else on obj. The object is touched
// directly, so this belongs on the apartment's thread.
std::shared_ptr<Stub> Apartment::makeStub(IUnknown* obj, IDispatch* disp) {
  auto* s = new Stub{shared_from_this()};
  if (disp != nullptr) {
    disp->AddRef();
  } else if (FAILED(obj->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp)))) {
    disp = nullptr;
  }
  if (disp == nullptr) obj->AddRef();
  s->disp = disp;
  // unk and disp share that single reference, which is why later code releases unk and merely
  // clears disp.
  s->unk = disp != nullptr ? static_cast<IUnknown*>(disp) : obj;
  s->hasDispatch = disp != nullptr;
  {
    std::lock_guard lk(mu_);
    stubs_.insert(s);
  }
  return std::shared_ptr<Stub>(s, StubDeleter{});
}

HRESULT Apartment::queryLocal(const Stub& stub, REFIID riid, void** ppv) {
  IUnknown* unk = nullptr;
  {
    std::lock_guard lk(mu_);
    if (!alive_ || stub.unk == nullptr) return RPC_E_DISCONNECTED;
    unk = stub.unk;
    // The extra reference keeps the object alive once mu_ is released, even if the apartment ends
    // during QueryInterface.
    unk->AddRef();
  }
  const HRESULT hr = unk->QueryInterface(riid, ppv);
  unk->Release();
  return hr;
}

// The caller owns the returned reference and must release it. Null means that the apartment has
// ended or the object has no IDispatch.
IDispatch* Apartment::localDispatch(const Stub& stub) {
  std::lock_guard lk(mu_);
  if (!alive_ || stub.disp == nullptr) return nullptr;
  stub.disp->AddRef();
  return stub.disp;
}

HRESULT Apartment::call(const std::shared_ptr<Stub>& stub, std::function<HRESULT(IDispatch*)> body) {
  auto st = std::make_shared<CallState>();
  st->waker = platform::win::currentThreadWaker();
  {
    std::lock_guard lk(mu_);
    if (!alive_ || stub->disp == nullptr) return RPC_E_DISCONNECTED;
    // Registered before it is posted, so an end() that comes in between finds the call and fails
    // it instead of leaving the caller waiting.
    pending_.insert(st);
  }
  auto self = shared_from_this();
  auto shared = std::make_shared<std::function<HRESULT(IDispatch*)>>(std::move(body));
  const bool posted = platform::win::postWork(
      threadId_, [self, stub, st, shared] { self->runCall(stub, st, *shared); }, [self, st] { self->dropCall(st); });
  if (!posted) {
    std::lock_guard lk(mu_);
    pending_.erase(st);
    return RPC_E_DISCONNECTED;
  }
  // A caller in a single-threaded apartment waits with serve set, because the called object may
  // call back into it: if A waits for B and B calls A, A's queue must run or both hang.
  const bool serve = currentSta() != nullptr;
  // There is no deadline; the wait ends when the state becomes Done or Disconnected. The predicate
  // locks mu_, so the mutex must not be held here.
  platform::win::waitUntil(
      [&] {
        std::lock_guard lk(mu_);
        return st->status == CallState::Done || st->status == CallState::Disconnected;
      },
      platform::win::Clock::time_point::max(), serve);
  std::lock_guard lk(mu_);
  return st->status == CallState::Done ? st->hr : RPC_E_DISCONNECTED;
}

void Apartment::runCall(const std::shared_ptr<Stub>& stub, const std::shared_ptr<CallState>& st,
                        const std::function<HRESULT(IDispatch*)>& body) {
  IDispatch* d = nullptr;
  {
    std::unique_lock lk(mu_);
    if (st->status != CallState::Queued) return;  // failed already when the apartment ended
    if (!alive_ || stub->disp == nullptr) {
      st->status = CallState::Disconnected;
      pending_.erase(st);
      lk.unlock();
      st->waker.wake();
      return;
    }
    st->status = CallState::Running;
    d = stub->disp;
    // Keeps the object alive through the body, which may itself end the apartment and so drop the
    // stub's reference.
    d->AddRef();
  }
  const HRESULT hr = callGuarded([&] { return body(d); });
  d->Release();
  {
    std::lock_guard lk(mu_);
    // end() may have marked the call Disconnected while the body ran. That verdict stands and hr
    // is discarded, as the caller may already have returned RPC_E_DISCONNECTED.
    if (st->status == CallState::Running) {
      st->status = CallState::Done;
      st->hr = hr;
    }
    pending_.erase(st);
  }
  st->waker.wake();
}

void Apartment::dropCall(const std::shared_ptr<CallState>& st) {
  {
    std::lock_guard lk(mu_);
    // The queue gave up the item without running it, so the caller is told of a disconnection
    // instead of waiting forever.
    if (st->status == CallState::Queued) st->status = CallState::Disconnected;
    pending_.erase(st);
  }
  st->waker.wake();
}

void Apartment::end() {
  std::vector<std::shared_ptr<CallState>> failed;
  std::vector<IUnknown*> release;
  {
    std::lock_guard lk(mu_);
    alive_ = false;
    for (auto& st : pending_) {
      if (st->status != CallState::Done) st->status = CallState::Disconnected;
      failed.push_back(st);
    }
    pending_.clear();
    for (Stub* s : stubs_) {
      // With both pointers cleared, a later call, query or dropStub sees a disconnected stub and
      // cannot release the object twice. The Stub itself still belongs to its holders.
      s->disp = nullptr;
      if (s->unk != nullptr) release.push_back(std::exchange(s->unk, nullptr));
    }
    stubs_.clear();
  }
  for (auto& st : failed) st->waker.wake();
  // The objects go last: their destructors may run anything, including more COM calls.
  for (IUnknown* p : release) p->Release();
}

void Apartment::releaseStubNow(Stub* s) {
  IUnknown* unk = nullptr;
  {
    std::lock_guard lk(mu_);
    // The exchange lets one party take the reference: after end() this finds null and releases
    // nothing. Deleting s is left to the caller.
    unk = std::exchange(s->unk, nullptr);
    s->disp = nullptr;
    stubs_.erase(s);
  }
  if (unk != nullptr) unk->Release();
}

void Apartment::dropStub(Stub* s) {
  // s->apt may be the last reference to this apartment. Without self, delete s could destroy the
  // apartment while mu_ is still locked below.
  auto self = shared_from_this();
  if (isCurrentThread()) {
    releaseStubNow(s);
    delete s;
    return;
  }
  {
    std::lock_guard lk(mu_);
    if (!alive_ || s->unk == nullptr) {
      // The apartment's end released the object already.
      stubs_.erase(s);
      delete s;
      return;
    }
  }
  // The object counts its references on its own thread only: release it there. Exactly one of
  // the two runs, and both on that thread (a dropped item runs while its queue closes).
  const bool posted = platform::win::postWork(
      threadId_,
      [self, s] {
        self->releaseStubNow(s);
        delete s;
      },
      [self, s] {
        self->releaseStubNow(s);
        delete s;
      });
  if (!posted) {
    // The thread has gone; its apartment ended first and released the object.
    std::lock_guard lk(mu_);
    stubs_.erase(s);
    delete s;
  }
}

std::shared_ptr<Apartment> currentSta() {
  if (t_com == nullptr || t_com->count == 0 || !t_com->sta) return nullptr;
  return t_com->apt;
}

}  // namespace platform::com::detail

using platform::com::detail::Apartment;
using platform::com::detail::ThreadCom;
using platform::com::detail::t_com;

HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit) {
  constexpr DWORD kKnown = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;
  if (pvReserved != nullptr || (dwCoInit & ~kKnown) != 0) return E_INVALIDARG;
  const bool sta = (dwCoInit & COINIT_APARTMENTTHREADED) != 0;
  // Set up once per thread and kept when the count falls back to 0, so initialising again
  // registers no second exit hook.
  if (t_com == nullptr) {
    platform::win::ensureMessageQueue();
    t_com = new ThreadCom;
    // A thread that ends without CoUninitialize still ends its apartment, on its own thread.
    platform::win::atThreadExit([] {
      ThreadCom* tc = std::exchange(t_com, nullptr);
      if (tc->count > 0) {
        tc->count = 0;
        platform::com::detail::endApartment(*tc);
      }
      delete tc;
    });
  }
  ThreadCom& tc = *t_com;
  if (tc.count > 0) {
    // A refused change of mode is not counted, so it must not be paired with a CoUninitialize.
    if (tc.sta != sta) return RPC_E_CHANGED_MODE;
    ++tc.count;
    // S_FALSE is a success that counts: after S_OK and S_FALSE the count is 2, and the apartment
    // ends at the second CoUninitialize.
    return S_FALSE;
  }
  tc.count = 1;
  tc.sta = sta;
  if (sta) {
    tc.apt = std::make_shared<Apartment>(platform::com::detail::currentThreadId());
  } else {
    auto& m = platform::com::detail::mta();
    std::lock_guard lk(m.mu);
    ++m.threads;
  }
  return S_OK;
}

HRESULT CoInitialize(void* pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  ThreadCom* tc = t_com;
  // A surplus call is ignored, so the count cannot go below 0.
  if (tc == nullptr || tc->count == 0) return;
  if (--tc->count > 0) return;
  platform::com::detail::endApartment(*tc);
}

HRESULT OleInitialize(void* pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void OleUninitialize() { CoUninitialize(); }

HRESULT CoGetApartmentType(APTTYPE* pAptType, APTTYPEQUALIFIER* pAptQualifier) {
  if (pAptType == nullptr || pAptQualifier == nullptr) return E_INVALIDARG;
  *pAptQualifier = APTTYPEQUALIFIER_NONE;
  if (t_com != nullptr && t_com->count > 0) {
    *pAptType = t_com->sta ? APTTYPE_STA : APTTYPE_MTA;
    return S_OK;
  }
  // A thread that never initialised COM counts as an implicit member of the multi-threaded
  // apartment for as long as some other thread holds it.
  auto& m = platform::com::detail::mta();
  std::lock_guard lk(m.mu);
  if (m.threads > 0) {
    *pAptType = APTTYPE_MTA;
    *pAptQualifier = APTTYPEQUALIFIER_IMPLICIT_MTA;
    return S_OK;
  }
  *pAptType = APTTYPE_CURRENT;
  return CO_E_NOTINITIALIZED;
}

namespace platform::com {

bool pumpPending() { return platform::win::pumpPending(); }

bool pumpUntil(const std::function<bool()>& pred, std::chrono::steady_clock::time_point deadline) {
  return platform::win::pumpUntil(pred, deadline);
}

}  // namespace platform::com
