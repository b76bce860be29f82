// The helper component's COM class "Kel.BidhavenHelper": what script on a tender page calls
// through a plug-in, and the frame every operation shares.
//
// Script binds eight methods by name (GetIDsOfNames, letter case ignored, then Invoke with
// DISPATCH_METHOD); their DISPIDs are fixed (1 to 8 in the order below) and nothing else is
// callable. Arguments arrive as VARIANTs: strings as VT_BSTR (VT_EMPTY or VT_NULL for null;
// other types are converted to text), PluginInit's handle as VT_I4. Results are a VT_BSTR, or
// VT_EMPTY for null. A wrong argument count or an argument that cannot be converted fails the
// call (DISP_E_BADPARAMCOUNT, DISP_E_TYPEMISMATCH); after that no failure leaves a method as
// a COM error:
//   - PluginInit reports its own failures by ShowPluginError("PluginInit", ...);
//   - methods 3 to 7 run only when the origin was accepted (else they fail with
//     "Unexpected exception loading plugin"); a failure is shown by ShowPluginError(method, ...)
//     and the result is null;
//   - UploadApproval fails the same way, but its failure is logged (Error "UploadApproval")
//     and reported to the page through RaiseJsCallback(completedJsCallback, failure).
// So the operation bodies (DraftOperations.cpp, UploadApproval.cpp) simply throw: HelperError
// for their own failures (its source and trace reach the page), any other exception is taken
// as raised inside this component.
//
// Threads: the object lives in the apartment of the page thread that created it (threading
// model "Both"); every script method runs there. RaiseJsCallback may also run on any worker
// thread holding a reference to the object: its use of the host and PluginTerm's release of it
// exclude each other, and after PluginTerm a callback is dropped ("RaiseJsCallback failure").
#pragma once

#include <atomic>
#include <functional>
#include <stop_token>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Compression/ZipStream.h"
#include "Entities20/Entities.h"
#include "WebPagePlugin/CallbackResult.h"
#include "WebPagePlugin/HelperError.h"
#include "WebPagePlugin/UploadMonitor.h"
#include "WebPagePlugin/log/Logging.h"
#include "WebPagePlugin/origin/OriginRule.h"
#include "WebPagePlugin/upload/ChosenFiles.h"
#include "platform/com/comptr.h"
#include "platform/com/guid.h"
#include "platform/com/interfaces.h"
#include "platform/com/unknownimpl.h"
#include "platform/win/widestring.h"

namespace Kel::Bidhaven::WebPagePlugin {

inline constexpr CLSID CLSID_BidhavenHelper = platform::com::makeGuid("{C3ACCEC0-47C2-39D9-870C-22E2D319206D}");
inline constexpr IID IID__BidhavenHelper = platform::com::makeGuid("{6D8D5A25-04B4-396F-9B0C-2BA5D537EB11}");
inline constexpr GUID LIBID_Kel_Bidhaven_WebPagePlugin =
    platform::com::makeGuid("{78F2A766-8509-48DC-8E80-2E3B9782737C}");
inline constexpr WORD TypeLibMajor = 1;
inline constexpr WORD TypeLibMinor = 0;
inline constexpr platform::WideStringView HelperProgID = OLESTR("Kel.BidhavenHelper");
inline constexpr std::string_view HelperClassName = "Kel.Bidhaven.WebPagePlugin.BidhavenHelper";

// The class interface: dispatch-only, its type information lists no members.
struct _BidhavenHelper : IDispatch {
  static constexpr IID iid = IID__BidhavenHelper;

 protected:
  ~_BidhavenHelper() = default;
};

class ReflectionPluginHost;

class BidhavenHelper final : public platform::com::UnknownImpl<_BidhavenHelper, IUploadMonitor> {
 public:
  enum : DISPID {
    DISPID_PluginInit = 1,
    DISPID_PluginTerm,
    DISPID_SelectCertificate,
    DISPID_LoadProposal,
    DISPID_SaveDraft,
    DISPID_UpdateAttachmentInfos,
    DISPID_OpenFileDialog,
    DISPID_UploadApproval,
  };

