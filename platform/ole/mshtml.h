// The HTML document object interfaces a control reaches through its client site: the page's
// document (IHTMLDocument2), its window (IHTMLWindow2) and location (IHTMLLocation), with every
// slot in Windows' virtual-table order and Windows' IIDs.
//
// Only the members the control and the container use are declared with their real signatures
// (pure virtual). Every other member keeps its slot with a placeholder that answers E_NOTIMPL,
// so an implementation overrides only what it offers.
#pragma once

#include "platform/com/com.h"

#ifdef _WIN32
// On Windows they are the system's own, from the toolchain's headers.
#include <mshtml.h>
#else

// Describes the page's object model as COM interfaces, so that a control holding its client site
// can learn where it is hosted and run script there. The document leads to its window through
// get_parentWindow, and the window leads back through get_document; both hand out the location
// object, whose get_href gives the address as text. Calls are dispatched by slot position, so
// declaration order is the contract and a placeholder counts as much as a real member. Objects
// that implement these interfaces supply the pure virtual members and inherit E_NOTIMPL for the
// rest.
struct IHTMLLocation;
struct IHTMLWindow2;

// These IIDs are built at compile time, and inline gives the whole program one object per
// constant. Take care when copying them: the document, frames and window IIDs differ only in the
// first group, ending in 4425, 4426 and 4427.
inline constexpr IID IID_IHTMLDocument = platform::com::makeGuid("{626FC520-A41E-11CF-A731-00A0C9082637}");
inline constexpr IID IID_IHTMLDocument2 = platform::com::makeGuid("{332C4425-26CB-11D0-B483-00C04FD90119}");
inline constexpr IID IID_IHTMLFramesCollection2 = platform::com::makeGuid("{332C4426-26CB-11D0-B483-00C04FD90119}");
inline constexpr IID IID_IHTMLWindow2 = platform::com::makeGuid("{332C4427-26CB-11D0-B483-00C04FD90119}");
inline constexpr IID IID_IHTMLLocation = platform::com::makeGuid("{163BB1E0-6E00-11CF-837A-48DC04C10000}");

// A member nobody here calls: its slot, answering E_NOTIMPL.
#define BIDHAVEN_HTML_SLOT(name) \
  virtual HRESULT name(void*) { return E_NOTIMPL; }

// Adds one slot to IDispatch's seven, so get_Script sits at slot 7, counting from 0.
// IHTMLDocument2 has its own IID, so an object's QueryInterface has to answer both IIDs; single
// inheritance lets the same pointer serve for both.
struct IHTMLDocument : IDispatch {
  static constexpr IID iid = IID_IHTMLDocument;
  BIDHAVEN_HTML_SLOT(get_Script);

 protected:
  // Protected and not virtual: a virtual destructor would take up table entries and push every
  // later slot out of place. It also stops callers from deleting through the interface, which
  // leaves Release as the way to let go.
  ~IHTMLDocument() = default;
};

