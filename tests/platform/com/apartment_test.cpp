// Apartments and calls between threads: CoInitializeEx results, proxies that run calls on the
// object's thread, call-backs while waiting, and calls on an apartment that has ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "platform/com/com.h"
#include "recorder.h"

namespace {

using namespace std::chrono_literals;
using aptest::call;
using aptest::Recorder;
using aptest::tid;
using platform::com::ComPtr;
using platform::com::UniqueBstr;
using platform::com::UniqueVariant;

// Makes the absolute deadline that pumpUntil takes. The time counts from this call, so it belongs
// in the wait expression itself; steady_clock keeps it unaffected by changes of the wall clock.
auto in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

ComPtr<IGlobalInterfaceTable> git() {
  ComPtr<IGlobalInterfaceTable> g;
  // EXPECT rather than ASSERT, because ASSERT's bare return does not compile in a function that
  // returns a value.
  EXPECT_EQ(platform::com::getGlobalInterfaceTable(g.put()), S_OK);
  return g;
}

// Wraps b without copying it: the plain VARIANT only borrows the string, so the caller keeps it
// alive during the call and frees it afterwards.
VARIANT bstrArg(BSTR b) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = b;
  return v;
}

// Runs fn on a new thread while this thread pumps its apartment; false when fn did not finish
// within the limit.
bool runPumping(const std::function<void()>& fn, std::chrono::milliseconds limit = 30s) {
  // A failed ASSERT inside fn only returns from fn, so done is still set. The failure is then
  // recorded by gtest and not by a false result here.
  std::atomic<bool> done{false};
  std::thread t([&] {
    fn();
    done = true;
  });
  // Calls that fn makes on objects owned by this thread arrive in this thread's queue. Blocking in
  // join straight away would leave fn waiting for a thread that serves nobody.
  const bool finished = platform::com::pumpUntil([&] { return done.load(); }, in(limit));
  // Joined after a timeout too, since the thread uses fn and done by reference and both must
  // outlive it.
  t.join();
  return finished;
}

