/*
 * Runs a page with COM controls embedded in it and gives each control the surroundings it expects
 * of a browser. IeHost makes one window and one Document per page, then turns an object element
 * into a control with its own Site and activates it there. A control reaches the page through
 * Site::GetContainer, the Document and its Window, whose execScript runs code in the page's
 * Duktape context. Script reaches a control through ControlObject, which turns script values into
 * VARIANTs, calls Invoke and converts the result. The reference counts are not atomic, so all of
 * this stays on the page thread.
 */
#include "hosts/IeContainer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/creation.h"
#include "platform/ole/mshtml.h"
#include "platform/ole/oleidl.h"
#include "platform/win/text.h"
#include "platform/win/widestring.h"

#ifdef _WIN32
// The system's interfaces declare every member pure; HtmlStub<I> answers the ones not offered.
#include "hosts_html_stubs.h"
#endif

namespace hosts::ie {

#ifdef _WIN32
// HtmlObject derives through this alias, so the classes below override only the members they offer
// and compile against either set of declarations.
template <class I>
using HtmlBase = HtmlStub<I>;
#else
// Our declarations already answer the members not offered.
template <class I>
using HtmlBase = I;
#endif

namespace {

using platform::com::ComPtr;
using platform::com::UniqueBstr;
using platform::com::UniqueVariant;

std::string hexCode(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// Reference counting for the container's own COM objects (page thread only).
template <class... I>
class Counted : public I... {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is copied first because delete this takes refs_ with it, and the result must still
    // be returned.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Counted() = default;

 private:
  // Starts at 1: that reference belongs to whoever called new and has to be given back with
  // Release.
  ULONG refs_ = 1;
};

// IDispatch of the document objects: script does not reach them through it here.
template <class I>
class HtmlObject : public Counted<HtmlBase<I>> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == platform::com::iid_of<I>()) {
      *ppv = static_cast<I*>(this);
      this->AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    if (n != nullptr) *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return DISP_E_MEMBERNOTFOUND;
  }

  // The page is gone: every later call fails instead of reaching it.
  void detach() { page_ = nullptr; }

 protected:
  explicit HtmlObject(Page* page) : page_(page) {}
  // Null once detach has run. A member that goes to the page tests it first and returns
  // E_UNEXPECTED, because a control may hold on to the object after the page has ended.
  Page* page_;
};

class Location final : public HtmlObject<IHTMLLocation> {
 public:
  explicit Location(Page* page) : HtmlObject(page) {}
  HRESULT STDMETHODCALLTYPE get_href(BSTR* p) override { return toString(p); }
  HRESULT STDMETHODCALLTYPE toString(BSTR* p) override {
    if (p == nullptr) return E_POINTER;
    *p = nullptr;
    if (page_ == nullptr) return E_UNEXPECTED;
    const auto href = platform::utf8ToUtf16(page_->location().href);
    *p = SysAllocStringLen(href.data(), static_cast<UINT>(href.size()));
    return *p != nullptr ? S_OK : E_OUTOFMEMORY;
  }
};

class Document;

class Window final : public HtmlObject<IHTMLWindow2> {
 public:
  Window(Page* page, Location* location, Document* document) : HtmlObject(page), location_(location), document_(document) {}