// Continues the table at slot 8 with get_all and ends at slot 115 with createStyleSheet.
// Inserting, removing or swapping a line moves the members below it, and a caller would then land
// in the wrong function without any compile error. An implementer has to supply get_location,
// get_URL and get_parentWindow, besides what IUnknown and IDispatch require.
struct IHTMLDocument2 : IHTMLDocument {
  // Hides the base's iid, so code that reads T::iid gets the IID of exactly the interface it
  // names.
  static constexpr IID iid = IID_IHTMLDocument2;
  BIDHAVEN_HTML_SLOT(get_all);
  BIDHAVEN_HTML_SLOT(get_body);
  BIDHAVEN_HTML_SLOT(get_activeElement);
  BIDHAVEN_HTML_SLOT(get_images);
  BIDHAVEN_HTML_SLOT(get_applets);
  BIDHAVEN_HTML_SLOT(get_links);
  BIDHAVEN_HTML_SLOT(get_forms);
  BIDHAVEN_HTML_SLOT(get_anchors);
  BIDHAVEN_HTML_SLOT(put_title);
  BIDHAVEN_HTML_SLOT(get_title);
  BIDHAVEN_HTML_SLOT(get_scripts);
  BIDHAVEN_HTML_SLOT(put_designMode);
  BIDHAVEN_HTML_SLOT(get_designMode);
  BIDHAVEN_HTML_SLOT(get_selection);
  BIDHAVEN_HTML_SLOT(get_readyState);
  BIDHAVEN_HTML_SLOT(get_frames);
  BIDHAVEN_HTML_SLOT(get_embeds);
  BIDHAVEN_HTML_SLOT(get_plugins);
  BIDHAVEN_HTML_SLOT(put_alinkColor);
  BIDHAVEN_HTML_SLOT(get_alinkColor);
  BIDHAVEN_HTML_SLOT(put_bgColor);
  BIDHAVEN_HTML_SLOT(get_bgColor);
  BIDHAVEN_HTML_SLOT(put_fgColor);
  BIDHAVEN_HTML_SLOT(get_fgColor);
  BIDHAVEN_HTML_SLOT(put_linkColor);
  BIDHAVEN_HTML_SLOT(get_linkColor);
  BIDHAVEN_HTML_SLOT(put_vlinkColor);
  BIDHAVEN_HTML_SLOT(get_vlinkColor);
  BIDHAVEN_HTML_SLOT(get_referrer);
  // Slot 37: 8 for get_all plus the 29 members between. The location comes back as a counted
  // reference that the caller releases.
  virtual HRESULT get_location(IHTMLLocation** p) = 0;
  BIDHAVEN_HTML_SLOT(get_lastModified);
  BIDHAVEN_HTML_SLOT(put_URL);
  // The returned BSTR belongs to the caller, who frees it with SysFreeString.
  virtual HRESULT get_URL(BSTR* p) = 0;
  BIDHAVEN_HTML_SLOT(put_domain);
  BIDHAVEN_HTML_SLOT(get_domain);
  BIDHAVEN_HTML_SLOT(put_cookie);
  BIDHAVEN_HTML_SLOT(get_cookie);
  BIDHAVEN_HTML_SLOT(put_expando);
  BIDHAVEN_HTML_SLOT(get_expando);
  BIDHAVEN_HTML_SLOT(put_charset);
  BIDHAVEN_HTML_SLOT(get_charset);
  BIDHAVEN_HTML_SLOT(put_defaultCharset);
  BIDHAVEN_HTML_SLOT(get_defaultCharset);
  BIDHAVEN_HTML_SLOT(get_mimeType);
  BIDHAVEN_HTML_SLOT(get_fileSize);
  BIDHAVEN_HTML_SLOT(get_fileCreatedDate);
  BIDHAVEN_HTML_SLOT(get_fileModifiedDate);
  BIDHAVEN_HTML_SLOT(get_fileUpdatedDate);
  BIDHAVEN_HTML_SLOT(get_security);
  BIDHAVEN_HTML_SLOT(get_protocol);
  BIDHAVEN_HTML_SLOT(get_nameProp);
  BIDHAVEN_HTML_SLOT(write);
  BIDHAVEN_HTML_SLOT(writeln);
  BIDHAVEN_HTML_SLOT(open);
  BIDHAVEN_HTML_SLOT(close);
  BIDHAVEN_HTML_SLOT(clear);
  BIDHAVEN_HTML_SLOT(queryCommandSupported);
  BIDHAVEN_HTML_SLOT(queryCommandEnabled);
  BIDHAVEN_HTML_SLOT(queryCommandState);
  BIDHAVEN_HTML_SLOT(queryCommandIndeterm);
  BIDHAVEN_HTML_SLOT(queryCommandText);
  BIDHAVEN_HTML_SLOT(queryCommandValue);
  BIDHAVEN_HTML_SLOT(execCommand);
  BIDHAVEN_HTML_SLOT(execCommandShowHelp);
  BIDHAVEN_HTML_SLOT(createElement);
  BIDHAVEN_HTML_SLOT(put_onhelp);
  BIDHAVEN_HTML_SLOT(get_onhelp);
  BIDHAVEN_HTML_SLOT(put_onclick);
  BIDHAVEN_HTML_SLOT(get_onclick);
  BIDHAVEN_HTML_SLOT(put_ondblclick);
  BIDHAVEN_HTML_SLOT(get_ondblclick);
  BIDHAVEN_HTML_SLOT(put_onkeyup);
  BIDHAVEN_HTML_SLOT(get_onkeyup);
  BIDHAVEN_HTML_SLOT(put_onkeydown);
  BIDHAVEN_HTML_SLOT(get_onkeydown);
  BIDHAVEN_HTML_SLOT(put_onkeypress);
  BIDHAVEN_HTML_SLOT(get_onkeypress);
  BIDHAVEN_HTML_SLOT(put_onmouseup);
  BIDHAVEN_HTML_SLOT(get_onmouseup);
  BIDHAVEN_HTML_SLOT(put_onmousedown);
  BIDHAVEN_HTML_SLOT(get_onmousedown);
  BIDHAVEN_HTML_SLOT(put_onmousemove);
  BIDHAVEN_HTML_SLOT(get_onmousemove);
  BIDHAVEN_HTML_SLOT(put_onmouseout);
  BIDHAVEN_HTML_SLOT(get_onmouseout);
  BIDHAVEN_HTML_SLOT(put_onmouseover);
  BIDHAVEN_HTML_SLOT(get_onmouseover);
  BIDHAVEN_HTML_SLOT(put_onreadystatechange);
  BIDHAVEN_HTML_SLOT(get_onreadystatechange);
  BIDHAVEN_HTML_SLOT(put_onafterupdate);
  BIDHAVEN_HTML_SLOT(get_onafterupdate);
  BIDHAVEN_HTML_SLOT(put_onrowexit);
  BIDHAVEN_HTML_SLOT(get_onrowexit);
  BIDHAVEN_HTML_SLOT(put_onrowenter);
  BIDHAVEN_HTML_SLOT(get_onrowenter);
  BIDHAVEN_HTML_SLOT(put_ondragstart);
  BIDHAVEN_HTML_SLOT(get_ondragstart);
  BIDHAVEN_HTML_SLOT(put_onselectstart);
  BIDHAVEN_HTML_SLOT(get_onselectstart);
  BIDHAVEN_HTML_SLOT(elementFromPoint);
  // The step from document to window. It is the last member here with a real signature, at slot
  // 108, so its position depends on the hundred placeholders and real members declared above it in
  // this struct.
  virtual HRESULT get_parentWindow(IHTMLWindow2** p) = 0;
  BIDHAVEN_HTML_SLOT(get_styleSheets);
  BIDHAVEN_HTML_SLOT(put_onbeforeupdate);
  BIDHAVEN_HTML_SLOT(get_onbeforeupdate);
  BIDHAVEN_HTML_SLOT(put_onerrorupdate);
  BIDHAVEN_HTML_SLOT(get_onerrorupdate);
  BIDHAVEN_HTML_SLOT(toString);
  BIDHAVEN_HTML_SLOT(createStyleSheet);