// Each case is a script of steps run in order on one thread, so a step's expected answer depends
// on the initialisation count that the earlier steps left. After every step both the call's result
// and the reported apartment type are checked.
TEST(CoInitializeEx, CountsAndModesAsWindows) {
  // Marks a step that calls CoUninitialize instead of CoInitializeEx; it is never passed on as a
  // mode. CoUninitialize returns nothing, so the S_OK in such steps is not compared.
  constexpr DWORD kUninit = 0xFFFFFFFF;
  struct Step {
    DWORD mode;  // COINIT_* or kUninit
    HRESULT expected;
    APTTYPE type;  // what CoGetApartmentType answers after the step
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // In the first case two successful calls (S_OK, then S_FALSE) bring the count to 2, and the
  // refused RPC_E_CHANGED_MODE adds nothing. The first uninitialise leaves 1, so the type stays
  // APTTYPE_STA; the second leaves 0 and the type becomes APTTYPE_CURRENT. Only then can the same
  // thread choose the other mode.
  const std::vector<Case> cases{
      {"single-threaded, counted",
       {{COINIT_APARTMENTTHREADED, S_OK, APTTYPE_STA},
        {COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE, S_FALSE, APTTYPE_STA},
        {COINIT_MULTITHREADED, RPC_E_CHANGED_MODE, APTTYPE_STA},
        {kUninit, S_OK, APTTYPE_STA},
        {kUninit, S_OK, APTTYPE_CURRENT},
        {kUninit, S_OK, APTTYPE_CURRENT},  // one too many: ignored
        {COINIT_MULTITHREADED, S_OK, APTTYPE_MTA}}},
      {"multi-threaded",
       {{COINIT_MULTITHREADED, S_OK, APTTYPE_MTA},
        {COINIT_MULTITHREADED, S_FALSE, APTTYPE_MTA},
        {COINIT_APARTMENTTHREADED, RPC_E_CHANGED_MODE, APTTYPE_MTA},
        {kUninit, S_OK, APTTYPE_MTA},
        {kUninit, S_OK, APTTYPE_CURRENT},
        {COINIT_APARTMENTTHREADED, S_OK, APTTYPE_STA}}},
      {"unknown flags", {{0x100, E_INVALIDARG, APTTYPE_CURRENT}}},
  };
  for (const auto& c : cases) {
    // A fresh thread per case, so no case sees another's state.
    std::thread([&] {
      for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        if (s.mode == kUninit) {
          CoUninitialize();
        } else {
          EXPECT_EQ(CoInitializeEx(nullptr, s.mode), s.expected) << c.what << " step " << i;
        }
        APTTYPE type;
        APTTYPEQUALIFIER q;
        const HRESULT hr = CoGetApartmentType(&type, &q);
        EXPECT_EQ(type, s.type) << c.what << " step " << i;
        EXPECT_EQ(hr, s.type == APTTYPE_CURRENT ? CO_E_NOTINITIALIZED : S_OK) << c.what << " step " << i;
      }
      // Undoes whatever count the steps left, for example the final COINIT_MULTITHREADED of the
      // first case. The loop relies on no other thread holding the multi-threaded apartment: an
      // uninitialised thread would then still get S_OK and the loop would not end.
      while (true) {  // leave the thread clean
        APTTYPE type;
        APTTYPEQUALIFIER q;
        if (CoGetApartmentType(&type, &q) != S_OK) break;
        CoUninitialize();
      }
    }).join();
  }
  // The reserved argument must be null. The refused call leaves this thread uninitialised, which
  // the implicit apartment check below depends on.
  int reserved = 0;
  EXPECT_EQ(CoInitializeEx(&reserved, COINIT_APARTMENTTHREADED), E_INVALIDARG);

  // While some thread holds the multi-threaded apartment, an uninitialised thread is in it
  // implicitly.
  std::promise<void> joined, leave;
  // joined tells that the apartment exists before it is queried, and leave keeps it in existence
  // until the query is over. Without either one the answer would depend on thread timing.
  std::thread mta([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    joined.set_value();
    leave.get_future().wait();
    CoUninitialize();
  });
  joined.get_future().wait();
  APTTYPE type;
  APTTYPEQUALIFIER q;
  EXPECT_EQ(CoGetApartmentType(&type, &q), S_OK);
  EXPECT_EQ(type, APTTYPE_MTA);
  // The qualifier is what tells implicit membership apart from a thread that called CoInitializeEx
  // itself, as the type is APTTYPE_MTA for both.
  EXPECT_EQ(q, APTTYPEQUALIFIER_IMPLICIT_MTA);
  leave.set_value();
  mta.join();
}

// The test thread is a single-threaded apartment that owns the objects.
class CrossThread : public ::testing::Test {
 protected:
  // S_OK and not S_FALSE is required: S_FALSE would mean that an earlier test left this thread
  // initialised.
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }
};

