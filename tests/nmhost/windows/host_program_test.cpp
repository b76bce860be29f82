// nmhost.exe as a browser starts it, under Wine: framed requests on its standard input, framed
// answers read back from its standard output. The helper is the COM test server registered
// under the helper's ProgID (created through the real registry by PluginHosting).
#include <windows.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "../../platform/com/windows/comserver.h"
#include "nmhost/ExtensionIds.h"
#include "nmhost/Messages.h"
#include "nmhost/Relay.h"

namespace {

using nlohmann::json;

constexpr const char* kPage = "http://127.0.0.1:8080/pages/proposal.html";

std::wstring programFolder() {
  wchar_t path[MAX_PATH];
  std::wstring p(path, GetModuleFileNameW(nullptr, path, MAX_PATH));
  return p.substr(0, p.find_last_of(L'\\') + 1);
}

class HostProcess {
 public:
  HostProcess(const std::wstring& args, bool pageProcess) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE inRead, outWrite;
    if (!CreatePipe(&inRead, &in_, &inherit, 0) || !CreatePipe(&out_, &outWrite, &inherit, 0)) throw std::runtime_error("pipe");
    SetHandleInformation(in_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = outWrite;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    SetEnvironmentVariableA(nmhost::kPageProcessVariable, pageProcess ? "1" : nullptr);
    std::wstring command = L"\"" + programFolder() + L"nmhost.exe\" " + args;
    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
    SetEnvironmentVariableA(nmhost::kPageProcessVariable, nullptr);
    CloseHandle(inRead);
    CloseHandle(outWrite);
    if (!started) throw std::runtime_error("CreateProcessW");
    CloseHandle(info.hThread);
    process_ = info.hProcess;
  }
  ~HostProcess() {
    closeInput();
    CloseHandle(out_);
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) TerminateProcess(process_, 99);
    CloseHandle(process_);
  }

  void send(const std::string& payload) { writeRaw(nmhost::frame(payload)); }
  void writeRaw(const std::string& bytes) {
    DWORD written = 0;
    for (size_t at = 0; at < bytes.size(); at += written)
      ASSERT_TRUE(WriteFile(in_, bytes.data() + at, static_cast<DWORD>(bytes.size() - at), &written, nullptr));
  }
  void closeInput() {
    if (in_) CloseHandle(in_);
    in_ = nullptr;
  }
  // The next reply, its long text joined from the parts ahead of it (null at the end of output).
  json next() {
    std::string joined;
    for (;;) {
      json m = frame();
      if (!m.is_object() || m["type"] != "part") {
        if (m.is_object() && m.contains("partsOf")) {
          EXPECT_FALSE(m.contains("encoding")) << "random text does not deflate";
          const std::string key = m["partsOf"];
          m[key] = joined + m[key].get<std::string>();
          m.erase("parts");
          m.erase("partsOf");
        }
        return m;
      }
      joined += m["data"].get<std::string>();
    }
  }
  json call(int64_t id, const std::string& method, json args) {
    send(json{{"id", id}, {"type", "call"}, {"url", kPage}, {"method", method}, {"args", args}}.dump());
    return next();
  }
  // The exit status, -1 when the process has not ended within a minute.
  int wait() {
    if (WaitForSingleObject(process_, 60000) != WAIT_OBJECT_0) return -1;
    DWORD status = 0;
    GetExitCodeProcess(process_, &status);
    return static_cast<int>(status);
  }

 private:
  json frame() {
    uint32_t length = 0;
    if (!readExactly(reinterpret_cast<char*>(&length), 4)) return nullptr;
    EXPECT_LE(length, nmhost::kMaxReplyBytes);
    std::string payload(length, '\0');
    if (!readExactly(payload.data(), length)) return nullptr;
    return json::parse(payload);
  }
  bool readExactly(char* p, size_t n) {
    while (n > 0) {
      DWORD got = 0;
      if (!ReadFile(out_, p, static_cast<DWORD>(n), &got, nullptr) || got == 0) return false;
      p += got;
      n -= got;
    }
    return true;
  }

