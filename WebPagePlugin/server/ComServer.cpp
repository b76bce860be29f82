// The in-process server's entry points: the class object of BidhavenHelper (the server
// framework's class factory, see platform/com/server.h), the unload check, and the
// self-registration regsvr32 calls (for the machine, this library where it lies, its type
// library beside it).
#include "WebPagePlugin/BidhavenHelper.h"
#include "WebPagePlugin/server/Registration.h"
#include "WebPagePlugin/upload/WebClientEx.h"
#include "platform/com/com.h"
#include "platform/com/dllexports.h"
#include "platform/com/server.h"
#include "platform/win/modules.h"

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

HRESULT registerThisLibrary() {
  const auto library = platform::moduleFileName(platform::moduleHandleOf(reinterpret_cast<const void*>(&helperModule)));
  if (library.empty()) return E_UNEXPECTED;
  using namespace Kel::Bidhaven::WebPagePlugin;
  const HRESULT hr = RegisterHelper(library, RegistrationScope::Machine);
  // Half a registration is worse than none: a client would find the class and fail to load it.
  if (FAILED(hr)) UnregisterHelper(RegistrationScope::Machine);
  return hr;
}

}  // namespace

#ifdef _WIN32
// Exported by name through Kel.Bidhaven.WebPagePlugin.def, with the system's own declarations.
#define HELPER_EXPORT STDAPI
#else
#define HELPER_EXPORT extern "C" __attribute__((visibility("default"))) HRESULT
#endif

#ifdef _WIN32
HELPER_EXPORT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_INVALIDARG;
  return helperModule().getClassObject(kClasses, rclsid, riid, ppv);
}
#else
HELPER_EXPORT DllGetClassObject(const CLSID* rclsid, const IID* riid, void** ppv) {
  if (rclsid == nullptr || riid == nullptr || ppv == nullptr) return E_INVALIDARG;
  return helperModule().getClassObject(kClasses, *rclsid, *riid, ppv);
}
#endif

// An upload's worker runs this module's code until its completion has returned, even after the
// last helper object went: the module stays while one is under way.
HELPER_EXPORT DllCanUnloadNow() {
  return BidhavenHelper::LiveObjects() == 0 && helperModule().canUnloadNow() == S_OK &&
                 Kel::Bidhaven::WebPagePlugin::WebClientEx::UploadsInFlight() == 0
             ? S_OK
             : S_FALSE;
}

HELPER_EXPORT DllRegisterServer() {
  return platform::com::callGuarded([] { return registerThisLibrary(); });
}

HELPER_EXPORT DllUnregisterServer() {
  return platform::com::callGuarded(
      [] { return Kel::Bidhaven::WebPagePlugin::UnregisterHelper(Kel::Bidhaven::WebPagePlugin::RegistrationScope::Machine); });
}