// Follows one object through the global table: registered here, used through a proxy on a worker,
// then revoked. The reference count is checked at each stage, and the last release must happen on
// this thread.
TEST_F(CrossThread, CallRunsOnOwnerThreadAndReferencesBalance) {
  std::atomic<DWORD> destroyedOn{0};
  Recorder* obj = Recorder::create(&destroyedOn);
  auto table = git();
  DWORD cookie = 0;
  ASSERT_EQ(table->RegisterInterfaceInGlobal(obj, IID_IDispatch, &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  // One reference from creation and one held by the table.
  EXPECT_EQ(obj->refs(), 2u);
  const DWORD owner = tid();

  ASSERT_TRUE(runPumping([&] {
    ComPtr<IDispatch> d;
    ASSERT_EQ(table->GetInterfaceFromGlobal(cookie, IID_IDispatch, d.put_void()), S_OK);
    EXPECT_NE(static_cast<void*>(d.get()), static_cast<void*>(obj)) << "another thread must get a proxy";

    OLECHAR name[] = u"WhereAmI";
    OLECHAR unknown[] = u"Nope";
    LPOLESTR names[] = {name, unknown};
    DISPID ids[2] = {0, 0};
    // One unknown name makes the whole call fail, yet the ids of the known names are still filled
    // in and the unknown one becomes DISPID_UNKNOWN. The proxy has to carry the array back
    // together with the failure code.
    EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 2, LOCALE_USER_DEFAULT, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], Recorder::kWhereAmI);
    EXPECT_EQ(ids[1], DISPID_UNKNOWN);

    UniqueVariant where;
    EXPECT_EQ(call(d.get(), ids[0], {}, where.addressof()), S_OK);
    EXPECT_EQ(where.vt, VT_I4);
    // The thread id travels as a signed VT_I4, so it is cast back to DWORD before the comparison.
    EXPECT_EQ(static_cast<DWORD>(where.lVal), owner);
    // Starts at 7 so that the 0 expected below proves the call wrote the value.
    UINT count = 7;
    EXPECT_EQ(d->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(d.query<IUnknown>());
    // An interface the object does not answer must be refused through the proxy as well.
    EXPECT_FALSE(d.query<ITypeLib>());
  }));
  EXPECT_EQ(obj->lastInvokeThread.load(), owner);
  EXPECT_EQ(obj->refs(), 2u);  // the proxy shared the table's reference and took none of its own

  EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), S_OK);
  EXPECT_EQ(obj->refs(), 1u);
  // A cookie is dead after its first revocation: revoking it again or fetching with it gives
  // E_INVALIDARG, not a second release.
  EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), E_INVALIDARG);
  ComPtr<IDispatch> none;
  EXPECT_EQ(table->GetInterfaceFromGlobal(cookie, IID_IDispatch, none.put_void()), E_INVALIDARG);
  EXPECT_EQ(obj->foreignRefCalls.load(), 0);
  obj->Release();
  // The creation reference was the last one, so the object must have been destroyed inside the
  // Release just above, on the owner thread.
  EXPECT_EQ(destroyedOn.load(), owner);
}

// Each stream carries one reference. One stream is unpacked on a worker and the other is released
// unopened, and both references must return to the owner.
TEST_F(CrossThread, StreamHandsOverOnceAndReleasesOnOwnerThread) {
  Recorder* obj = Recorder::create();
  const DWORD owner = tid();
  IStream* used = nullptr;
  IStream* unused = nullptr;
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, obj, &used), S_OK);
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IUnknown, obj, &unused), S_OK);
  // The creation reference plus one for each of the two streams.
  EXPECT_EQ(obj->refs(), 3u);

  ASSERT_TRUE(runPumping([&] {
    ComPtr<IDispatch> d;
    ASSERT_EQ(CoGetInterfaceAndReleaseStream(used, IID_IDispatch, d.put_void()), S_OK);
    UniqueVariant where;
    EXPECT_EQ(call(d.get(), Recorder::kWhereAmI, {}, where.addressof()), S_OK);
    EXPECT_EQ(static_cast<DWORD>(where.lVal), owner);
    unused->Release();  // a stream never unpacked still gives its reference back
  }));
  // Both references come back through this thread's queue.
  EXPECT_TRUE(platform::com::pumpUntil([&] { return obj->refs() == 1u; }, in(10s)));

  // On the owner's own thread the stream gives the object itself.
  IStream* same = nullptr;
  // No pumping is needed here, as marshalling and unpacking both happen on the thread that owns
  // the object.
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, obj, &same), S_OK);
  ComPtr<IDispatch> direct;
  ASSERT_EQ(CoGetInterfaceAndReleaseStream(same, IID_IDispatch, direct.put_void()), S_OK);
  EXPECT_EQ(static_cast<void*>(direct.get()), static_cast<void*>(obj));
  // Drops the reference that came out of the stream, leaving only the creation reference.
  direct = nullptr;
  EXPECT_EQ(obj->refs(), 1u);
  EXPECT_EQ(obj->foreignRefCalls.load(), 0);
  obj->Release();
}

