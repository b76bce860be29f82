// The host program as a browser starts it: the real nmhost with the real helper component
// registered in the test's machine root, spoken to through its standard input and output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "WebPagePlugin/server/Registration.h"
#include "tendersite.h"
#include "nmhost/ExtensionIds.h"
#include "nmhost/Messages.h"
#include "nmhost/Relay.h"
#include "test_support.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// One host process with pipes to its standard input and output. Most tests speak to the page
// process itself; `Relayed` starts the program as a browser does, in front of its own.
class HostProcess {
 public:
  // PageProcess sets the variable that makes the program do the page's work itself. Relayed leaves
  // it out, so the program starts a second process for that and passes the frames between.
  enum Mode { PageProcess, Relayed };
  explicit HostProcess(std::vector<std::string> args, Mode mode = PageProcess) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      // The child must drop its copy of the input's write end. If it kept one, it would never see
      // the end of its own input after the test closes the other.
      close(in[0]), close(in[1]), close(out[0]), close(out[1]);
      // Set after the fork, so only the child has it. The test's own environment stays clear of
      // the mark that pageProcesses() looks for.
      if (mode == PageProcess) setenv(nmhost::kPageProcessVariable, "1", 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(NMHOST_PATH));
      // argv points into args, which stays alive until execv replaces the process.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(NMHOST_PATH, argv.data());
      // _exit skips the exit handlers and buffered output copied from the test program, which must
      // not run twice. 127 is the shell's code for a command that could not be run.
      _exit(127);
    }
    close(in[0]);
    // While the test held this end open, reading the output would never reach its end.
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    ::signal(SIGPIPE, SIG_IGN);
  }
  // Closing the input first lets a waiting host end by itself. The kill is skipped once wait() has
  // collected the process, since its number may then belong to another one.
  ~HostProcess() {
    closeInput();
    if (out_ >= 0) close(out_);
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void send(const std::string& payload) { writeAll(nmhost::frame(payload)); }
  void writeAll(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = write(in_, bytes.data() + at, bytes.size() - at);
      ASSERT_GT(n, 0);
      at += static_cast<size_t>(n);
    }
  }
  void closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  void signal(int number) { ::kill(pid_, number); }
  // Whether the process holds `file` open.
  bool holdsOpen(const fs::path& file) const {
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
      if (fs::read_symlink(it->path(), ec) == file) return true;
    return false;
  }

  // The next reply frame's JSON (null at the end of output or after two minutes: signing in an
  // instrumented build on a busy machine is slow). Upload progress is set aside in `progress`.
  json next() {
    for (;;) {
      json m = nextFrame();
      // The null that marks the end of output is not an object, so it falls through and is
      // returned.
      if (m.is_object() && m["type"] == "progress") {
        progress.push_back(std::move(m));
        continue;
      }
      return m;
    }
  }
  json nextFrame() {
    uint32_t length = 0;
    // The length prefix is read in the machine's own byte order, as the browsers send it.
    if (!readExactly(reinterpret_cast<char*>(&length), 4)) return nullptr;
    EXPECT_LE(length, nmhost::kMaxReplyBytes);
    std::string payload(length, '\0');
    if (!readExactly(payload.data(), length)) return nullptr;
    return json::parse(payload);
  }
  // Returns the next frame that is not progress without comparing ids, so it fits only while no
  // callback can arrive ahead of the reply.
  json call(int64_t id, const std::string& url, const std::string& method, json args) {
    send(json{{"id", id}, {"type", "call"}, {"url", url}, {"method", method}, {"args", args}}.dump());
    return next();
  }
  // Waits for the process to end; -1 when it did not within the time.
  int wait(std::chrono::seconds within = std::chrono::seconds(30)) {
    auto limit = Clock::now() + within;
    while (Clock::now() < limit) {
      int s = 0;
      // A normal end gives the exit code, a signal 128 plus its number, so SIGKILL reads as 137.
      // Keeping it in status_ tells the destructor that the process is collected. Call this once:
      // a second call finds no child and runs its whole time out.
      if (waitpid(pid_, &s, WNOHANG) == pid_) return status_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
      usleep(10000);
    }
    return -1;
  }
  std::vector<json> progress;

  // Whatever the process still wrote to its output before it ended.
  std::string rest() {
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out_, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
    return all;
  }

 private:
  bool readExactly(char* p, size_t n) {
    auto limit = Clock::now() + std::chrono::minutes(2);
    while (n > 0) {
      pollfd pfd{out_, POLLIN, 0};
      // Waits in steps of 100 ms so that the time limit is noticed even when nothing arrives. The
      // limit covers this one read, not the whole frame.
      if (poll(&pfd, 1, 100) <= 0) {
        if (Clock::now() > limit) return false;
        continue;
      }
      ssize_t got = read(out_, p, n);
      // End of output or an error. Bytes already read are lost, so a frame cut short counts as no
      // frame.
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  // Stays -1 until wait() has collected the process.
  int status_ = -1;
};

// Chromium passes the origin of the calling extension as the first argument. The host checks it
// before serving; the refused callers at the end of the file show the other side.
std::vector<std::string> chromiumCaller() {
  return {std::string("chrome-extension://") + nmhost::kChromiumExtensionId + "/"};
}

class HostProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string what;
    ASSERT_EQ(Kel::Bidhaven::WebPagePlugin::RegisterHelper(
                  HELPER_LIBRARY, Kel::Bidhaven::WebPagePlugin::RegistrationScope::CurrentUser, {}, &what),
              S_OK)
        << what;
    dir = testsupport::freshDir("vendor");
    setenv("BIDHAVEN_UI", "scripted", 1);
    setenv("BIDHAVEN_UI_SCRIPT", (dir / "dialogs.jsonl").c_str(), 1);
    setenv("BIDHAVEN_UI_TRANSCRIPT", (dir / "transcript.jsonl").c_str(), 1);
    testsupport::writeFile(dir / "dialogs.jsonl", "");
    testsupport::writeHelperSettings("8080");  // kLoopbackPage's
  }
  std::string transcript() {
    auto p = dir / "transcript.jsonl";
    return std::filesystem::exists(p) ? testsupport::readFile(p) : std::string();
  }
  std::filesystem::path dir;
};

