// A fake apartment object for the cross-thread tests. Its reference count is a plain integer,
// as an apartment-threaded object's may be; every AddRef or Release made on a thread other than
// the one that created it is counted in foreignRefCalls (a test of an apartment object expects
// none), and TSan reports the unordered ones.
#pragma once

#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/com/com.h"

namespace aptest {

inline DWORD tid() { return static_cast<DWORD>(::gettid()); }

class Recorder final : public IDispatch {
 public:
  enum : DISPID {
    kWhereAmI = 1,  // () -> VT_I4: the thread it runs on
    kEcho = 2,      // (BSTR s) -> BSTR: a copy of s
    kOut = 3,       // (BSTR* s, LONG* n): *s = "out:" + *s, ++*n
    kFail = 4,      // () -> DISP_E_EXCEPTION with source "Fake", description "boom"
    kCallBack = 5,  // (IDispatch* d) -> what d's WhereAmI answers
  };

  // Created with one reference for the caller. destroyedOn, when given, receives the thread
  // that ran the destructor.
  static Recorder* create(std::atomic<DWORD>* destroyedOn = nullptr) { return new Recorder(destroyedOn); }

  ULONG refs() const { return refs_; }  // on the owning thread only

  std::atomic<int> foreignRefCalls{0};
  std::atomic<int> invokes{0};
  std::atomic<DWORD> lastInvokeThread{0};
  std::atomic<uintptr_t> echoArgument{0};  // address of the BSTR that kEcho received
  std::atomic<uintptr_t> echoResult{0};    // address of the BSTR that kEcho returned

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override {
    checkThread();
    return ++refs_;
  }
  ULONG Release() override {
    checkThread();
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    static const std::pair<std::u16string_view, DISPID> table[] = {
        {u"WhereAmI", kWhereAmI}, {u"Echo", kEcho}, {u"Out", kOut}, {u"Fail", kFail}, {u"CallBack", kCallBack}};
    HRESULT hr = S_OK;
    for (UINT i = 0; i < count; ++i) {
      ids[i] = DISPID_UNKNOWN;
      for (auto& [name, id] : table) {
        if (name == names[i]) ids[i] = id;
      }
      if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT* result, EXCEPINFO* excep,
                 UINT*) override {
    ++invokes;
    lastInvokeThread = tid();
    switch (id) {
      case kWhereAmI:
        if (result) {
          result->vt = VT_I4;
          result->lVal = static_cast<LONG>(tid());
        }
        return S_OK;
      case kEcho:
        if (p->cArgs != 1 || p->rgvarg[0].vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
        echoArgument = reinterpret_cast<uintptr_t>(p->rgvarg[0].bstrVal);
        if (result) {
          result->vt = VT_BSTR;
          result->bstrVal = SysAllocStringLen(p->rgvarg[0].bstrVal, SysStringLen(p->rgvarg[0].bstrVal));
          echoResult = reinterpret_cast<uintptr_t>(result->bstrVal);
        }
        return S_OK;
      case kOut: {
        if (p->cArgs != 2 || p->rgvarg[1].vt != (VT_BYREF | VT_BSTR) || p->rgvarg[0].vt != (VT_BYREF | VT_I4)) {
          return DISP_E_TYPEMISMATCH;
        }
        BSTR* s = p->rgvarg[1].pbstrVal;
        std::u16string text = u"out:" + std::u16string(platform::com::bstrView(*s));
        SysFreeString(*s);
        *s = platform::com::allocBstr(text);
        ++*p->rgvarg[0].plVal;
        return S_OK;
      }
      case kFail:
        if (excep) {
          *excep = EXCEPINFO{};
          excep->bstrSource = SysAllocString(u"Fake");
          excep->bstrDescription = SysAllocString(u"boom");
          excep->scode = E_FAIL;
        }
        return DISP_E_EXCEPTION;
      case kCallBack: {
        if (p->cArgs != 1 || p->rgvarg[0].vt != VT_DISPATCH || p->rgvarg[0].pdispVal == nullptr) {
          return DISP_E_TYPEMISMATCH;
        }
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        return p->rgvarg[0].pdispVal->Invoke(kWhereAmI, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none,
                                             result, nullptr, nullptr);
      }
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }

 private:
  explicit Recorder(std::atomic<DWORD>* destroyedOn) : destroyedOn_(destroyedOn) {}
  ~Recorder() {
    if (destroyedOn_) *destroyedOn_ = tid();
  }
  void checkThread() {
    if (tid() != owner_) ++foreignRefCalls;
  }

  const DWORD owner_ = tid();

  ULONG refs_ = 1;
  std::atomic<DWORD>* destroyedOn_;
};

// Calls a method by dispatch id with the arguments given last-first, as DISPPARAMS wants them.
inline HRESULT call(IDispatch* d, DISPID id, std::initializer_list<VARIANT> lastFirst = {}, VARIANT* result = nullptr,
                    EXCEPINFO* excep = nullptr) {
  std::vector<VARIANT> args(lastFirst);
  DISPPARAMS p{args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()), 0};
  return d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &p, result, excep, nullptr);
}

}  // namespace aptest
