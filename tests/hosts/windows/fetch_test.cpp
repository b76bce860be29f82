// Pages over http on Windows (WinHTTP): a redirect followed, the location after it, a script
// from the server resolved against it, and a refused page. The server is a few lines of
// Winsock in the test, answering from a table.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <map>
#include <string>
#include <thread>

#include "hosts/PageCore.h"
#include "platform/win/text.h"
#include "test_support.h"

namespace {

class TinyServer {
 public:
  explicit TinyServer(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    listen(listener_, 8);
    int len = sizeof at;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyServer() {
    closesocket(listener_);  // ends accept()
    thread_.join();
    WSACleanup();
  }
  std::string base() const { return "http://localhost:" + std::to_string(port_); }

 private:
  void serve() {
    for (;;) {
      SOCKET client = accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, n);
      }
      const size_t start = request.find(' ') + 1;
      const std::string path = request.substr(start, request.find(' ', start) - start);
      auto it = answers_.find(path);
      std::string reply = it == answers_.end()
                              ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                              : it->second;
      send(client, reply.data(), static_cast<int>(reply.size()), 0);
      shutdown(client, SD_SEND);
      closesocket(client);
    }
  }

  std::map<std::string, std::string> answers_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
};

std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(PageFetch, PagesAndScriptsOverHttpFollowRedirects) {
  TinyServer server({
      {"/start", "HTTP/1.1 302 Found\r\nLocation: /pages/index.html?v=1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"/pages/index.html?v=1", ok("<script src='js/s.js'></script><script>console.log(location.pathname, location.search); close();</script>")},
      {"/pages/js/s.js", ok("console.log('script from', location.host === 'localhost:' + location.port);")},
  });
  hosts::PageOptions o;
  o.address = server.base() + "/start#top";
  o.timeout = std::chrono::seconds(20);
  auto r = hosts::runPage(o, nullptr);
  EXPECT_EQ(r.outcome, hosts::PageOutcome::Closed) << r.failure;
  EXPECT_EQ(r.location, server.base() + "/pages/index.html?v=1");
  EXPECT_EQ(r.console, (std::vector<std::string>{"script from true", "/pages/index.html ?v=1"}));

  o.address = server.base() + "/missing.html";
  auto missing = hosts::runPage(o, nullptr);
  EXPECT_EQ(missing.outcome, hosts::PageOutcome::Failed);
  EXPECT_NE(missing.failure.find("HTTP status 404"), std::string::npos) << missing.failure;
}

// A vendor's folder with a space and Cyrillic letters: the path as UTF-8 text, its file:
// address with the drive, and the encoded address all load the page and its relative script;
// the location is the encoded one. (Windows names are wide: nothing goes through the ANSI
// code page on the way.)
TEST(PageFetch, FileAddressesWithDrivesSpacesAndNonAsciiLetters) {
  const auto dir = std::filesystem::absolute(testsupport::freshDir("pages")) / L"My Tenders" /
                   L"\u0422\u0435\u043d\u0434\u0435\u0440";
  testsupport::writeFile(dir / L"lib 1" / L"s.js", "console.log('script', location.pathname.slice(-16));");
  testsupport::writeFile(dir / L"bid page.html", "<script src=\"lib 1/s.js\"></script><script>close();</script>");
  const std::string raw = platform::utf16ToUtf8((dir / L"bid page.html").wstring());
  std::string generic = platform::utf16ToUtf8((dir / L"bid page.html").generic_wstring());
  const std::string parent = platform::utf16ToUtf8(dir.parent_path().parent_path().generic_wstring());
  const std::string encoded =
      "file:///" + platform::percentEncodeUnsafe(parent, "%") + "/My%20Tenders/%D0%A2%D0%B5%D0%BD%D0%B4%D0%B5%D1%80/bid%20page.html";
  for (const std::string& address : {raw, "file:///" + generic, encoded}) {
    hosts::PageOptions o;
    o.address = address;
    auto r = hosts::runPage(o, nullptr);
    EXPECT_EQ(r.outcome, hosts::PageOutcome::Closed) << address << ": " << r.failure;
    EXPECT_EQ(r.location, encoded) << address;
    EXPECT_EQ(r.console, std::vector<std::string>{"script /bid%20page.html"}) << address;
  }
}

}  // namespace