constexpr const char* kLoopbackPage = "http://127.0.0.1:8080/pages/proposal.html";

// The page processes of this test's machine root still running.
std::vector<pid_t> pageProcesses() {
  const std::string mark = std::string(nmhost::kPageProcessVariable) + "=1";
  // Restricts the search to this test's root, so that hosts of tests running at the same time are
  // not counted.
  const std::string rootMark = "BIDHAVEN_ROOT=" + testsupport::root().string();
  std::vector<pid_t> found;
  std::error_code ec;
  // Processes come and go during the walk, so errors are collected in ec and end the loop instead
  // of throwing.
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename();
    // Only the all-digit names under /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Entries in environ end with a zero byte. Searching for the mark together with that byte
    // matches the whole value, so "=1" does not match "=10"; the extra byte covers a last entry
    // without one.
    env.push_back('\0');
    if (env.find(mark + '\0') != std::string::npos && env.find(rootMark + '\0') != std::string::npos)
      found.push_back(std::stoi(name));
  }
  return found;
}

template <class Condition>
bool eventually(Condition condition, std::chrono::seconds within) {
  for (auto limit = Clock::now() + within; Clock::now() < limit; usleep(50000))
    if (condition()) return true;
  // One last look, for a condition that became true during the final sleep.
  return condition();
}

