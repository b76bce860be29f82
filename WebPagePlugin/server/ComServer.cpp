// The in-process server's entry points: the class object of BidhavenHelper (the server
// framework's class factory, see platform/com/server.h) and the unload check.
#include "WebPagePlugin/BidhavenHelper.h"
#include "platform/com/com.h"
#include "platform/com/dllexports.h"
#include "platform/com/server.h"

namespace {

using Kel::Bidhaven::WebPagePlugin::BidhavenHelper;
using Kel::Bidhaven::WebPagePlugin::CLSID_BidhavenHelper;
using platform::com::ComModule;

// Counts the class objects clients hold and their LockServer locks; the helper objects count
// themselves (BidhavenHelper::LiveObjects), as they are not apartment-bound.
ComModule& helperModule() {
  static ComModule module(reinterpret_cast<const void*>(&helperModule));
  return module;
}

HRESULT createHelper(ComModule&, REFIID riid, void** ppv) {
  auto helper = BidhavenHelper::Create();
  return helper->QueryInterface(riid, ppv);
}

constexpr platform::com::ClassEntry kClasses[] = {{&CLSID_BidhavenHelper, &createHelper}};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID* rclsid, const IID* riid, void** ppv) {
  if (rclsid == nullptr || riid == nullptr || ppv == nullptr) return E_INVALIDARG;
  return helperModule().getClassObject(kClasses, *rclsid, *riid, ppv);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return BidhavenHelper::LiveObjects() == 0 && helperModule().canUnloadNow() == S_OK ? S_OK : S_FALSE;
}
}
