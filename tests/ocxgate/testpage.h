// A browser page double for the control's tests: a client site (in-place site, container)
// whose container is an HTML document with a window and a location. It records the scripts
// run through execScript (text, language, thread) and answers execScript with the code the
// test chooses. A real page (hosts/) replaces it where a script engine is needed.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ole/mshtml.h"
#include "platform/ole/oleidl.h"
#include "platform/win/process.h"

namespace testpage {

// IUnknown and IDispatch for objects that live on the test's stack: counted, never deleted.
template <class... I>
class Stub : public I... {
 public:
  ULONG AddRef() override { return ++refs; }
  // Reaching zero has no effect; the object dies with its scope, so a holder must let go before
  // that.
  ULONG Release() override { return --refs; }
  // Starts at 1 for the owner on the stack. Once the borrowed references have all been returned,
  // the count is back at 1.
  ULONG refs = 1;
};

// For interfaces with IDispatch as a base and a static `iid`. The accepted identifiers lead to one
// pointer, which keeps IUnknown identity; the dispatch members answer E_NOTIMPL, so a page object
// works through its vtable but not by name.
template <class I>
class DispatchStub : public Stub<I> {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == I::iid) {
      *ppv = static_cast<I*>(this);
      this->AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
};

// The texts are copies, since the BSTRs belong to the caller of execScript and may be freed once
// it returns.
struct Script {
  std::u16string code;
  std::u16string language;
  DWORD thread;
};

class Location final : public DispatchStub<IHTMLLocation> {
 public:
  std::u16string url = u"https://tenders.example.org/bid/edit?lot=7&lang=en#attachments";
  HRESULT get_href(BSTR* p) override { return toString(p); }
  // Allocates a new BSTR on each call, which the caller has to free. get_href and
  // Document::get_URL both come here, so a changed `url` shows in them too.
  HRESULT toString(BSTR* p) override {
    *p = SysAllocStringLen(url.data(), static_cast<UINT>(url.size()));
    return S_OK;
  }
};

class Window final : public DispatchStub<IHTMLWindow2> {
 public:
  explicit Window(Location& location) : location_(location) {}
  std::vector<Script> scripts;
  // The code execScript answers; the default fails scripts that begin with a dot, as a
  // script engine does with a syntax error.
  std::function<HRESULT(std::u16string_view)> outcome = [](std::u16string_view code) {
    // `empty()` comes first because front() on an empty view is undefined. ".x" gives
    // kSyntaxError, while "x." gives S_OK.
    return (!code.empty() && code.front() == u'.') ? kSyntaxError : S_OK;
  };
  // May stand after its use above: a default member initialiser is compiled as if the class were
  // already complete.
  static constexpr HRESULT kSyntaxError = MAKE_HRESULT_U(0x800A03EA);

  HRESULT get_location(IHTMLLocation** p) override {
    *p = &location_;
    location_.AddRef();
    return S_OK;
  }
  HRESULT get_document(IHTMLDocument2** p) override {
    *p = nullptr;
    return E_NOTIMPL;
  }
  HRESULT execScript(BSTR code, BSTR language, VARIANT* result) override {
    // Recorded before the outcome is worked out, so failed scripts are in the list too, in call
    // order.
    scripts.push_back({std::u16string(platform::com::bstrView(code)),
                       std::u16string(platform::com::bstrView(language)), GetCurrentThreadId()});
    if (result != nullptr) VariantInit(result);
    return outcome(platform::com::bstrView(code));
  }

 private:
  Location& location_;
};

class Document final : public DispatchStub<IHTMLDocument2> {
 public:
  Document(Window& window, Location& location) : window_(window), location_(location) {}
  HRESULT get_location(IHTMLLocation** p) override {
    *p = &location_;
    location_.AddRef();
    return S_OK;
  }
  HRESULT get_URL(BSTR* p) override { return location_.toString(p); }
  HRESULT get_parentWindow(IHTMLWindow2** p) override {
    *p = &window_;
    window_.AddRef();
    return S_OK;
  }

