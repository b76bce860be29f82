// A stand-in for the helper component, registered in the test's private root under its
// ProgID, that records what the plug-in passes and answers with chosen result types. It
// keeps the host object it is given in PluginInit, as the real one does.
#include <map>
#include <string>

#include "platform/com/com.h"
#include "platform/com/dllexports.h"
#include "platform/win/text.h"
#include "recording_helper.h"

namespace {

// Test process, one thread: plain globals.
std::map<std::string, int> g_lookups;
// Describes the latest Invoke; each call overwrites it.
std::string g_lastCall;
// Counts every Invoke, including those that fail or carry an unknown id.
int g_calls = 0;
int g_live = 0;
int32_t g_initHandle = 0;
HRESULT g_initResult = S_OK;
IUnknown* g_host = nullptr;  // a reference, like the helper's host wrapper

// The ids are the case labels in Helper::Invoke, so both must change together. Names match by
// exact letter case.
const std::map<std::u16string, DISPID> kMethods = {
    {u"PluginInit", 1},      {u"Record", 10},    {u"ReturnString", 11}, {u"ReturnEmpty", 12},
    {u"ReturnI4", 13},       {u"ReturnNull", 14}, {u"ReturnR4", 15},     {u"ReturnBool", 16},
    {u"ReturnInt", 17},      {u"FailWithString", 18}, {u"ReturnStringWithNul", 19}};

std::string describe(const VARIANT& v) {
  switch (v.vt) {
    case VT_EMPTY: return "VT_EMPTY";
    // The raw value is printed, so VARIANT_TRUE shows as -1 and differs from a plain 1.
    case VT_BOOL: return "VT_BOOL:" + std::to_string(v.boolVal);
    case VT_I4: return "VT_I4:" + std::to_string(v.lVal);
    case VT_R8: {
      char buf[32];
      snprintf(buf, sizeof buf, "%g", v.dblVal);
      return std::string("VT_R8:") + buf;
    }
    case VT_BSTR:
      // Keeps a null BSTR apart from an allocated empty one, which prints as "VT_BSTR[0]:".
      if (!v.bstrVal) return "VT_BSTR(null)";
      return "VT_BSTR[" + std::to_string(SysStringLen(v.bstrVal)) + "]:" +
             platform::utf16ToUtf8(std::u16string_view(v.bstrVal, SysStringLen(v.bstrVal)));
    default: return "VT_" + std::to_string(v.vt);
  }
}

// Overwrites the variant without clearing it, so it must not own anything yet. The explicit length
// keeps embedded NULs, and whoever receives the variant frees the string.
void setString(VARIANT* r, const char16_t* s, UINT len) {
  r->vt = VT_BSTR;
  r->bstrVal = SysAllocStringLen(s, len);
}

class Helper final : public IDispatch {
 public:
  Helper() { ++g_live; }
  ~Helper() {
    --g_live;
    if (g_host) g_host->Release();
    g_host = nullptr;
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (!left) delete this;
    return left;
  }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (count != 1) return DISP_E_UNKNOWNNAME;
    std::u16string name = names[0];
    // Counted before the search, so failed lookups are visible too and a caller's caching can be
    // measured.
    ++g_lookups[platform::utf16ToUtf8(name)];
    auto it = kMethods.find(name);
    if (it == kMethods.end()) return DISP_E_UNKNOWNNAME;
    *ids = it->second;
    return S_OK;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* p, VARIANT* r, EXCEPINFO*, UINT*) override {
    ++g_calls;
    // Recorded before the dispatch, so a call that fails still leaves its trace.
    g_lastCall = "id=" + std::to_string(id) + " flags=" + std::to_string(flags) + " args=" + std::to_string(p->cArgs);
    // rgvarg holds arguments last to first: for a call (1, 2), slot0 is 2 and slot1 is 1.
    for (UINT i = 0; i < p->cArgs; ++i) g_lastCall += " slot" + std::to_string(i) + "=" + describe(p->rgvarg[i]);
    switch (id) {
      case 1:
        // Other argument shapes leave the host alone but still return the chosen result.
        if (p->cArgs == 1 && p->rgvarg[0].vt == VT_I4) {
          g_initHandle = p->rgvarg[0].lVal;
          if (g_host) g_host->Release();
          // The stored pointer is released later, by the destructor or the next call, so it must
          // carry a reference of its own.
          g_host = platform::com::ObjectHandles::resolve(g_initHandle, true);
        }
        // Returned after the host is stored, so even a failing initialization leaves the helper
        // holding it.
        return g_initResult;
      case 10: return S_OK;
      case 11: if (r) setString(r, u"h\u00e9llo \u05e9", 7); return S_OK;
      // Succeeds without touching the result, which keeps whatever the caller initialized it to.
      case 12: return S_OK;
      case 13: if (r) { r->vt = VT_I4; r->lVal = 5; } return S_OK;
      case 14: if (r) r->vt = VT_NULL; return S_OK;
      case 15: if (r) { r->vt = VT_R4; r->fltVal = 1.5f; } return S_OK;
      // Deliberately 1, not VARIANT_TRUE: the receiver has to test for nonzero instead of
      // comparing with -1.
      case 16: if (r) { r->vt = VT_BOOL; r->boolVal = 1; } return S_OK;
      case 17: if (r) { r->vt = VT_INT; r->intVal = -9; } return S_OK;
      // Fails and still fills the result, so the string must be released even though the call
      // failed.
      case 18: if (r) setString(r, u"partial", 7); return E_FAIL;
      // Five units with a NUL in the middle; SysStringLen reports 5, while a reader that stops at
      // the NUL sees "ab".
      case 19: if (r) setString(r, u"ab\0cd", 5); return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  ULONG refs_ = 1;
};

// A single static object whose reference counts are constant, so QueryInterface has no need to
// call AddRef.
class Factory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = this;
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* h = new Helper;
    HRESULT hr = h->QueryInterface(riid, ppv);
    // Drops the creator's reference. After a successful QueryInterface the count goes from 2 to 1,
    // held by the caller; after a refused one it goes from 1 to 0 and the helper is deleted.
    h->Release();
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};
Factory g_factory;

}  // namespace

extern "C" {
HRESULT DllGetClassObject(const CLSID* clsid, const IID* riid, void** ppv) {
  if (*clsid != kRecordingHelperClsid) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(*riid, ppv);
}
// S_FALSE asks COM to keep the library loaded, and with it the recorded globals.
HRESULT DllCanUnloadNow() { return S_FALSE; }

// A name not yet asked for is added with a count of 0.
int RecordingHelper_Lookups(const char* name) { return g_lookups[name]; }
// The pointer is good only until the next Invoke rewrites the string.
const char* RecordingHelper_LastCall() { return g_lastCall.c_str(); }
int RecordingHelper_Calls() { return g_calls; }
int RecordingHelper_Live() { return g_live; }
int32_t RecordingHelper_InitHandle() { return g_initHandle; }
IDispatch* RecordingHelper_Host() {
  IDispatch* d = nullptr;
  if (g_host) g_host->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d));
  if (d) d->Release();  // borrowed: the helper keeps its reference
  return d;
}
void RecordingHelper_SetInitResult(HRESULT hr) { g_initResult = hr; }
}
