// What a host that outlives script calls may ask of the helper besides its script methods: the
// native-messaging host shows an upload's progress to its page and stops a package build when
// its page goes while the page thread is still inside UploadApproval. The plug-ins never ask
// (QueryInterface for it is all it takes), so their pages see no difference.
//
// Both interfaces are free-threaded: their methods may be called on any thread, without
// marshalling (the helper's side only touches thread-safe state).
#pragma once

#include "platform/com/guid.h"
#include "platform/com/interfaces.h"

namespace Kel::Bidhaven::WebPagePlugin {

inline constexpr IID IID_IUploadProgressSink = platform::com::makeGuid("{975D4119-0340-4E21-8217-BF346D19946B}");
inline constexpr IID IID_IUploadMonitor = platform::com::makeGuid("{539A6D23-5EFB-4304-B6B3-374354E76019}");

// Told how an upload goes, on the threads doing the work, often (every piece compressed and
// every block sent): an implementation that forwards it should thin it out.
struct IUploadProgressSink : IUnknown {
  static constexpr IID iid = IID_IUploadProgressSink;
  // `callback`: the completedJsCallback of the UploadApproval call, so a page can tell its
  // uploads apart. `built`: attachment bytes read into the package so far; `sent`: package
  // bytes handed to the connection; `total`: the package's size once it is built, 0 before.
  virtual HRESULT STDMETHODCALLTYPE Progress(LPCOLESTR callback, ULONGLONG built, ULONGLONG sent, ULONGLONG total) = 0;

 protected:
  ~IUploadProgressSink() = default;
};

struct IUploadMonitor : IUnknown {
  static constexpr IID iid = IID_IUploadMonitor;
  // Where the uploads started from now on report; null for none.
  virtual HRESULT STDMETHODCALLTYPE SetProgressSink(IUploadProgressSink* sink) = 0;
  // The page is gone: a package being built stops between pieces (its file removed, nothing
  // sent), and so does every later one. An upload already sending goes on to its end.
  virtual HRESULT STDMETHODCALLTYPE PageGone() = 0;

 protected:
  ~IUploadMonitor() = default;
};

}  // namespace Kel::Bidhaven::WebPagePlugin