TEST_F(HostProcessTest, ServesOnePageAndEndsWithItsInput) {
  HostProcess host(chromiumCaller());
  // Methods other than CreatePluginDisp need the object it creates, so this must fail with a
  // message that names the method.
  auto r = host.call(1, kLoopbackPage, "UpdateAttachmentInfos", {"[]"});
  EXPECT_EQ(r["id"], 1);
  EXPECT_EQ(r["type"], "error");
  EXPECT_EQ(r["message"], "UpdateAttachmentInfos is not available before CreatePluginDisp");

  // The program id is matched without regard to case. The second, correctly spelled request fails
  // because this connection already has its object.
  r = host.call(2, kLoopbackPage, "CreatePluginDisp", {"kel.bidhavenhelper", "tenderPage"});
  EXPECT_EQ(r, json::parse(R"({"id":2,"type":"result","value":null})"));
  r = host.call(3, kLoopbackPage, "CreatePluginDisp", {"Kel.BidhavenHelper", "tenderPage"});
  EXPECT_EQ(r["type"], "error");
  EXPECT_NE(r["message"].get<std::string>().find("0x8007139F"), std::string::npos) << r;

  // Malformed frames fail their own request only.
  host.send("not json");
  r = host.next();
  EXPECT_EQ(r["type"], "error");
  // The text could not be parsed, so there is no id to answer with.
  EXPECT_TRUE(r["id"].is_null());
  // This one is valid JSON of an unknown type, so its error carries the id.
  host.send(R"({"id":4,"type":"subscribe"})");
  r = host.next();
  EXPECT_EQ(r["id"], 4);
  EXPECT_EQ(r["type"], "error");
  host.writeAll(std::string(4, '\0'));  // a zero length
  EXPECT_EQ(host.next()["type"], "error");

  // After three bad frames the same connection still serves the object made by request 2.
  r = host.call(5, kLoopbackPage, "UpdateAttachmentInfos", {"[]"});
  EXPECT_EQ(r["type"], "result") << r;
  EXPECT_TRUE(r["value"].is_string()) << r;
  r = host.call(6, kLoopbackPage, "NoSuchMethod", json::array());
  EXPECT_EQ(r["type"], "error");
  EXPECT_EQ(r["id"], 6);

  host.closeInput();
  EXPECT_EQ(host.wait(), 0);
  // The output carries framed messages only; a stray print would break the browser's reading of
  // it.
  EXPECT_EQ(host.rest(), "") << "nothing but replies on the output";
  EXPECT_EQ(transcript(), "") << "no message box for an accepted page";
}

// A deployment's own pages, added to the extension's list in the machine's settings folder
// (as the demo adds its site); the helper's origin rule still judges them.
class DeploymentPages {
 public:
  explicit DeploymentPages(const std::string& text) {
    fs::create_directories(file_.parent_path());
    testsupport::writeFile(file_, text);
  }
  ~DeploymentPages() { fs::remove(file_); }

 private:
  fs::path file_ = testsupport::root() / "etc/bidhaven/nmhost.config";
};

TEST_F(HostProcessTest, PageTheHelperRefusesGetsItsMessageAndNoService) {
  testsupport::writeFile(dir / "dialogs.jsonl", "{\"dialog\":\"message\",\"answer\":\"ok\"}\n"
                                                "{\"dialog\":\"message\",\"answer\":\"ok\"}\n");
  DeploymentPages pages("# a page the helper does not trust\nhttps://tenders.evil.example/*\n");
  HostProcess host(chromiumCaller());
  // The address the browser reports for the sender decides, as the location does for a plug-in.
  auto r = host.call(1, "https://tenders.evil.example/proposal.html", "CreatePluginDisp", {"Kel.BidhavenHelper"});
  EXPECT_EQ(r["type"], "result");
  r = host.call(2, "https://tenders.evil.example/proposal.html", "LoadProposal", json::array());
  EXPECT_EQ(r, json::parse(R"({"id":2,"type":"result","value":null})"));
  host.closeInput();
  EXPECT_EQ(host.wait(), 0);
  std::string t = transcript();
  EXPECT_NE(t.find("Failed on: PluginInit"), std::string::npos) << t;
  EXPECT_EQ(t.find("file-open"), std::string::npos) << t;
}

