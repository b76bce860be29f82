#include "PluginHosting/PluginHosting.h"

#include <array>

#include "platform/com/com.h"
#include "platform/com/creation.h"
#include "platform/com/latebind.h"
#include "platform/win/widestring.h"

namespace Kel::Bidhaven::PluginHosting {

HostingState::~HostingState() {
  ReleaseHost();
  ReleaseHelper();
}

HRESULT HostingState::CreatePluginDisp(platform::WideStringView progId, const HostFactory& createHost) {
  if (helper_) return E_HELPER_ALREADY_CREATED;
  if (!platform::com::sameNameIgnoringCase(progId, HelperProgID)) return E_INVALIDARG;

  platform::com::ComPtr<IDispatch> host;
  try {
    host = createHost();
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  if (!host) return E_OUTOFMEMORY;
  ReleaseHost();
  host_ = std::move(host);
  hostHandle_ = platform::com::ObjectHandles::registerObject(host_.get());

  const platform::WideString progIdText(HelperProgID);
  CLSID clsid{};
  RETURN_IF_FAILED(CLSIDFromProgID(progIdText.c_str(), &clsid));
  RETURN_IF_FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, helper_.put_void()));

  std::array<VARIANT, 1> args{platform::com::UniqueVariant::fromI4(hostHandle_).release()};
  const HRESULT hr = platform::com::invokeByName(helper_.get(), OLESTR("PluginInit"), args, nullptr);
  VariantClear(&args[0]);
  return hr;
}

HRESULT HostingState::PluginTerm() {
  if (!helper_) return S_OK;
  return platform::com::invokeByName(helper_.get(), OLESTR("PluginTerm"), {}, nullptr);
}

void HostingState::ReleaseHelper() noexcept { helper_.reset(); }

void HostingState::ReleaseHost() noexcept {
  // The handle is withdrawn while host_ still holds its reference, so it is not left registered
  // for an object already let go.
  if (hostHandle_ != 0) platform::com::ObjectHandles::unregister(hostHandle_);
  hostHandle_ = 0;
  host_.reset();
}

}  // namespace Kel::Bidhaven::PluginHosting