  // Made by the class factory (reference count 1). Runs the logging start-up first.
  static platform::com::ComPtr<BidhavenHelper> Create();

  // IDispatch and IUploadMonitor (IUnknown, with thread-safe counting, from UnknownImpl).
  HRESULT GetTypeInfoCount(UINT* pctinfo) override;
  HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
  HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                 VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;
  HRESULT SetProgressSink(IUploadProgressSink* sink) override;
  HRESULT PageGone() override;

  // ---- Script methods 1 and 2 (never throw) ----
  void PluginInit(int32_t hostIUnknownPtr);
  void PluginTerm();

  // ---- Script methods 3 to 8: the operations. Called by the dispatch layer after the origin
  // gate; they throw on failure. Bodies: 3-7 in DraftOperations.cpp, 8 in UploadApproval.cpp.
  Entities::Text SelectCertificate();
  Entities::Text LoadProposal();
  Entities::Text SaveDraft(const Entities::Text& proppsalJson);
  Entities::Text UpdateAttachmentInfos(const Entities::Text& attachmentInfosJson);
  Entities::Text OpenFileDialog(const Entities::Text& title, const Entities::Text& filter);
  void UploadApproval(const Entities::Text& url, const Entities::Text& method,
                      const Entities::Text& certificateSerialNumber, const Entities::Text& approvalJson,
                      const Entities::Text& completedJsCallback);

  // ---- Frame services for the operations ----
  // The page's location through the host (GetLocation); throws HelperError without a host or
  // when the host call fails.
  Entities::Text GetLocation();
  // Whether PluginInit accepted the page's origin (state Accepted).
  bool OriginAccepted() const noexcept { return originAccepted_.load(); }
  // The TrustedDomain and LoopbackPorts settings this object was initialised with (see
  // Settings.h, OriginRule.h).
  const std::string& TrustedDomain() const noexcept { return policy_.trustedDomain; }
  const OriginPolicy& Policy() const noexcept { return policy_; }
  // The owner for dialogs and message boxes: the calling thread's active window, or null.
  static HWND OwnerWindow();
  // Error record (message = method, with the failure), then the message box
  // "Failed on: <method>\r\n<message>", caption "Error on client component". Never throws.
  void ShowPluginError(std::string_view method, const Failure& failure) noexcept;
  // Runs "<completedJsCallback>(<CallbackResult JSON>)" through the host's ExecuteScript on the
  // page thread. A failure becomes success false with its ErrorDetails. Callable from any
  // thread; when it cannot be delivered, Error "RaiseJsCallback failure" is logged. Never throws.
  void RaiseJsCallback(const Entities::Text& completedJsCallback, const CallbackResult& data) noexcept;
  void RaiseJsCallback(const Entities::Text& completedJsCallback, const Failure& failure) noexcept;

  // The class's logger, "Kel.Bidhaven.WebPagePlugin.BidhavenHelper".
  static Logger& Log();

  // Objects alive in this process (for DllCanUnloadNow).
  static long LiveObjects() noexcept;

 private:
  BidhavenHelper();
  ~BidhavenHelper();

  // The dispatch layer's per-method wrappers.
  Entities::Text RunOperation(std::string_view method, const std::function<Entities::Text()>& body) noexcept;
  void DisposeHost() noexcept;

  std::atomic<bool> originAccepted_{false};
  OriginPolicy policy_;        // page thread only (PluginInit)
  std::stop_source pageGone_;  // stops package builds
  ChosenFiles chosenFiles_;    // page thread only: what the vendor chose through this page's dialogs

  std::mutex sinkMutex_;
  platform::com::ComPtr<IUploadProgressSink> progressSink_;  // guarded by sinkMutex_

  std::mutex hostMutex_;
  std::unique_ptr<ReflectionPluginHost> host_;  // guarded by hostMutex_; null: absent or released
  int callbacksInFlight_ = 0;                   // guarded by hostMutex_
};

}  // namespace Kel::Bidhaven::WebPagePlugin
