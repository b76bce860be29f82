/*
 * Implements the calling thread's error object: a small in-memory record with setters and getters,
 * plus the functions that create one, store it and take it back. A producer fills the record
 * through ICreateErrorInfo and then passes its IErrorInfo side to SetErrorInfo. GetErrorInfo moves
 * the pointer out of the thread's slot, so a second read in a row finds nothing. The slot is
 * thread_local, so an error set on one thread is not seen on another.
 */
#include "platform/com/errorinfo.h"

#include <string>

#include "platform/com/comptr.h"
#include "platform/com/result.h"
#include "platform/com/unknownimpl.h"

using platform::com::ComPtr;

namespace {

class ErrorObject final : public platform::com::UnknownImpl<IErrorInfo, ICreateErrorInfo> {
 public:
  // IErrorInfo
  HRESULT GetGUID(GUID* pGUID) override {
    if (pGUID == nullptr) return E_INVALIDARG;
    *pGUID = guid_;
    return S_OK;
  }
  HRESULT GetSource(BSTR* p) override { return copyOut(source_, p); }
  HRESULT GetDescription(BSTR* p) override { return copyOut(description_, p); }
  HRESULT GetHelpFile(BSTR* p) override { return copyOut(helpFile_, p); }
  HRESULT GetHelpContext(DWORD* p) override {
    if (p == nullptr) return E_INVALIDARG;
    *p = helpContext_;
    return S_OK;
  }

  // ICreateErrorInfo
  HRESULT SetGUID(REFGUID rguid) override {
    guid_ = rguid;
    return S_OK;
  }
  HRESULT SetSource(LPOLESTR s) override { return copyIn(s, source_); }
  HRESULT SetDescription(LPOLESTR s) override { return copyIn(s, description_); }
  HRESULT SetHelpFile(LPOLESTR s) override { return copyIn(s, helpFile_); }
  HRESULT SetHelpContext(DWORD c) override {
    helpContext_ = c;
    return S_OK;
  }

 private:
  ~ErrorObject() override = default;

  // Each call allocates a new string, so the caller does not get a pointer into the object's
  // fields; a null from the allocation is reported as E_OUTOFMEMORY.
  static HRESULT copyOut(const std::u16string& s, BSTR* out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = platform::com::allocBstr(s);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  // A null string clears the field, and building the std::u16string can throw, hence the guard.
  static HRESULT copyIn(LPOLESTR s, std::u16string& field) {
    return platform::com::callGuarded([&] { field = s != nullptr ? std::u16string(s) : std::u16string(); });
  }

  GUID guid_{};
  std::u16string source_, description_, helpFile_;
  DWORD helpContext_ = 0;
};

// The thread's error object, as Windows keeps one per thread.
thread_local ComPtr<IErrorInfo> t_error;

}  // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
  if (pperrinfo == nullptr) return E_INVALIDARG;
  *pperrinfo = nullptr;
  return platform::com::callGuarded([&] { *pperrinfo = static_cast<ICreateErrorInfo*>(new ErrorObject); });
}

HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo) {
  if (dwReserved != 0) return E_INVALIDARG;
  ComPtr<IErrorInfo> next(perrinfo);
  // Swapped first: the old object's Release (when next goes) may set an error object itself.
  t_error.swap(next);
  return S_OK;
}

HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo) {
  if (pperrinfo == nullptr) return E_INVALIDARG;
  *pperrinfo = nullptr;
  if (dwReserved != 0) return E_INVALIDARG;
  if (!t_error) return S_FALSE;
  *pperrinfo = t_error.detach();
  return S_OK;
}