// Whoever holds the extension's id supplies the address; one the extension would never serve
// (a file page, a site not in its list) is refused before the helper sees it.
TEST_F(HostProcessTest, AddressOutsideTheExtensionsPagesIsRefused) {
  HostProcess host(chromiumCaller());
  for (const char* address : {"file:///home/vendor/Downloads/proposal.html", "https://tenders.evil.example/p.html",
                              "http://127.0.0.1.evil.example/", "http://localhost:8080/"}) {
    auto r = host.call(1, address, "CreatePluginDisp", {"Kel.BidhavenHelper", "tenderPage"});
    EXPECT_EQ(r["type"], "error") << address;
    EXPECT_EQ(r["id"], 1) << address;
    EXPECT_EQ(r["message"], "The helper does not serve this page's address") << address;
  }
  EXPECT_EQ(host.call(2, kLoopbackPage, "CreatePluginDisp", {"Kel.BidhavenHelper", "tenderPage"})["type"], "result");
  EXPECT_EQ(host.call(3, "https://tenders.evil.example/p.html", "UpdateAttachmentInfos", {"[]"})["type"], "error");
  host.closeInput();
  EXPECT_EQ(host.wait(), 0);
  EXPECT_EQ(transcript(), "") << "a refused address reaches no dialog";
}