 protected:
  ~IHTMLDocument2() = default;
};

// The window interface derives from this one, so these two members fill slots 7 and 8 of the
// window's table too.
struct IHTMLFramesCollection2 : IDispatch {
  static constexpr IID iid = IID_IHTMLFramesCollection2;
  BIDHAVEN_HTML_SLOT(item);
  BIDHAVEN_HTML_SLOT(get_length);

 protected:
  ~IHTMLFramesCollection2() = default;
};

// Its own members start at slot 9, after the two inherited from the frames collection. A new
// member must not repeat a base member's name and parameters: it would override that slot instead
// of adding one, and shift everything after it.
struct IHTMLWindow2 : IHTMLFramesCollection2 {
  static constexpr IID iid = IID_IHTMLWindow2;
  BIDHAVEN_HTML_SLOT(get_frames);
  BIDHAVEN_HTML_SLOT(put_defaultStatus);
  BIDHAVEN_HTML_SLOT(get_defaultStatus);
  BIDHAVEN_HTML_SLOT(put_status);
  BIDHAVEN_HTML_SLOT(get_status);
  BIDHAVEN_HTML_SLOT(setTimeout);
  BIDHAVEN_HTML_SLOT(clearTimeout);
  BIDHAVEN_HTML_SLOT(alert);
  BIDHAVEN_HTML_SLOT(confirm);
  BIDHAVEN_HTML_SLOT(prompt);
  BIDHAVEN_HTML_SLOT(get_Image);
  // Slot 20. It has the same signature as the document's get_location but a different position, so
  // the two interfaces can't stand in for each other.
  virtual HRESULT get_location(IHTMLLocation** p) = 0;
  BIDHAVEN_HTML_SLOT(get_history);
  BIDHAVEN_HTML_SLOT(close);
  BIDHAVEN_HTML_SLOT(put_opener);
  BIDHAVEN_HTML_SLOT(get_opener);
  BIDHAVEN_HTML_SLOT(get_navigator);
  BIDHAVEN_HTML_SLOT(put_name);
  BIDHAVEN_HTML_SLOT(get_name);
  BIDHAVEN_HTML_SLOT(get_parent);
  BIDHAVEN_HTML_SLOT(open);
  BIDHAVEN_HTML_SLOT(get_self);
  BIDHAVEN_HTML_SLOT(get_top);
  BIDHAVEN_HTML_SLOT(get_window);
  BIDHAVEN_HTML_SLOT(navigate);
  BIDHAVEN_HTML_SLOT(put_onfocus);
  BIDHAVEN_HTML_SLOT(get_onfocus);
  BIDHAVEN_HTML_SLOT(put_onblur);
  BIDHAVEN_HTML_SLOT(get_onblur);
  BIDHAVEN_HTML_SLOT(put_onload);
  BIDHAVEN_HTML_SLOT(get_onload);
  BIDHAVEN_HTML_SLOT(put_onbeforeunload);
  BIDHAVEN_HTML_SLOT(get_onbeforeunload);
  BIDHAVEN_HTML_SLOT(put_onunload);
  BIDHAVEN_HTML_SLOT(get_onunload);
  BIDHAVEN_HTML_SLOT(put_onhelp);
  BIDHAVEN_HTML_SLOT(get_onhelp);
  BIDHAVEN_HTML_SLOT(put_onerror);
  BIDHAVEN_HTML_SLOT(get_onerror);
  BIDHAVEN_HTML_SLOT(put_onresize);
  BIDHAVEN_HTML_SLOT(get_onresize);
  BIDHAVEN_HTML_SLOT(put_onscroll);
  BIDHAVEN_HTML_SLOT(get_onscroll);
  // Slot 52, the way back from window to document. The caller receives its own reference and
  // releases it.
  virtual HRESULT get_document(IHTMLDocument2** p) = 0;
  BIDHAVEN_HTML_SLOT(get_event);
  BIDHAVEN_HTML_SLOT(get__newEnum);
  BIDHAVEN_HTML_SLOT(showModalDialog);
  BIDHAVEN_HTML_SLOT(showHelp);
  BIDHAVEN_HTML_SLOT(get_screen);
  BIDHAVEN_HTML_SLOT(get_Option);
  BIDHAVEN_HTML_SLOT(focus);
  BIDHAVEN_HTML_SLOT(get_closed);
  BIDHAVEN_HTML_SLOT(blur);
  BIDHAVEN_HTML_SLOT(scroll);
  BIDHAVEN_HTML_SLOT(get_clientInformation);
  BIDHAVEN_HTML_SLOT(setInterval);
  BIDHAVEN_HTML_SLOT(clearInterval);
  BIDHAVEN_HTML_SLOT(put_offscreenBuffering);
  BIDHAVEN_HTML_SLOT(get_offscreenBuffering);
  // Slot 68. The caller keeps ownership of both input strings and clears the VARIANT it gets back.
  virtual HRESULT execScript(BSTR code, BSTR language, VARIANT* pvarRet) = 0;
  BIDHAVEN_HTML_SLOT(toString);
  BIDHAVEN_HTML_SLOT(scrollBy);
  BIDHAVEN_HTML_SLOT(scrollTo);
  BIDHAVEN_HTML_SLOT(moveTo);
  BIDHAVEN_HTML_SLOT(moveBy);
  BIDHAVEN_HTML_SLOT(resizeTo);
  BIDHAVEN_HTML_SLOT(resizeBy);
  BIDHAVEN_HTML_SLOT(get_external);