// The calls run in table order while the array is being initialised, and they share s, d and
// cookie. As all of them must fail, s has to be null at the end and the object must be back to its
// creation reference alone.
TEST_F(CrossThread, BadInputGivesErrorCodes) {
  Recorder* obj = Recorder::create();
  IStream* s = nullptr;
  ComPtr<IDispatch> d;
  DWORD cookie = 0;
  auto table = git();
  struct Case {
    const char* what;
    HRESULT got;
    HRESULT expected;
  };
  const Case cases[] = {
      {"marshal null object", CoMarshalInterThreadInterfaceInStream(IID_IDispatch, nullptr, &s), E_INVALIDARG},
      {"marshal into null", CoMarshalInterThreadInterfaceInStream(IID_IDispatch, obj, nullptr), E_INVALIDARG},
      {"marshal unanswered interface", CoMarshalInterThreadInterfaceInStream(IID_ITypeLib, obj, &s), E_NOINTERFACE},
      {"unmarshal null stream", CoGetInterfaceAndReleaseStream(nullptr, IID_IDispatch, d.put_void()), E_INVALIDARG},
      {"register null object", table->RegisterInterfaceInGlobal(nullptr, IID_IDispatch, &cookie), E_INVALIDARG},
      {"register unanswered interface", table->RegisterInterfaceInGlobal(obj, IID_ITypeLib, &cookie), E_NOINTERFACE},
      {"get unknown cookie", table->GetInterfaceFromGlobal(0xDEAD, IID_IDispatch, d.put_void()), E_INVALIDARG},
      {"revoke unknown cookie", table->RevokeInterfaceFromGlobal(0xDEAD), E_INVALIDARG},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(obj->refs(), 1u);
  obj->Release();
}

TEST_F(CrossThread, ArgumentsResultsAndExceptionsAreCopied) {
  Recorder* obj = Recorder::create();
  IStream* s = nullptr;
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, obj, &s), S_OK);

  ASSERT_TRUE(runPumping([&] {
    ComPtr<IDispatch> d;
    ASSERT_EQ(CoGetInterfaceAndReleaseStream(s, IID_IDispatch, d.put_void()), S_OK);

    // A BSTR in, a BSTR out: the object sees a copy and the caller gets a copy.
    UniqueBstr text = UniqueBstr::from(std::u16string(u"h\u00e9llo\0world", 11));
    UniqueVariant echoed;
    ASSERT_EQ(call(d.get(), Recorder::kEcho, {bstrArg(text.get())}, echoed.addressof()), S_OK);
    ASSERT_EQ(echoed.vt, VT_BSTR);
    // The view compares all 11 characters. A copy that stopped at the embedded NUL would hold only
    // the first 5 and fail here.
    EXPECT_EQ(platform::com::bstrView(echoed.bstrVal), text.view());
    // text is still allocated while the object runs, so a true copy cannot have the same address.
    EXPECT_NE(obj->echoArgument.load(), reinterpret_cast<uintptr_t>(text.get()));
    EXPECT_NE(obj->echoResult.load(), reinterpret_cast<uintptr_t>(echoed.bstrVal));

    // VT_BYREF values come back.
    BSTR inout = SysAllocString(u"x");
    // The object adds one through the reference, so 41 must come back as 42. That shows the value
    // travels in both directions.
    LONG n = 41;
    VARIANT refs[2];
    refs[1].vt = VT_BYREF | VT_BSTR;
    refs[1].pbstrVal = &inout;
    refs[0].vt = VT_BYREF | VT_I4;
    refs[0].plVal = &n;
    EXPECT_EQ(call(d.get(), Recorder::kOut, {refs[0], refs[1]}), S_OK);
    EXPECT_EQ(platform::com::bstrView(inout), u"out:x");
    EXPECT_EQ(n, 42);
    // The call replaced the string behind the reference, and the caller owns the replacement just
    // as it owned the first one.
    SysFreeString(inout);

    // The exception description comes back, in strings the caller owns.
    EXCEPINFO excep{};
    EXPECT_EQ(call(d.get(), Recorder::kFail, {}, nullptr, &excep), DISP_E_EXCEPTION);
    EXPECT_EQ(platform::com::bstrView(excep.bstrDescription), u"boom");
    EXPECT_EQ(platform::com::bstrView(excep.bstrSource), u"Fake");
    EXPECT_EQ(excep.scode, E_FAIL);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrSource);
    // The help file is not checked above and may be null, which SysFreeString accepts.
    SysFreeString(excep.bstrHelpFile);

    EXPECT_EQ(call(d.get(), Recorder::kEcho, {}), DISP_E_TYPEMISMATCH);
    // A by-reference argument with no target has nothing to copy, so the call must end in an error
    // code and not in a crash.
    VARIANT nullRef;
    nullRef.vt = VT_BYREF | VT_I4;
    nullRef.plVal = nullptr;
    EXPECT_EQ(call(d.get(), Recorder::kOut, {nullRef}), E_INVALIDARG);
  }));
  // The worker's proxy is gone, but its reference is given back on this thread, so the queue must
  // be pumped before the count can settle at 1.
  EXPECT_TRUE(platform::com::pumpUntil([&] { return obj->refs() == 1u; }, in(10s)));
  EXPECT_EQ(obj->foreignRefCalls.load(), 0);
  obj->Release();
}