 private:
  Window& window_;
  Location& location_;
};

// The embedding site: client site, in-place site and container in one object.
class Site final : public Stub<IOleClientSite, IOleInPlaceSite, IOleContainer> {
 public:
  // These objects refer to each other without owning: Location has to outlive Window, both have to
  // outlive Document, and Document has to outlive Site.
  Site(Document& document, HWND parent) : document_(document), parent_(parent) {}
  // False makes QueryInterface refuse IHTMLDocument2, as a container that is no web page would.
  bool containerIsDocument = true;
  int inPlaceActivations = 0;
  int inPlaceDeactivations = 0;

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    // IUnknown is reachable through three bases, so the same one must be picked each time;
    // otherwise identity checks would fail.
    if (riid == IID_IUnknown || riid == IID_IOleClientSite) {
      *ppv = static_cast<IOleClientSite*>(this);
    } else if (riid == IID_IOleInPlaceSite || riid == IID_IOleWindow) {
      *ppv = static_cast<IOleInPlaceSite*>(this);
    } else if (riid == IID_IOleContainer || riid == IID_IParseDisplayName) {
      *ppv = static_cast<IOleContainer*>(this);
    } else if (riid == IID_IHTMLDocument2 && containerIsDocument) {
      // Returns at once because the document counts its own reference; falling through to AddRef
      // would add one to the site that nobody releases.
      return document_.QueryInterface(riid, ppv);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  // IOleClientSite
  HRESULT SaveObject() override { return E_NOTIMPL; }
  HRESULT GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
  // The site is its own container, so a control that asks the container for IHTMLDocument2 ends up
  // in QueryInterface above.
  HRESULT GetContainer(IOleContainer** pp) override {
    *pp = this;
    AddRef();
    return S_OK;
  }
  HRESULT ShowObject() override { return S_OK; }
  HRESULT OnShowWindow(BOOL) override { return S_OK; }
  HRESULT RequestNewObjectLayout() override { return E_NOTIMPL; }
  // IOleWindow / IOleInPlaceSite
  HRESULT GetWindow(HWND* p) override {
    *p = parent_;
    return S_OK;
  }
  HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  HRESULT CanInPlaceActivate() override { return S_OK; }
  HRESULT OnInPlaceActivate() override {
    ++inPlaceActivations;
    return S_OK;
  }
  HRESULT OnUIActivate() override { return S_OK; }
  // No frame and no document window, just a 120 by 40 rectangle at the origin, with the clip equal
  // to the position so that nothing is cut off.
  HRESULT GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** doc, LPRECT pos, LPRECT clip,
                           OLEINPLACEFRAMEINFO*) override {
    *frame = nullptr;
    *doc = nullptr;
    *pos = RECT{0, 0, 120, 40};
    *clip = *pos;
    return S_OK;
  }
  HRESULT Scroll(SIZE) override { return E_NOTIMPL; }
  HRESULT OnUIDeactivate(BOOL) override { return S_OK; }
  HRESULT OnInPlaceDeactivate() override {
    ++inPlaceDeactivations;
    return S_OK;
  }
  HRESULT DiscardUndoState() override { return E_NOTIMPL; }
  HRESULT DeactivateAndUndo() override { return E_NOTIMPL; }
  HRESULT OnPosRectChange(LPCRECT) override { return S_OK; }
  // IOleContainer
  HRESULT ParseDisplayName(IBindCtx*, LPOLESTR, ULONG*, IMoniker**) override { return E_NOTIMPL; }
  HRESULT EnumObjects(DWORD, IEnumUnknown**) override { return E_NOTIMPL; }
  HRESULT LockContainer(BOOL) override { return S_OK; }

 private:
  Document& document_;
  HWND parent_;
};

}  // namespace testpage