 protected:
  ~IHTMLWindow2() = default;
};

struct IHTMLLocation : IDispatch {
  static constexpr IID iid = IID_IHTMLLocation;
  BIDHAVEN_HTML_SLOT(put_href);
  virtual HRESULT get_href(BSTR* p) = 0;
  BIDHAVEN_HTML_SLOT(put_protocol);
  BIDHAVEN_HTML_SLOT(get_protocol);
  BIDHAVEN_HTML_SLOT(put_host);
  BIDHAVEN_HTML_SLOT(get_host);
  BIDHAVEN_HTML_SLOT(put_hostname);
  BIDHAVEN_HTML_SLOT(get_hostname);
  BIDHAVEN_HTML_SLOT(put_port);
  BIDHAVEN_HTML_SLOT(get_port);
  BIDHAVEN_HTML_SLOT(put_pathname);
  BIDHAVEN_HTML_SLOT(get_pathname);
  BIDHAVEN_HTML_SLOT(put_search);
  BIDHAVEN_HTML_SLOT(get_search);
  BIDHAVEN_HTML_SLOT(put_hash);
  BIDHAVEN_HTML_SLOT(get_hash);
  BIDHAVEN_HTML_SLOT(reload);
  BIDHAVEN_HTML_SLOT(replace);
  BIDHAVEN_HTML_SLOT(assign);
  // Slot 26, the last in the table. It is pure virtual like get_href, so an implementer has to
  // provide both.
  virtual HRESULT toString(BSTR* String) = 0;

 protected:
  ~IHTMLLocation() = default;
};

#undef BIDHAVEN_HTML_SLOT

#endif  // _WIN32