// Two single-threaded apartments call each other: the worker waits for the owner while the owner
// calls the worker's object. The test would run into its time limit if a waiting caller did not
// serve incoming calls.
TEST_F(CrossThread, CallBackIntoTheWaitingCallerRunsOnItsThread) {
  Recorder* obj = Recorder::create();
  auto table = git();
  DWORD cookie = 0;
  ASSERT_EQ(table->RegisterInterfaceInGlobal(obj, IID_IDispatch, &cookie), S_OK);

  // Plain variables are enough for this and answeredFrom, because they are read only after
  // runPumping has joined the worker.
  DWORD workerThread = 0;
  LONG answeredFrom = 0;
  ASSERT_TRUE(runPumping([&] {
    // The worker is an apartment of its own, with an object of its own.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    workerThread = tid();
    Recorder* mine = Recorder::create();
    {
      // The inner block destroys the proxy and the result while the worker's apartment still
      // exists.
      ComPtr<IDispatch> d;
      ASSERT_EQ(table->GetInterfaceFromGlobal(cookie, IID_IDispatch, d.put_void()), S_OK);
      // A plain VARIANT that only borrows mine. It is never cleared, so it does not use up the
      // creation reference.
      VARIANT arg;
      arg.vt = VT_DISPATCH;
      arg.pdispVal = mine;
      UniqueVariant result;
      // The owner calls `mine` back while this thread waits for the owner.
      EXPECT_EQ(call(d.get(), Recorder::kCallBack, {arg}, result.addressof()), S_OK);
      answeredFrom = result.lVal;
    }
    CoUninitialize();
    // Checked after the apartment has ended, when whatever the owner's side held on this object
    // must have been given back.
    EXPECT_EQ(mine->refs(), 1u);
    EXPECT_EQ(mine->invokes.load(), 1);
    EXPECT_EQ(mine->foreignRefCalls.load(), 0);
    mine->Release();
  }));
  // The object reports the thread its call-back ran on, which must be the waiting worker and not
  // the owner.
  EXPECT_EQ(static_cast<DWORD>(answeredFrom), workerThread);
  EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), S_OK);
  EXPECT_EQ(obj->refs(), 1u);
  EXPECT_EQ(obj->foreignRefCalls.load(), 0);
  obj->Release();
}