  HRESULT STDMETHODCALLTYPE get_location(IHTMLLocation** p) override {
    if (p == nullptr) return E_POINTER;
    *p = location_;
    location_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_document(IHTMLDocument2** p) override;

  HRESULT STDMETHODCALLTYPE execScript(BSTR code, BSTR language, VARIANT* pvarRet) override {
    // The result stays VT_EMPTY even on success: the script's value is popped below and not handed
    // out.
    if (pvarRet != nullptr) VariantInit(pvarRet);
    if (page_ == nullptr) return E_UNEXPECTED;
    const auto lang = platform::com::bstrView(language);
    const platform::WideString langText(lang);
    // An empty language counts as JavaScript. The comparison ignores case, so "JAVASCRIPT" passes,
    // while "VBScript" gives E_INVALIDARG before anything runs.
    if (!lang.empty() && lstrcmpiW(langText.c_str(), OLESTR("Javascript")) != 0 &&
        lstrcmpiW(langText.c_str(), OLESTR("JScript")) != 0) {
      return E_INVALIDARG;
    }
    const std::string source = platform::utf16ToUtf8(platform::com::bstrView(code));
    duk_context* ctx = page_->ctx();
    // duk_pcompile replaces the source and file name with a function, and duk_pcall replaces that
    // with its result. On failure either one leaves an error value instead, so a single pop on
    // each path restores the stack. The balance matters because a control can call in here while
    // ControlObject::call is still inside Invoke on the same context.
    duk_push_lstring(ctx, source.data(), source.size());
    duk_push_string(ctx, "execScript");
    if (duk_pcompile(ctx, 0) != 0 || duk_pcall(ctx, 0) != 0) {
      // Copied into a string before the pop, since the text belongs to the value on the Duktape
      // stack.
      const std::string why = duk_safe_to_string(ctx, -1);
      duk_pop(ctx);
      page_->print("[browser] execScript: " + why);
      return kScriptErrorReported;
    }
    duk_pop(ctx);
    return S_OK;
  }

 private:
  Location* location_;   // owned by the document
  Document* document_;   // owns this window
};

// The page's HTML document, also the container of its controls.
class Document final : public HtmlObject<IHTMLDocument2>, public IOleContainer {
 public:
  explicit Document(Page* page) : HtmlObject(page) {
    location_ = new Location(page);
    window_ = new Window(page, location_, this);
  }

  // The page has gone: neither the document nor its window and location reach it any more.
  void detachAll() {
    // Window and Location each keep a page pointer of their own, so clearing the document's is not
    // enough.
    detach();
    window_->detach();
    location_->detach();
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    // The container interfaces sit on the second base and need its pointer. IUnknown is left to
    // HtmlObject, so a query for it gives the same address whichever interface it starts from.
    if (riid == IID_IOleContainer || riid == IID_IParseDisplayName) {
      *ppv = static_cast<IOleContainer*>(this);
      AddRef();
      return S_OK;
    }
    return HtmlObject::QueryInterface(riid, ppv);
  }
  // Both bases declare AddRef and Release; overriding them here sends calls through either
  // interface to the one count in Counted.
  ULONG STDMETHODCALLTYPE AddRef() override { return HtmlObject::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return HtmlObject::Release(); }

