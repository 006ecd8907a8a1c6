// Requests through the fetch program against services on loopback ports: answers passed back
// as the program got them, failures told apart, and the program's process never outliving a
// stop nor showing the request (which carries the weather key) on its command line.
#include "platform/web_get.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <thread>
#include <vector>

#include "support/checks.h"
#include "support/suite_labels.h"
#include "support/tempdir.h"

namespace tovrik {
namespace {

using Failure = WebGetAnswer::Failure;
using namespace std::chrono_literals;

// A loopback port that takes connections (the kernel completes them) and never answers.
class SilentService {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, so tests running side by side
  // don't collide.
  SilentService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The order matters: getsockname can report the chosen port only once bind has succeeded, and
    // without listen the kernel would refuse connections instead of completing them. The first
    // call to fail ends the chain.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("silent service: no port");
    }
    port_ = ntohs(a.sin_port);
  }
  // Closing the socket frees the port again; FailuresAreToldApart relies on this to get an address
  // where nobody listens.
  ~SilentService() { ::close(fd_); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The command lines of this process's children.
std::vector<std::string> childCommandLines() {
  std::vector<std::string> lines;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state, ppid;
    // Entries of /proc that are no process, and processes that ended since the listing, have no
    // readable stat file; the failed read skips them. The fourth field is the parent's pid, so
    // grandchildren are not counted.
    if (!(stat >> pid >> comm >> state >> ppid) || ppid != self) continue;
    std::ifstream cmd(entry.path() / "cmdline");
    // The arguments are kept with the NUL bytes between them, so a search covers the whole command
    // line. A child that ended but was not waited for has an empty command line and still adds an
    // element, so an empty result also means that no zombie is left.
    lines.emplace_back(std::istreambuf_iterator<char>(cmd), std::istreambuf_iterator<char>());
  }
  return lines;
}

TOVRIK_SUITE_LABELS(WebGet, threads);

class WebGet : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with an empty
  // program path.
  void SetUp() override { ASSERT_FALSE(program.empty()) << kWebGetProgramName << " not built"; }
  // The read time-out is long on purpose: a test that expects a quicker end, such as the one for
  // the stop, can then tell it from a time-out.
  WebGetRequest request(const std::string& base, const std::string& target = "/q?key=k") {
    WebGetRequest r;
    r.base = base;
    r.target = target;
    r.connectTimeout = 2s;
    r.readTimeout = 15s;
    return r;
  }
  const std::string program = webGetProgram();
};

TEST(WebGetProgram, BesideTheProgramOrInTheLibexecDirectoryOfItsInstallation) {
  test::TempDir root;
  const std::filesystem::path dir(root.path());
  auto place = [](const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  };
  const std::string installed = (dir / "usr/bin/tovrik").string();
  // This must come before the first place(): with no file there yet the answer is empty, which
  // shows that the path is looked up and not just put together.
  EXPECT_EQ(webGetProgramFor(installed), "");
  place(dir / "usr/libexec/tovrik" / kWebGetProgramName);
  EXPECT_EQ(webGetProgramFor(installed),
            (dir / "usr/libexec/tovrik" / kWebGetProgramName).string());
  place(dir / "build" / kWebGetProgramName);
  EXPECT_EQ(webGetProgramFor((dir / "build/tovrik").string()),
            (dir / "build" / kWebGetProgramName).string());
}