  HANDLE in_ = nullptr, out_ = nullptr, process_ = nullptr;
};

class HostProgram : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const std::wstring dll = programFolder() + L"" COMTEST_DLL;
    HMODULE module = LoadLibraryW(dll.c_str());
    ASSERT_NE(module, nullptr);
    auto reg = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(reinterpret_cast<void*>(GetProcAddress(module, "DllRegisterServer")));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    FreeLibrary(module);
  }
  static std::wstring chromiumCaller() {
    const std::string id = nmhost::kChromiumExtensionId;
    return L"chrome-extension://" + std::wstring(id.begin(), id.end()) + L"/";
  }
};

// The page process itself (false) and the program as the browser starts it, in front of it (true).
INSTANTIATE_TEST_SUITE_P(Modes, HostProgram, ::testing::Values(false, true));

TEST_P(HostProgram, CallsTheHelperAndPassesFiveMegabytesByteForByte) {
  HostProcess host(chromiumCaller(), !GetParam());
  json r = host.call(1, "Greet", {"early"});
  EXPECT_EQ(r["type"], "error") << "nothing is hosted yet: " << r;
  r = host.call(2, "CreatePluginDisp", {"Kel.BidhavenHelper", "tenderPage"});
  ASSERT_EQ(r["type"], "result") << r;
  r = host.call(3, "HostLocation", json::array());
  EXPECT_EQ(r["value"], kPage) << "the helper read the page's address through the host object";

  std::mt19937 random(7);
  std::string text;
  text.reserve(5 * 1024 * 1024);
  while (text.size() < 5 * 1024 * 1024) {
    const unsigned v = random() % 70;
    if (v < 62) text += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"[v];
    else if (v < 66) text += "\xd7\xa9";  // a Hebrew letter, two bytes in UTF-8
    else text += "\"\\\n\x01"[v - 66];     // escaped in the JSON
  }
  r = host.call(4, "Greet", {text});
  ASSERT_EQ(r["type"], "result");
  ASSERT_EQ(r["id"], 4);
  const std::string value = r["value"];
  EXPECT_EQ(value.size(), text.size() + 7);
  EXPECT_TRUE(value == "Hello, " + text) << "the 5 MB came back changed";

  host.send("not json");
  r = host.next();
  EXPECT_EQ(r["type"], "error");
  EXPECT_TRUE(r["id"].is_null());
  EXPECT_EQ(host.call(5, "Greet", {"again"})["value"], "Hello, again") << "the host goes on after a bad frame";

  // Bytes a text-mode stream would change: a reply whose length is 0x0D0A (a newline in its
  // length), and an overlong request full of CR, LF and Ctrl-Z, read and dropped to stay in step.
  std::string name;
  while ((nmhost::resultMessage(6, "Hello, " + name).size() & 0xFFFF) != 0x0D0A) name += 'n';
  EXPECT_EQ(host.call(6, "Greet", {name})["value"], "Hello, " + name);
  const uint32_t overlong = nmhost::kMaxRequestBytes + 1;
  std::string bytes(reinterpret_cast<const char*>(&overlong), 4);
  for (size_t i = 0; i < overlong; ++i) bytes += "\r\n\x1a"[i % 3];
  host.writeRaw(bytes);
  r = host.next();
  EXPECT_EQ(r["type"], "error") << r;
  EXPECT_EQ(host.call(7, "Greet", {"after"})["value"], "Hello, after") << "the host stayed in step";

  host.closeInput();
  EXPECT_TRUE(host.next().is_null());
  EXPECT_EQ(host.wait(), 0);
}

TEST_P(HostProgram, RefusesACallerThatIsNotTheExtension) {
  HostProcess host(L"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", !GetParam());
  EXPECT_TRUE(host.next().is_null());
  EXPECT_EQ(host.wait(), 3);
}

}  // namespace