  HRESULT STDMETHODCALLTYPE get_location(IHTMLLocation** p) override {
    if (p == nullptr) return E_POINTER;
    *p = location_;
    location_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_URL(BSTR* p) override { return location_->toString(p); }
  HRESULT STDMETHODCALLTYPE get_parentWindow(IHTMLWindow2** p) override {
    if (p == nullptr) return E_POINTER;
    *p = window_;
    window_->AddRef();
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE ParseDisplayName(IBindCtx*, LPOLESTR, ULONG*, IMoniker** pp) override {
    if (pp != nullptr) *pp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE EnumObjects(DWORD, IEnumUnknown** pp) override {
    if (pp != nullptr) *pp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE LockContainer(BOOL) override { return S_OK; }

 private:
  ~Document() override {
    window_->Release();
    location_->Release();
  }
  Location* location_;
  Window* window_;
};

HRESULT STDMETHODCALLTYPE Window::get_document(IHTMLDocument2** p) {
  if (p == nullptr) return E_POINTER;
  *p = document_;
  document_->AddRef();
  return S_OK;
}

// One control's site: client site and in-place site; its container is the document.
class Site final : public Counted<IOleClientSite, IOleInPlaceSite> {
 public:
  Site(Document* document, HWND pageWindow, RECT pos) : document_(document), pageWindow_(pageWindow), pos_(pos) {
    // Keeps the document alive as long as a control holds its site, even after IeHost has let go
    // of it.
    document_->AddRef();
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IOleClientSite) {
      *ppv = static_cast<IOleClientSite*>(this);
    } else if (riid == IID_IOleInPlaceSite || riid == IID_IOleWindow) {
      *ppv = static_cast<IOleInPlaceSite*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE SaveObject() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker** pp) override {
    if (pp != nullptr) *pp = nullptr;
    return E_NOTIMPL;
  }
  // The way from a control to its page: the container can be queried for IHTMLDocument2, and the
  // caller releases it.
  HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer** pp) override {
    if (pp == nullptr) return E_POINTER;
    *pp = document_;
    document_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ShowObject() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }

  HRESULT STDMETHODCALLTYPE GetWindow(HWND* p) override {
    if (p == nullptr) return E_POINTER;
    *p = pageWindow_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CanInPlaceActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnUIActivate() override { return S_OK; }
  // There is no frame or document window to share menus and toolbars with, so both come back null.
  // Position and clipping are the same rectangle, in client coordinates of the page window, so the
  // control is shown whole.
  HRESULT STDMETHODCALLTYPE GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** doc, LPRECT pos,
                                             LPRECT clip, OLEINPLACEFRAMEINFO* info) override {
    if (frame == nullptr || doc == nullptr || pos == nullptr || clip == nullptr) return E_POINTER;
    *frame = nullptr;
    *doc = nullptr;
    *pos = pos_;
    *clip = pos_;
    if (info != nullptr) info->hwndFrame = pageWindow_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Scroll(SIZE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnUIDeactivate(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceDeactivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE DiscardUndoState() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeactivateAndUndo() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnPosRectChange(LPCRECT) override { return S_OK; }

 private:
  ~Site() override { document_->Release(); }
  Document* document_;
  HWND pageWindow_;
  RECT pos_;
};

// ---- Script values <-> VARIANTs ----

class ControlObject;

// A script value as an argument (JS value -> VARIANT, as the browser converts).
bool toVariant(Page& page, duk_idx_t index, VARIANT& out, std::string& error);
// Pushes a result value; false (nothing pushed) for a type script cannot take.
bool pushVariant(Page& page, const VARIANT& v);

// A control (or any IDispatch object it hands out) as script sees it.
class ControlObject final : public HostObject {
 public:
  explicit ControlObject(ComPtr<IDispatch> dispatch) : dispatch_(std::move(dispatch)) {}
  IDispatch* dispatch() const { return dispatch_.get(); }

  bool hasMethod(Page&, const std::string& name) override {
    DISPID id = 0;
    return lookup(name, id) == S_OK;
  }

  bool call(Page& page, const std::string& name, duk_idx_t first, duk_idx_t count, std::string& error) override {
    // Declared outside the block below, so the arguments are released before the result is
    // converted while the result lives on.
    UniqueVariant result;
    HRESULT hr = S_OK;
    std::string detail;
    {
      DISPID id = 0;
      hr = lookup(name, id);
      if (hr != S_OK) {
        error = name + " failed: " + hexCode(FAILED(hr) ? hr : DISP_E_UNKNOWNNAME);
        return false;
      }
      std::vector<UniqueVariant> args(static_cast<size_t>(count));
      // DISPPARAMS hold the arguments last first.
      for (duk_idx_t i = 0; i < count; ++i) {
        // For f(a, b, c), a goes to args[2], b to args[1] and c to args[0]. When a conversion
        // fails, the vector clears those already made and nothing has been pushed.
        if (!toVariant(page, first + i, args[static_cast<size_t>(count - 1 - i)], error)) return false;
      }
      std::vector<VARIANT> raw;
      // Invoke wants plain VARIANTs in a row. These are shallow copies: args still owns the
      // strings and references, so raw must be neither cleared nor used after args is gone.
      for (auto& a : args) raw.push_back(a);
      DISPPARAMS params{raw.empty() ? nullptr : raw.data(), nullptr, static_cast<UINT>(raw.size()), 0};
      EXCEPINFO excep{};
      UINT argErr = 0;
      hr = dispatch_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result.addressof(), &excep,
                             &argErr);
      if (hr == DISP_E_EXCEPTION) {
        // A control may put off filling in the details; the callback has to run before the code or
        // the description is read.
        if (excep.pfnDeferredFillIn != nullptr) excep.pfnDeferredFillIn(&excep);
        // An exception carries either an scode or a wCode: with scode 0 and wCode 1001 the message
        // shows 0x000003E9.
        const HRESULT code = excep.scode != 0 ? excep.scode : static_cast<HRESULT>(excep.wCode);
        detail = " (exception " + hexCode(code);
        if (excep.bstrDescription != nullptr) {
          detail += ": " + platform::utf16ToUtf8(platform::com::bstrView(excep.bstrDescription));
        }
        detail += ")";
      }
      // The caller of Invoke owns these strings. excep starts zeroed and SysFreeString accepts
      // null, so this holds with or without an exception.
      SysFreeString(excep.bstrSource);
      SysFreeString(excep.bstrDescription);
      SysFreeString(excep.bstrHelpFile);
    }
    if (FAILED(hr)) {
      error = name + " failed: " + hexCode(hr) + detail;
      return false;
    }
    // Success leaves exactly one value on the Duktape stack; a failure leaves none and sets error.
    if (!pushVariant(page, result)) {
      error = name + " returned a value of type " + std::to_string(result.vt) + " that script cannot take";
      return false;
    }
    return true;
  }

 private:
  HRESULT lookup(const std::string& name, DISPID& id) {
    auto wide = platform::utf8ToUtf16(name);
    LPOLESTR names = wide.data();
    return dispatch_->GetIDsOfNames(IID_NULL, &names, 1, LOCALE_USER_DEFAULT, &id);
  }

  ComPtr<IDispatch> dispatch_;
};

bool toVariant(Page& page, duk_idx_t index, VARIANT& out, std::string& error) {
  duk_context* ctx = page.ctx();
  VariantInit(&out);
  switch (duk_get_type(ctx, index)) {
    case DUK_TYPE_UNDEFINED:
      out.vt = VT_EMPTY;
      return true;
    case DUK_TYPE_NULL:
      out.vt = VT_NULL;
      return true;
    case DUK_TYPE_BOOLEAN:
      out.vt = VT_BOOL;
      out.boolVal = duk_get_boolean(ctx, index) ? VARIANT_TRUE : VARIANT_FALSE;
      return true;
    case DUK_TYPE_NUMBER: {
      const double d = duk_get_number(ctx, index);
      // Whole numbers in the LONG range travel as VT_I4, the rest as VT_R8: 5 and -2147483648 are
      // VT_I4; 5.5, 2147483648 and NaN are VT_R8. Negative zero stays a double because an integer
      // would lose its sign. The range test must precede the cast, which is undefined for values
      // that do not fit.
      if (std::trunc(d) == d && d >= -2147483648.0 && d <= 2147483647.0 && !(d == 0 && std::signbit(d))) {
        out.vt = VT_I4;
        out.lVal = static_cast<LONG>(d);
      } else {
        out.vt = VT_R8;
        out.dblVal = d;
      }
      return true;
    }
    case DUK_TYPE_STRING: {
      duk_size_t len = 0;
      const char* s = duk_get_lstring(ctx, index, &len);
      const auto wide = platform::utf8ToUtf16(std::string_view(s, len));
      out.vt = VT_BSTR;
      out.bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
      if (out.bstrVal == nullptr) {
        out.vt = VT_EMPTY;
        error = "out of memory";
        return false;
      }
      return true;
    }
    case DUK_TYPE_OBJECT:
      if (auto* object = dynamic_cast<ControlObject*>(page.hostObjectAt(index))) {
        out.vt = VT_DISPATCH;
        out.pdispVal = object->dispatch();
        // The VARIANT owns a reference of its own, released when it is cleared. The pointer is not
        // null: createElement and pushVariant build a ControlObject only around an existing
        // IDispatch.
        out.pdispVal->AddRef();
        return true;
      }
      [[fallthrough]];
    default:
      error = "an argument of this type cannot be passed to a control: " + page.describe(index);
      return false;
  }
}

bool pushVariant(Page& page, const VARIANT& in) {
  duk_context* ctx = page.ctx();
  UniqueVariant v;
  // Works on a copy with VT_BYREF resolved, so the cases below meet direct values; v frees the
  // copy on every path.
  if (FAILED(VariantCopyInd(v.addressof(), const_cast<VARIANT*>(&in)))) return false;
  switch (v.vt) {
    case VT_EMPTY:
      duk_push_undefined(ctx);
      return true;
    case VT_NULL:
      duk_push_null(ctx);
      return true;
    case VT_BOOL:
      duk_push_boolean(ctx, v.boolVal != VARIANT_FALSE);
      return true;
    case VT_BSTR: {
      const std::string text = platform::utf16ToUtf8(platform::com::bstrView(v.bstrVal));
      duk_push_lstring(ctx, text.data(), text.size());
      return true;
    }
    case VT_DISPATCH:
      if (v.pdispVal == nullptr) {
        duk_push_null(ctx);
      } else {
        page.pushHostObject(std::make_shared<ControlObject>(ComPtr<IDispatch>(v.pdispVal)));
      }
      return true;
    default: {
      UniqueVariant number;
      // The remaining types become a double where OLE can convert them: a VT_I2 of 7 reaches
      // script as 7. Otherwise the call fails with the type number in its message.
      if (FAILED(VariantChangeType(number.addressof(), v.addressof(), 0, VT_R8))) return false;
      duk_push_number(ctx, number.dblVal);
      return true;
    }
  }
}

// ---- Elements ----

class ControlElement final : public EmbeddedElement {
 public:
  ControlElement(ComPtr<IOleObject> control, ComPtr<Site> site, std::shared_ptr<ControlObject> scripting)
      : control_(std::move(control)), site_(std::move(site)), scripting_(std::move(scripting)) {}

  ~ControlElement() override {
    // Deactivated and closed (its window goes, and with it what the control holds for the
    // page) before it is released.
    if (auto inPlace = control_.query<IOleInPlaceObject>()) inPlace->InPlaceDeactivate();
    control_->Close(OLECLOSE_NOSAVE);
    // Asks the control to drop its reference to the site. Script can still hold the ControlObject
    // and with it the control, so without this the site and its document could stay referenced
    // after the element is gone.
    control_->SetClientSite(nullptr);
  }

  void pushScriptValue(Page& page) override {
    // Empty when createElement could not get the safety option accepted; script then sees
    // undefined in place of the control.
    if (scripting_) {
      page.pushHostObject(scripting_);
    } else {
      duk_push_undefined(page.ctx());
    }
  }

 private:
  ComPtr<IOleObject> control_;
  ComPtr<Site> site_;
  std::shared_ptr<ControlObject> scripting_;
};

#ifdef _WIN32
// HIMETRIC (0.01 mm) at the screen's resolution along one axis (LOGPIXELSX or LOGPIXELSY).
LONG himetricFromPixels(LONG px, int axis) {
  HDC screen = GetDC(nullptr);
  const int dpi = screen != nullptr ? GetDeviceCaps(screen, axis) : 0;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  // An inch is 2540 units, so 96 pixels give 2540 at 96 dpi and 1270 at 192 dpi. MulDiv rounds and
  // keeps the product in 64 bits. Without a usable resolution 96 dpi is assumed.
  return MulDiv(px, 2540, dpi > 0 ? dpi : 96);
}
#else
LONG himetricFromPixels(LONG px, int) { return ::himetricFromPixels(px); }
constexpr int LOGPIXELSX = 0, LOGPIXELSY = 1;
#endif

LONG sizeAttribute(const ElementInfo& info, const char* name) {
  const std::string text = info.attribute(name);
  // strtol stops at the first character that is no digit, so "300px" and "300%" both give 300.
  // Empty, zero, negative or huge values (100000 and up) give 1, so the control's rectangle has an
  // area.
  const long n = std::strtol(text.c_str(), nullptr, 10);
  return n > 0 && n < 100000 ? static_cast<LONG>(n) : 1;
}

class IeHost final : public ElementHost {
 public:
  void pageStarting(Page& page) override {
    // The page thread is already a single-threaded apartment; OLE's in-place services (and a
    // control's window) want it initialized for OLE as well.
    oleReady_ = SUCCEEDED(OleInitialize(nullptr));
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = OLESTR("BidhavenIePage");
    RegisterClassExW(&wc);  // already there from an earlier page: fine
    pageWindow_ = CreateWindowExW(0, OLESTR("BidhavenIePage"), OLESTR("page"), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                                  0, 0, 1024, 768, nullptr, nullptr, nullptr, nullptr);
    // Without it (no desktop) no control can be activated in place: none is made.
    if (pageWindow_ == nullptr) {
      page.print("[browser] cannot create the page's window: " + hexCode(HRESULT_FROM_WIN32(GetLastError())));
    }
    document_ = new Document(&page);
  }

  std::unique_ptr<EmbeddedElement> createElement(Page& page, const ElementInfo& info) override {
    if (info.tag != "object" || pageWindow_ == nullptr) return nullptr;
    const std::string classid = info.attribute("classid");
    // The length test has to come first, since substr(6) below throws on shorter text. The prefix
    // is compared without case; any other classid yields no element and no message.
    if (classid.size() < 6 || lstrcmpiW(platform::utf8ToUtf16(classid.substr(0, 6)).c_str(), OLESTR("clsid:")) != 0) {
      return nullptr;
    }
    platform::WideString guidText = platform::utf8ToUtf16(classid.substr(6));
    if (!guidText.empty() && guidText.front() != OLESTR('{')) guidText = OLESTR("{") + guidText + OLESTR("}");
    CLSID clsid{};
    if (FAILED(CLSIDFromString(guidText.c_str(), &clsid))) {
      page.print("[browser] not a class identifier: " + classid);
      return nullptr;
    }
    ComPtr<IUnknown> control;
    const HRESULT created =
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, control.put_void());
    if (FAILED(created)) {
      page.print("[browser] cannot create " + classid + ": " + hexCode(created));
      return nullptr;
    }
    auto ole = control.query<IOleObject>();
    if (!ole) {
      page.print("[browser] " + classid + " is no OLE control");
      return nullptr;
    }

    // Script may reach the control only when it declares itself safe for untrusted callers.
    std::shared_ptr<ControlObject> scripting;
    auto dispatch = control.query<IDispatch>();
    auto safety = control.query<IObjectSafety>();
    // Starts as a failure, so a control lacking IDispatch or IObjectSafety is treated like one
    // that refuses the option.
    HRESULT safe = E_NOINTERFACE;
    if (dispatch && safety) {
      safe = safety->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_CALLER,
                                               INTERFACESAFE_FOR_UNTRUSTED_CALLER);
    }
    if (SUCCEEDED(safe)) {
      scripting = std::make_shared<ControlObject>(dispatch);
    } else {
      page.print("[browser] " + classid + " is not safe for scripting; script cannot reach it");
    }

    const RECT pos{0, 0, sizeAttribute(info, "width"), sizeAttribute(info, "height")};
    ComPtr<Site> site;
    site.attach(new Site(document_, pageWindow_, pos));
    DWORD misc = 0;
    ole->GetMiscStatus(DVASPECT_CONTENT, &misc);
    // Some controls need their site before anything else is done to them and say so with this
    // flag; the others get it after the extent. Either way it is set once, before activation. misc
    // starts at 0, so a control that reports no status takes the second order.
    if (misc & OLEMISC_SETCLIENTSITEFIRST) ole->SetClientSite(site.get());
    SIZEL extent{himetricFromPixels(pos.right, LOGPIXELSX), himetricFromPixels(pos.bottom, LOGPIXELSY)};
    ole->SetExtent(DVASPECT_CONTENT, &extent);
    if (!(misc & OLEMISC_SETCLIENTSITEFIRST)) ole->SetClientSite(site.get());
    // Activation may ask the site for its window and rectangle, so the site must be set by now. A
    // failure is only printed: the element is still made, and script keeps whatever access it was
    // given.
    const HRESULT active = ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, site.get(), 0, pageWindow_, &pos);
    if (FAILED(active)) page.print("[browser] in-place activation of " + classid + " failed: " + hexCode(active));
    return std::make_unique<ControlElement>(std::move(ole), std::move(site), std::move(scripting));
  }

  void pageUnloaded() override {
    if (document_ != nullptr) {
      // Detached before the release, because a control may still hold the document, its window or
      // its location, and these must no longer reach the page.
      document_->detachAll();
      document_->Release();
      document_ = nullptr;
    }
    if (pageWindow_ != nullptr) DestroyWindow(pageWindow_);
    pageWindow_ = nullptr;
    // Balances a successful OleInitialize in pageStarting, S_FALSE included, and follows the
    // window's destruction. With the members reset, a second call does nothing.
    if (oleReady_) OleUninitialize();
    oleReady_ = false;
  }

 private:
  bool oleReady_ = false;
  HWND pageWindow_ = nullptr;
  Document* document_ = nullptr;
};

}  // namespace

PageResult runIePage(const PageOptions& options) {
  IeHost host;
  // The host lasts just for this call, so no window, document or OLE state of its own carries over
  // to the next page.
  return runPage(options, &host);
}

}  // namespace hosts::ie
