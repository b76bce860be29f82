// The page thread on Windows is a single-threaded apartment pumping the real message queue:
// an object of the page called from a worker in the multi-threaded apartment, through a
// proxy, runs on the page thread while the page is idle, and its script sees the page.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "hosts/PageCore.h"
#include "platform/com/apartment.h"
#include "test_support.h"

namespace {

// An automation object on the page thread: its one method runs a line of script there.
class PageCallback final : public IDispatch {
 public:
  PageCallback(hosts::Page& page, std::atomic<DWORD>& ranOn) : page_(page), ranOn_(ranOn) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    if (id != 1 || params->cArgs != 1 || params->rgvarg[0].vt != VT_BSTR) return DISP_E_MEMBERNOTFOUND;
    ranOn_ = GetCurrentThreadId();
    const std::wstring_view text(params->rgvarg[0].bstrVal, SysStringLen(params->rgvarg[0].bstrVal));
    std::string line(text.begin(), text.end());  // ASCII script in this test
    return page_.evaluate(line, "callback", false) ? S_OK : E_FAIL;
  }

 private:
  hosts::Page& page_;
  std::atomic<DWORD>& ranOn_;
  std::atomic<ULONG> refs_{1};
};

struct WorkerBrowser : hosts::ElementHost {
  std::thread worker;
  DWORD pageThread = 0;
  std::atomic<DWORD> ranOn{0};
  std::atomic<HRESULT> callResult{E_PENDING};
  std::atomic<bool> workerDone{false};
  void pageStarting(hosts::Page& page) override {
    pageThread = GetCurrentThreadId();
    auto* callback = new PageCallback(page, ranOn);
    IStream* stream = nullptr;
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, callback, &stream), S_OK);
    callback->Release();
    worker = std::thread([this, stream] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      IDispatch* proxy = nullptr;
      HRESULT hr = CoGetInterfaceAndReleaseStream(stream, IID_IDispatch, reinterpret_cast<void**>(&proxy));
      if (SUCCEEDED(hr)) {
        Sleep(50);  // the page is idle by now
        VARIANT arg;
        VariantInit(&arg);
        arg.vt = VT_BSTR;
        arg.bstrVal = SysAllocString(L"console.log('from worker', typeof ready); close();");
        DISPPARAMS params{&arg, nullptr, 1, 0};
        hr = proxy->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
        VariantClear(&arg);
        proxy->Release();
      }
      callResult = hr;
      CoUninitialize();
      workerDone = true;
    });
  }
  std::unique_ptr<hosts::EmbeddedElement> createElement(hosts::Page&, const hosts::ElementInfo&) override {
    return nullptr;
  }
  // The worker's last calls (releasing its proxy) come back to this apartment: pump until it
  // has finished, as a browser does, rather than block on it.
  void pageUnloaded() override {
    platform::com::pumpUntil([this] { return workerDone.load(); },
                             std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (worker.joinable()) worker.join();
  }
};

TEST(PageThread, ACallMarshalledFromAWorkerRunsInThePageWhileIdle) {
  auto dir = testsupport::freshDir("pages");
  testsupport::writeFile(dir / "page.html", "<script>var ready = true;</script>");
  WorkerBrowser browser;
  hosts::PageOptions o;
  o.address = (dir / "page.html").string();
  o.timeout = std::chrono::seconds(10);
  auto r = hosts::runPage(o, &browser);
  EXPECT_EQ(r.outcome, hosts::PageOutcome::Closed) << r.failure;
  EXPECT_EQ(r.console, std::vector<std::string>{"from worker boolean"});
  EXPECT_EQ(browser.ranOn.load(), browser.pageThread);
  EXPECT_EQ(browser.callResult.load(), S_OK);
}

}  // namespace