// Eight workers share one cookie, half of them in an apartment of their own and half
// uninitialised. Every call must still run on the owner thread, and none may be lost or run twice.
TEST_F(CrossThread, ManyThreadsCallAtOnce) {
  Recorder* obj = Recorder::create();
  auto table = git();
  DWORD cookie = 0;
  ASSERT_EQ(table->RegisterInterfaceInGlobal(obj, IID_IDispatch, &cookie), S_OK);
  const DWORD owner = tid();
  constexpr int kThreads = 8;
  constexpr int kCalls = 40;
  std::atomic<int> good{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      if (t % 2 == 0) CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);  // waiting STAs serve too
      ComPtr<IDispatch> d;
      if (table->GetInterfaceFromGlobal(cookie, IID_IDispatch, d.put_void()) == S_OK) {
        for (int i = 0; i < kCalls; ++i) {
          UniqueVariant where;
          // Only good answers are counted, so one comparison at the end covers all threads: 8
          // threads with 40 calls each must give 320.
          if (call(d.get(), Recorder::kWhereAmI, {}, where.addressof()) == S_OK &&
              static_cast<DWORD>(where.lVal) == owner) {
            ++good;
          }
        }
      }
      // The proxy must go before CoUninitialize ends the apartment it was obtained in.
      d = nullptr;
      if (t % 2 == 0) CoUninitialize();
      // Counted last, when the worker needs nothing more from the owner. The owner can then stop
      // pumping and join without leaving a call unanswered.
      ++finished;
    });
  }
  EXPECT_TRUE(platform::com::pumpUntil([&] { return finished.load() == kThreads; }, in(60s)));
  for (auto& w : workers) w.join();
  EXPECT_EQ(good.load(), kThreads * kCalls);
  EXPECT_EQ(obj->invokes.load(), kThreads * kCalls);
  EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), S_OK);
  EXPECT_EQ(obj->refs(), 1u);
  EXPECT_EQ(obj->foreignRefCalls.load(), 0);
  obj->Release();
}

// An apartment on a thread of its own, which the test ends in one of two ways.
enum class Ending { Uninitialize, ThreadExit };

// The parameter selects how the owner thread ends its apartment, so both tests run once for each
// ending.
class EndedApartment : public ::testing::TestWithParam<Ending> {};

// The promises fix the order: register, take the proxy, end the apartment, then use the proxy. The
// table's cookie is still registered when the apartment ends, so the object's destruction comes
// from the ending itself and not from a revocation.
TEST_P(EndedApartment, CallsFailDisconnectedAndTheObjectIsReleasedOnItsThread) {
  std::atomic<DWORD> destroyedOn{0};
  std::promise<DWORD> registered;
  std::promise<void> proxyTaken, uninitialized, leave;
  // Written before registered is fulfilled and read after its future is taken, which orders the
  // two accesses without an atomic.
  DWORD ownerThread = 0;
  auto table = git();
  std::thread owner([&] {
    ownerThread = tid();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    Recorder* obj = Recorder::create(&destroyedOn);
    DWORD cookie = 0;
    table->RegisterInterfaceInGlobal(obj, IID_IDispatch, &cookie);
    obj->Release();  // the table's reference keeps it
    registered.set_value(cookie);
    // Keeps the apartment alive until the proxy exists, so that the test covers a proxy that loses
    // its apartment.
    proxyTaken.get_future().wait();
    // In the ThreadExit variant the function simply returns, so the end of the thread has to end
    // the apartment.
    if (GetParam() == Ending::Uninitialize) {
      CoUninitialize();
      uninitialized.set_value();
      // The thread stays alive after CoUninitialize, which shows that a live thread whose
      // apartment is gone counts as disconnected.
      leave.get_future().wait();
    }
  });
  const DWORD cookie = registered.get_future().get();
  ComPtr<IDispatch> d;
  ASSERT_EQ(table->GetInterfaceFromGlobal(cookie, IID_IDispatch, d.put_void()), S_OK);
  proxyTaken.set_value();
  if (GetParam() == Ending::Uninitialize) {
    uninitialized.get_future().wait();
  } else {
    owner.join();
  }
  EXPECT_EQ(destroyedOn.load(), ownerThread);

  UniqueVariant where;
  EXPECT_EQ(call(d.get(), Recorder::kWhereAmI, {}, where.addressof()), RPC_E_DISCONNECTED);
  // A failed call must leave the result empty.
  EXPECT_EQ(where.vt, VT_EMPTY);
  OLECHAR name[] = u"WhereAmI";
  LPOLESTR names[] = {name};
  DISPID id = 0;
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), RPC_E_DISCONNECTED);
  ComPtr<IDispatch> again;
  // The cookie is still known, so the answer is RPC_E_DISCONNECTED and not the E_INVALIDARG of an
  // unknown cookie. Revoking it below still succeeds.
  EXPECT_EQ(table->GetInterfaceFromGlobal(cookie, IID_IDispatch, again.put_void()), RPC_E_DISCONNECTED);
  d = nullptr;
  EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), S_OK);
  if (GetParam() == Ending::Uninitialize) {
    leave.set_value();
    owner.join();
  }
}