TEST_F(WebGet, AnswersComeBackAsTheServiceSentThem) {
  httplib::Server service;
  // One byte more than the longest body accepted.
  const std::string big(kWebGetMaxBody + 1, 'x');
  service.Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("天气\n" + req.get_param_value("key"), "application/json");
  });
  service.Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  service.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "text/plain");
  });
  // Binding here, before the thread starts, makes the port known for the base address below.
  const int port = service.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { service.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // The service decodes %20 to a space and echoes it. Had the fetch program encoded the target
  // again, the body would end in "a%20b".
  WebGetAnswer ok = webGet(program, request(base, "/ok?key=a%20b"));
  EXPECT_EQ(ok.failure, Failure::None) << ok.error;
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "天气\na b");

  // An error status is still an answer: the failure stays None and the caller judges the 503.
  WebGetAnswer gone = webGet(program, request(base, "/gone"));
  EXPECT_EQ(gone.failure, Failure::None) << gone.error;
  EXPECT_EQ(gone.status, 503);

  // A body past the bound counts as a failed read, and the part already received is dropped, not
  // handed over cut short.
  WebGetAnswer tooLong = webGet(program, request(base, "/big"));
  EXPECT_EQ(tooLong.failure, Failure::Read);
  EXPECT_TRUE(tooLong.body.empty());

  while (!service.is_running()) std::this_thread::sleep_for(1ms);
  // The wait above is needed because stop() has no effect on a server that is not running yet, and
  // join() would then block for good.
  service.stop();
  serving.join();
  EXPECT_TRUE(childCommandLines().empty()) << "a fetch process was left behind";
}

TEST_F(WebGet, FailuresAreToldApart) {
  // A port nobody listens on: bound, then closed again.
  std::string closedBase;
  {
    // The service is destroyed at the closing brace, so only its address outlives the block.
    SilentService s;
    closedBase = s.base();
  }
  struct Case {
    const char* what;
    std::string program;
    WebGetRequest request;
    Failure failure;
  };
  // The first two cases have no program to run, the third is refused by the kernel, and the last
  // two hold a request that cannot be sent. They share one failure kind, so the error text has to
  // tell them apart.
  const std::vector<Case> cases = {
      {"no program", "", request(closedBase), Failure::Request},
      {"program missing", program + ".missing", request(closedBase), Failure::Request},
      {"nobody listens", program, request(closedBase), Failure::Request},
      {"line break in the request", program, request(closedBase, "/q\nx"), Failure::Request},
      {"not a base", program, request("gopher://x"), Failure::Request},
  };
  for (const Case& c : cases) {
    WebGetAnswer a = webGet(c.program, c.request);
    EXPECT_EQ(a.failure, c.failure) << c.what << ": " << a.error;
    EXPECT_FALSE(a.error.empty()) << c.what;
  }
  EXPECT_TRUE(childCommandLines().empty());
}

TEST_F(WebGet, AStopEndsAWaitingRequestAndItsProcessAndTheKeyIsNeverOnACommandLine) {
  SilentService silent;
  const std::string key = "0123456789abcdef0123456789abcdef";
  std::stop_source stop;
  WebGetAnswer answer;
  std::thread asking(
      [&] { answer = webGet(program, request(silent.base(), "/q?key=" + key), stop.get_token()); });

  std::vector<std::string> children;
  // The stop must reach a request already under way, so the test first waits until the child
  // process shows up. The condition also stores the command lines checked below.
  ASSERT_TRUE(test::waitFor([&] { return !(children = childCommandLines()).empty(); }, 10s));
  for (const auto& cmd : children) EXPECT_EQ(cmd.find(key), std::string::npos) << cmd;

  stop.request_stop();
  asking.join();  // the read time-out is 15 s: a stop that were not seen would take that long
  // The answer is written by the other thread and may be read only after the join.
  EXPECT_EQ(answer.failure, Failure::Stopped);
  EXPECT_TRUE(childCommandLines().empty()) << "the fetch process outlived the stop";
}

TEST_F(WebGet, ARequestIsEndedAfterItsTimeOutsWhateverTheServiceDoes) {
  SilentService silent;
  WebGetRequest r = request(silent.base());
  r.readTimeout = 1s;
  const auto start = std::chrono::steady_clock::now();
  WebGetAnswer a = webGet(program, r);
  // The kernel completes the connection, so the connect time-out doesn't apply and the failure is
  // Read, not Request. The lower bound on the time below shows that the program did wait the full
  // second.
  EXPECT_EQ(a.failure, Failure::Read) << a.error;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(childCommandLines().empty());
}

}  // namespace
}  // namespace tovrik
