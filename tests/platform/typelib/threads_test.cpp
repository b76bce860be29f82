// Type information shared between threads: a class's first calls, made from several threads
// at once, load and bind its type information once; libraries and their type information
// are used and released from any thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/dispatch.h"
#include "platform/com/typelib.h"

using namespace platform::com;

namespace {

// Puts the dispatch base and the type library loader under concurrent use. Counter is a small
// reference-counted object whose dispatch class comes from the test library's file. In the first
// test eight threads look up and invoke its method together; in the second, six threads read type
// information while the main thread lets go of the library. The workers make no assertions
// themselves: a failing one returns early, and the main thread compares an atomic count of
// successes after joining them.
struct ICounter : IDispatch {
  // ICalc of the test library: only Add is used here, the rest answer E_NOTIMPL.
  static constexpr IID iid = makeGuid("{C81D818E-1EB7-4733-BC65-73948664FE08}");
  virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;

 protected:
  ~ICounter() = default;
};

class Counter final : public DispatchImpl<Counter, ICounter> {
 public:
  static DispatchClassBase& dispatchClass() {
    // The function-local static is constructed once even when several threads arrive together; the
    // others wait until it is complete.
    static DispatchClass<Counter> c(ICounter::iid, typeLibFile(toUtf16(TESTLIB_TLB)),
                                    {{u"Add", &Counter::Add},
                                     {u"Describe", &Counter::Describe},
                                     {u"Flip", &Counter::Flip},
                                     {u"Scale", &Counter::GetScale, INVOKE_PROPERTYGET},
                                     {u"Scale", &Counter::PutScale, INVOKE_PROPERTYPUT},
                                     {u"Twice", &Counter::Twice}});
    return c;
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown) {
      *ppv = static_cast<ICounter*>(this);
      AddRef();
      return S_OK;
    }
    return queryDispatch(riid, ppv);
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The decremented value is kept in a local because refs_ is gone after the delete.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT Add(LONG a, LONG b, LONG* sum) override {
    *sum = a + b;
    return S_OK;
  }
  HRESULT Describe(VARIANT, VARIANT, BSTR*) { return E_NOTIMPL; }
  HRESULT Flip(VARIANT_BOOL, VARIANT_BOOL*) { return E_NOTIMPL; }
  HRESULT GetScale(DOUBLE*) { return E_NOTIMPL; }
  HRESULT PutScale(DOUBLE) { return E_NOTIMPL; }
  HRESULT Twice(LONG*) { return E_NOTIMPL; }

 private:
  // Starts at one for the creator, whose reference the test hands to its ComPtr with attach.
  std::atomic<ULONG> refs_{1};
};

TEST(TypeLibThreads, FirstCallsFromManyThreadsBindOnceAndAgree) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ComPtr<ICounter> counter;
      counter.attach(new Counter());
      // A starting gate: the threads spin until all eight have arrived, so their first lookups
      // overlap.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      // Odd threads ask for the lower-case spelling; both spellings must give id 1.
      LPOLESTR names[] = {const_cast<LPOLESTR>(t % 2 ? u"add" : u"Add")};
      DISPID id = 0;
      if (counter->GetIDsOfNames(IID_NULL, names, 1, 0, &id) != S_OK || id != 1) return;
      VARIANT args[2];
      // Dispatch arguments are stored last first: args[0] is b and args[1] is a, so thread 3
      // computes 100 + 3 = 103.
      args[0].vt = VT_I4;
      args[0].lVal = t;
      args[1].vt = VT_I4;
      args[1].lVal = 100;
      DISPPARAMS dp{args, nullptr, 2, 0};
      UniqueVariant result;
      if (counter->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &dp, result.addressof(), nullptr, nullptr) != S_OK) return;
      if (result.vt == VT_I4 && result.lVal == 100 + t) ++good;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads);
}

TEST(TypeLibThreads, ALibraryIsUsedAndReleasedFromAnyThread) {
  ComPtr<ITypeLib> lib;
  ASSERT_EQ(LoadTypeLib(toUtf16(TESTLIB_TLB).c_str(), lib.put()), S_OK);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // Each thread holds its own references to the type information it reads.
    ComPtr<ITypeInfo> ti;
    ASSERT_EQ(lib->GetTypeInfo(2, ti.put()), S_OK);
    threads.emplace_back([ti = std::move(ti), &good] {
      for (int i = 0; i < 200; ++i) {
        FUNCDESC* fd = nullptr;
        if (ti->GetFuncDesc(0, &fd) != S_OK) return;
        const bool ok = fd->memid == 1 && fd->cParams == 2;
        // Released before the result is judged, so a mismatch does not leak the descriptor.
        ti->ReleaseFuncDesc(fd);
        ComPtr<ITypeLib> container;
        if (!ok || ti->GetContainingTypeLib(container.put(), nullptr) != S_OK) return;
      }
      ++good;
    });
  }
  lib = nullptr;  // the threads' type information keeps the library alive
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 6);
}

}  // namespace