// Here the call is made while the owner is busy, and the apartment ends without ever serving it.
// The caller must be woken with an error instead of waiting for good.
TEST_P(EndedApartment, AWaitingCallFailsWhenTheApartmentEnds) {
  std::promise<DWORD> registered;
  std::promise<void> calling;
  std::atomic<DWORD> destroyedOn{0};
  auto table = git();
  std::thread owner([&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    Recorder* obj = Recorder::create(&destroyedOn);
    DWORD cookie = 0;
    table->RegisterInterfaceInGlobal(obj, IID_IDispatch, &cookie);
    obj->Release();
    registered.set_value(cookie);
    // Busy: never pumps, so the call stays queued until the apartment ends.
    calling.get_future().wait();
    // calling is fulfilled just before the call is made, so this pause gives the call time to
    // reach the queue.
    std::this_thread::sleep_for(100ms);
    if (GetParam() == Ending::Uninitialize) {
      CoUninitialize();
      std::this_thread::sleep_for(50ms);
      platform::com::pumpPending();  // the dead call must not run now either
    }
  });
  const DWORD cookie = registered.get_future().get();
  auto result = std::async(std::launch::async, [&] {
    ComPtr<IDispatch> d;
    if (table->GetInterfaceFromGlobal(cookie, IID_IDispatch, d.put_void()) != S_OK) return E_UNEXPECTED;
    calling.set_value();
    UniqueVariant where;
    return call(d.get(), Recorder::kWhereAmI, {}, where.addressof());
  });
  // Bounded, so a hanging call is reported before result.get() would block on it.
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "the call must not hang";
  EXPECT_EQ(result.get(), RPC_E_DISCONNECTED);
  owner.join();
  // Any recorded thread id shows that the object was destroyed although the cookie had not yet
  // been revoked.
  EXPECT_NE(destroyedOn.load(), 0u);
  EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), S_OK);
}

// The generator gives the two variants readable names in the test output.
INSTANTIATE_TEST_SUITE_P(Endings, EndedApartment, ::testing::Values(Ending::Uninitialize, Ending::ThreadExit),
                         [](const auto& info) {
                           return info.param == Ending::Uninitialize ? "CoUninitialize" : "ThreadExit";
                         });

// The opposite of the single-threaded cases: the object belongs to the multi-threaded apartment,
// so a single-threaded caller gets the object itself and the call runs on the calling thread.
TEST(MultiThreadedApartment, ObjectsAreCalledDirectlyFromAnyThread) {
  Recorder* obj = nullptr;
  DWORD cookie = 0;
  auto table = git();
  // obj and cookie are set on this thread and read after the join. The creation reference is
  // deliberately kept, so obj is still valid for the checks and the final Release.
  std::thread([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    obj = Recorder::create();
    table->RegisterInterfaceInGlobal(obj, IID_IDispatch, &cookie);
    CoUninitialize();
  }).join();
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  ComPtr<IDispatch> d;
  ASSERT_EQ(table->GetInterfaceFromGlobal(cookie, IID_IDispatch, d.put_void()), S_OK);
  // Pointer equality proves that no proxy stands between caller and object.
  EXPECT_EQ(static_cast<void*>(d.get()), static_cast<void*>(obj));
  UniqueVariant where;
  EXPECT_EQ(call(d.get(), Recorder::kWhereAmI, {}, where.addressof()), S_OK);
  EXPECT_EQ(static_cast<DWORD>(where.lVal), tid());
  d = nullptr;
  EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), S_OK);
  EXPECT_EQ(obj->refs(), 1u);
  obj->Release();
  CoUninitialize();
}

}  // namespace
