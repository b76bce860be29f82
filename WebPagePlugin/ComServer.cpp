// The in-process server's entry points: the class factory of BidhavenHelper and the unload
// check.
#include <atomic>

#include "WebPagePlugin/BidhavenHelper.h"
#include "platform/com/com.h"
#include "platform/com/dllexports.h"

namespace {

using Kel::Bidhaven::WebPagePlugin::BidhavenHelper;
using Kel::Bidhaven::WebPagePlugin::CLSID_BidhavenHelper;

// Locks held through LockServer and factories still alive. DllCanUnloadNow reads both, and calls
// may come from different threads, so they are atomic.
std::atomic<long> g_serverLocks{0};
std::atomic<long> g_factories{0};

class HelperFactory final : public IClassFactory {
 public:
  HelperFactory() { ++g_factories; }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The new count is kept in a local because delete this ends the life of refs_, and the return
    // must not read the member afterwards.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    return platform::com::callGuarded([&]() -> HRESULT {
      if (ppv == nullptr) return E_POINTER;
      *ppv = nullptr;
      if (outer != nullptr) return CLASS_E_NOAGGREGATION;
      auto helper = BidhavenHelper::Create();
      // Create hands over a count of 1 and QueryInterface adds the caller's. When helper goes out
      // of scope its own count is dropped, which leaves the caller's, or destroys the object if
      // riid was refused.
      return helper->QueryInterface(riid, ppv);
    });
  }
  HRESULT LockServer(BOOL lock) override {
    g_serverLocks += lock ? 1 : -1;
    return S_OK;
  }

 private:
  ~HelperFactory() { --g_factories; }
  std::atomic<ULONG> refs_{1};
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID* rclsid, const IID* riid, void** ppv) {
  return platform::com::callGuarded([&]() -> HRESULT {
    if (rclsid == nullptr || riid == nullptr || ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    if (*rclsid != CLSID_BidhavenHelper) return CLASS_E_CLASSNOTAVAILABLE;
    platform::com::ComPtr<HelperFactory> factory;
    // attach takes over the initial count of 1 without adding to it. After a successful
    // QueryInterface the count is 2 and falls to 1 on return; after E_NOINTERFACE it falls from 1
    // to 0 and the factory deletes itself.
    factory.attach(new HelperFactory);
    return factory->QueryInterface(*riid, ppv);
  });
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return BidhavenHelper::LiveObjects() == 0 && g_serverLocks == 0 && g_factories == 0 ? S_OK : S_FALSE;
}
}