// Every call settles: a request the host cannot read still gets its error under its id.
TEST_F(HostProcessTest, UnreadableRequestIsAnsweredUnderItsId) {
  HostProcess host(chromiumCaller());
  host.send(R"({"id":41,"type":"call","url":"http://127.0.0.1/","method":"SaveDraft","args":["a\udc00"]})");
  auto r = host.next();
  EXPECT_EQ(r["id"], 41) << r;
  EXPECT_EQ(r["type"], "error");
  host.send(R"({"id":42,"type":"call","url":"http://127.0.0.1/","method":"SaveDraft","args":[[1,2]]})");
  r = host.next();
  EXPECT_EQ(r["id"], 42) << r;
  EXPECT_NE(r["message"].get<std::string>().find("JSON text"), std::string::npos) << r;
  host.closeInput();
  EXPECT_EQ(host.wait(), 0);
}

// A page queues a hundred dialogs and closes. The first dialog is on screen (its answer held
// back: the dialog script is a pipe with nothing in it yet); 16 more calls wait, the rest are
// refused at once; the page goes; then the first dialog is answered. No other dialog follows.
TEST_F(HostProcessTest, CallsWaitingWhenThePageGoesAreDroppedAndAtMost16Wait) {
  const fs::path script = dir / "dialogs.jsonl";
  fs::remove(script);
  ASSERT_EQ(mkfifo(script.c_str(), 0600), 0);
  const int answers = open(script.c_str(), O_RDWR | O_CLOEXEC);  // a writer, so the dialog's open returns
  ASSERT_GE(answers, 0);
  HostProcess host(chromiumCaller());
  ASSERT_EQ(host.call(1, kLoopbackPage, "CreatePluginDisp", {"Kel.BidhavenHelper", "tenderPage"})["type"], "result");
  auto dialogCall = [&](int64_t id) {
    host.send(json{{"id", id}, {"type", "call"}, {"url", kLoopbackPage}, {"method", "OpenFileDialog"},
                   {"args", {"Attach", "All files|*.*"}}}
                  .dump());
  };
  dialogCall(100);
  ASSERT_TRUE(eventually([&] { return host.holdsOpen(script); }, std::chrono::seconds(60))) << "the dialog is shown";
  for (int64_t id = 101; id < 117; ++id) dialogCall(id);  // 16 waiting
  dialogCall(117);
  auto r = host.next();
  EXPECT_EQ(r["id"], 117) << r;
  EXPECT_EQ(r["type"], "error");
  EXPECT_NE(r["message"].get<std::string>().find("waiting"), std::string::npos) << r;
  for (int64_t id = 118; id < 200; ++id) {
    dialogCall(id);
    EXPECT_EQ(host.next()["id"], id) << "refused at once";
  }
  host.closeInput();
  // The end of input is read at once; the margin is for a loaded machine.
  usleep(1000000);
  // The answers: one for the dialog on screen, then (as a plain file, no longer the pipe) as
  // many more as any dialog shown after it would take.
  testsupport::writeFile(dir / "offer.pdf", "%PDF-1.4");
  const std::string answer = json{{"dialog", "file-open"}, {"answer", (dir / "offer.pdf").string()}}.dump() + "\n";
  std::string many;
  for (int i = 0; i < 200; ++i) many += answer;
  testsupport::writeFile(dir / "more.jsonl", many);
  fs::rename(dir / "more.jsonl", script);
  ASSERT_EQ(write(answers, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  close(answers);  // the dialog reads its answer and the end
  r = host.next();
  EXPECT_EQ(r["id"], 100) << r;
  EXPECT_EQ(r["type"], "result") << r;
  EXPECT_EQ(host.wait(), 0);
  EXPECT_EQ(host.rest(), "") << "no reply for a call that never started";
  const std::string t = transcript();
  size_t shown = 0;
  for (size_t at = t.find("file-open"); at != std::string::npos; at = t.find("file-open", at + 1)) ++shown;
  EXPECT_EQ(shown, 1u) << t;
}

TEST_F(HostProcessTest, RequestOver64MiBFailsAndTheHostGoesOn) {
  HostProcess host(chromiumCaller());
  // One byte more than the limit.
  uint32_t length = nmhost::kMaxRequestBytes + 1;
  std::string header(4, '\0');
  std::memcpy(header.data(), &length, 4);
  // The oversized frame is far larger than a pipe holds, so a writer on this thread could block
  // before it reached the reply. The thread borrows header and length, and is joined before they
  // go out of scope.
  std::thread writer([&] {
    // The body really is sent. The host has to skip exactly this many bytes, or it would read the
    // next frame's length from the middle of the spaces.
    host.writeAll(header + std::string(length, ' '));
    host.send(json{{"id", 2}, {"type", "call"}, {"url", kLoopbackPage}, {"method", "CreatePluginDisp"},
                   {"args", {"Kel.BidhavenHelper"}}}
                  .dump());
  });
  auto r = host.next();
  writer.join();
  EXPECT_EQ(r["type"], "error");
  EXPECT_NE(r["message"].get<std::string>().find("64 MiB"), std::string::npos) << r;
  // The request behind the oversized one is answered, so host and test still agree on where frames
  // begin.
  EXPECT_EQ(host.next()["type"], "result");
  host.closeInput();
  EXPECT_EQ(host.wait(), 0);
}

// ---- uploads: the outcome reaches the page as a callback message; a page that goes first --

class HostUploadTest : public HostProcessTest {
 protected:
  void SetUp() override {
    HostProcessTest::SetUp();
    pki = tendersite::makePki(testsupport::freshDir("pki"));
    tendersite::trustRoot(pki);
    tendersite::addToMy(pki.vendor, "vendor-pass");
    testsupport::writeFile(dir / "offer.pdf", "%PDF-1.4 offer");
    testsupport::writeFile(dir / "dialogs.jsonl", "{\"dialog\":\"secret\",\"answer\":\"vendor-pass\"}\n");
    site = std::make_unique<tendersite::Site>(pki);
    // The page is the site's own, on a port of this machine its administrator listed, and
    // the deployment's copy of the extension serves it.
    page = site->url("/pages/proposal.html");
    testsupport::writeHelperSettings(std::to_string(site->port()));
    pages = std::make_unique<DeploymentPages>("https://127.0.0.1/*\n");
  }

  json approval(const fs::path& attachment) const {
    const std::string proposal = R"({"Tender":{"Header":{"Id":5}},"Attachments":[{"Path":)" +
                                 tendersite::jsonString(attachment.string()) + R"(,"Size":)" +
                                 std::to_string(fs::file_size(attachment)) + "}]}";
    return json{{"Id", "A-17"}, {"Xml", "<a/>"}, {"Html", "<p>a</p>"}, {"Type", 0}, {"Json", proposal}}.dump();
  }
  json approval() const { return approval(dir / "offer.pdf"); }
  void startUpload(HostProcess& host, const std::string& path, const fs::path& attachment) {
    EXPECT_EQ(host.call(1, page, "CreatePluginDisp", {"Kel.BidhavenHelper", "scenario"})["type"], "result");
    host.send(json{{"id", 2},
                   {"type", "call"},
                   {"url", page},
                   {"method", "UploadApproval"},
                   {"args", {site->url(path), "POST", pki.vendor.serial, approval(attachment), "scenario.uploaded"}}}
                  .dump());
  }
  json upload(HostProcess& host, const std::string& path) {
    startUpload(host, path, dir / "offer.pdf");
    return host.next();
  }
  // The site keeps what it received once it has answered.
  bool receivedOne() const {
    auto limit = Clock::now() + std::chrono::seconds(60);
    while (site->received().size() != 1 && Clock::now() < limit) usleep(50000);
    return site->received().size() == 1;
  }
  std::string logText() const {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(testsupport::root(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename() == "Bidhaven.log") return testsupport::readFile(it->path());
    return {};
  }

  tendersite::Pki pki;
  std::unique_ptr<tendersite::Site> site;
  std::unique_ptr<DeploymentPages> pages;
  std::string page;
};

TEST_F(HostUploadTest, OutcomeArrivesAsTheNamedCallback) {
  site->answer("/approvals", "A-17");
  HostProcess host(chromiumCaller());
  // The reply is null and comes ahead of the callback; the site's answer is the callback's data.
  EXPECT_EQ(upload(host, "/approvals"), json::parse(R"({"id":2,"type":"result","value":null})"));
  // From the upload's worker, through the page thread, to the page.
  EXPECT_EQ(host.next(), json::parse(R"({"type":"callback","name":"scenario.uploaded",
                                         "json":"{\"success\":true,\"data\":\"A-17\"}"})"));
  EXPECT_TRUE(receivedOne());
  host.closeInput();
  EXPECT_EQ(host.wait(), 0);
}

TEST_F(HostUploadTest, ProgressReachesThePageUpToTheWholePackage) {
  site->answer("/approvals", "A-17");
  HostProcess host(chromiumCaller());
  EXPECT_EQ(upload(host, "/approvals")["type"], "result");
  // While waiting for the callback, next() sets aside each progress message that came before it,
  // so host.progress is filled from here on.
  EXPECT_EQ(host.next()["type"], "callback");
  ASSERT_TRUE(receivedOne());
  const auto& seen = host.progress;
  ASSERT_FALSE(seen.empty()) << "no progress message";
  uint64_t built = 0, sent = 0;
  for (const auto& m : seen) {
    EXPECT_EQ(m["callback"], "scenario.uploaded") << m;
    EXPECT_GE(m["built"].get<uint64_t>(), built) << "counts only grow: " << m;
    EXPECT_GE(m["sent"].get<uint64_t>(), sent) << "counts only grow: " << m;
    built = m["built"];
    sent = m["sent"];
  }
  // The attachment "%PDF-1.4 offer" is 14 bytes long.
  EXPECT_EQ(built, 14u) << "every attachment byte was read into the package";
  // The size of the body the site received is the measure for both the last sent count and the
  // total.
  const uint64_t package = site->received()[0].body.size();
  EXPECT_EQ(seen.back()["sent"], package) << seen.back();
  EXPECT_EQ(seen.back()["total"], package) << "the last message says all is sent: " << seen.back();
  host.closeInput();
  EXPECT_EQ(host.wait(), 0);
}

TEST_F(HostUploadTest, PageClosedMidBuildStopsThePackageAndSendsNothing) {
  site->answer("/approvals", "A-17");
  // Text that compresses, large enough to take seconds to pack: the tab closes long before.
  const fs::path big = dir / "bill-of-quantities.txt";
  {
    std::ofstream out(big, std::ios::binary);
    std::string line;
    uint32_t x = 42;
    // 96 MiB in lines of 64 bytes, 63 letters and a line end, makes 1,572,864 lines. The letters
    // come from a fixed seed, so the file is the same in each run.
    for (int i = 0; i < (96 << 20) / 64; ++i) {
      line.clear();
      for (int j = 0; j < 63; ++j) line += static_cast<char>('a' + ((x = x * 1103515245 + 12345) >> 16) % 23);
      out << line << '\n';
    }
  }
  HostProcess host(chromiumCaller());
  // upload() would not do here: it reads with next(), which passes over the progress message this
  // test waits for.
  startUpload(host, "/approvals", big);
  // The first progress message: the package is being built.
  json m = host.nextFrame();
  ASSERT_EQ(m["type"], "progress") << m;
  // The total stays 0 until the package is complete and its size is known, so the tab closes in
  // the middle of building.
  ASSERT_EQ(m["total"], 0) << "still building: " << m;
  host.closeInput();  // the tab closes
  EXPECT_EQ(host.wait(std::chrono::seconds(120)), 0);
  EXPECT_TRUE(site->received().empty()) << "nothing reached the site";
  EXPECT_NE(logText().find("The page was closed before its package was complete; nothing was sent."),
            std::string::npos)
      << logText();
}

TEST_F(HostUploadTest, PageClosedMidUploadEndsTheHostAfterTheUpload) {
  // The delayed answer keeps the upload under way while the input is closed.
  site->route("/slow", R"({"delay":2,"body":"A-17"})");
  HostProcess host(chromiumCaller());
  EXPECT_EQ(upload(host, "/slow")["type"], "result");
  host.closeInput();  // the tab closes
  // The host ends by itself with code 0, but only after the upload is over, hence the long limit.
  EXPECT_EQ(host.wait(std::chrono::seconds(90)), 0);
  EXPECT_EQ(host.rest(), "") << "no callback after the page went";
  EXPECT_TRUE(receivedOne()) << "the upload still finished";
  // The callback has nowhere to go any more, and the log is where that shows.
  EXPECT_NE(logText().find("RaiseJsCallback failure"), std::string::npos) << logText();
}

// Browsers end the process they started soon after the tab closes (Chromium kills it, Firefox
// terminates it): the page's work runs in a process of its own, which finishes the upload
// and then ends, its callback undelivered.
TEST_F(HostUploadTest, BrowserKillingTheHostMidUploadLeavesTheUploadToFinish) {
  site->route("/slow", R"({"delay":2,"body":"A-17"})");
  HostProcess host(chromiumCaller(), HostProcess::Relayed);
  EXPECT_EQ(upload(host, "/slow")["type"], "result") << "replies come through the process the browser started";
  // Exactly one page process behind the relay, so the later wait for none has something to watch.
  ASSERT_EQ(pageProcesses().size(), 1u);
  // Reaches only the process the test started, as a browser's kill would. The page process is not
  // signalled.
  host.signal(SIGKILL);
  EXPECT_EQ(host.wait(), 128 + SIGKILL);
  EXPECT_TRUE(receivedOne()) << "the upload still finished";
  // The page process is not a child of the test and cannot be waited for, so the process list is
  // polled until it is gone.
  EXPECT_TRUE(eventually([&] { return pageProcesses().empty(); }, std::chrono::seconds(90))) << "no process left";
  EXPECT_NE(logText().find("RaiseJsCallback failure"), std::string::npos) << logText();
}

TEST_F(HostProcessTest, RelayedHostEndsWithItsInputAndSoDoesItsPageProcess) {
  HostProcess host(chromiumCaller(), HostProcess::Relayed);
  EXPECT_EQ(host.call(1, kLoopbackPage, "CreatePluginDisp", {"Kel.BidhavenHelper"}),
            json::parse(R"({"id":1,"type":"result","value":null})"));
  host.closeInput();
  EXPECT_EQ(host.wait(), 0);
  EXPECT_EQ(host.rest(), "");
  // The relay may end a moment before its page process, so the list is polled here too.
  EXPECT_TRUE(eventually([&] { return pageProcesses().empty(); }, std::chrono::seconds(60)));
}

struct RefusedCaller {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  std::vector<std::string> args;
};

class RefusedCallers : public ::testing::TestWithParam<RefusedCaller> {};

TEST_P(RefusedCallers, EndAtOnceWithNothingOnTheOutput) {
  HostProcess host(GetParam().args);
  // The input is still open, so the host ends because of its arguments and not for lack of input.
  // Code 3 sets a refusal apart from the normal end with 0.
  EXPECT_EQ(host.wait(), 3);
  EXPECT_EQ(host.rest(), "");
}

// Chromium identifies the extension by its origin, Firefox by the manifest's path and the
// extension's id. Each form appears with an unknown extension, plus a start with no arguments. No
// helper is registered for these cases.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedCallers,
    ::testing::Values(RefusedCaller{"OtherChromiumExtension", {"chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh/"}},
                      RefusedCaller{"OtherFirefoxExtension", {"/tmp/x.json", "someone@example.org"}},
                      RefusedCaller{"NoArguments", {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
