// The controller's HTTP service as a process, against the clients a plant network has:
// displays holding idle connections, clients on slow links trickling their requests, hosts
// holding every connection there is, a client sending an endless chunked body, and control
// requests from addresses inside and outside the configured allowlist.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/checks.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/raw_http.h"
#include "support/suite_labels.h"
#include "support/tempdir.h"

namespace tovrik::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Resident memory of process `pid` in KiB.
long residentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Resident memory of process `pid` once its start-up is over: the controller's tasks all start
// together and take their memory in the first moments (much of it under ThreadSanitizer), so
// the figure is taken when two readings half a second apart differ by less than 256 KiB.
long settledResidentKiB(int pid) {
  long last = residentKiB(pid);
  const auto until = Clock::now() + 20s;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(500ms);
    const long now = residentKiB(pid);
    if (std::abs(now - last) < 256) return now;
    last = now;
  }
  return last;
}

// Has the server closed `fd`? Looks without waiting; data the server sent counts as open.
bool closedByServer(int fd, std::string* got = nullptr) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      if (got) got->append(buf, static_cast<size_t>(n));
      continue;
    }
    return true;  // end of stream or reset
  }
}

// Opens `n` connections to the service from local address `source`.
std::vector<int> connectMany(int port, const std::string& source, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = rawConnect("127.0.0.1", port, source);
    if (fd >= 0) fds.push_back(fd);
  }
  return fds;
}

// A TCP connection as the kernel lists it in /proc/net/tcp: its state (hex, "01" is
// established), the bytes its owner has not read yet, and its socket's inode.
struct TcpEntry {
  std::string state;
  unsigned long unread = 0;
  std::string inode;
};

// The kernel's TCP sockets whose local port is `port` (IPv4, and IPv6 with mapped IPv4
// peers).
std::vector<TcpEntry> tcpEntriesOnPort(int port) {
  std::vector<TcpEntry> entries;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, queues, timer, retransmits, uid, timeout;
      TcpEntry e;
      fields >> slot >> local >> remote >> e.state >> queues >> timer >> retransmits >> uid >>
          timeout >> e.inode;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port)
        continue;
      // The receive queue follows the send queue.
      e.unread = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
      entries.push_back(std::move(e));
    }
  }
  return entries;
}

// Connections to `port` that process `pid` has accepted: its descriptors that are those
// sockets. Counting all its descriptors would not do, since the controller opens and closes
// others (logs, a Redis it keeps trying) at any time.
size_t acceptedConnections(int pid, int port) {
  std::set<std::string> established;
  for (const TcpEntry& e : tcpEntriesOnPort(port))
    if (e.state == "01") established.insert(e.inode);
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(it->path(), linkError).string();
    if (linkError || target.rfind("socket:[", 0) != 0) continue;
    if (established.count(target.substr(8, target.size() - 9))) ++n;
  }
  return n;
}

// Established connections to local `port` holding bytes their server has not read yet.
size_t unreadConnections(int port) {
  size_t n = 0;
  for (const TcpEntry& e : tcpEntriesOnPort(port))
    if (e.state == "01" && e.unread > 0) ++n;
  return n;
}

// Room for `n` descriptors in this process and the controller it starts; false when the
// hard limit does not allow it.
bool allowDescriptors(rlim_t n) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= n) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < n) return false;
  limit.rlim_cur = n;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

void closeAll(std::vector<int>& fds) {
  for (int fd : fds) close(fd);
  fds.clear();
}

TOVRIK_SUITE_LABELS(HttpServiceE2e, threads);

// The controller with one boiler on a port that never opens; its HTTP service on every
// interface, so that IPv6 loopback clients reach it too.
class HttpServiceE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the controller starts, which inherits it: every connection there is on both
    // ends, with room to spare.
    ASSERT_TRUE(allowDescriptors(4096));
    dir.write("formular.ini", "[kzb:1]\nres40 = 1-,l1_x40:1u\nbpqFc = 1:40-30--\n");
    dir.write("tovrik.ini",
              "start-485 = COM1:1\n[http]\nauth = 127.0.3., 127.0.0.5, 127.0.1.0/24\n");
    port = freePort();
    proc = std::make_unique<BackgroundProcess>(
        TOVRIK_BINARY, std::vector<std::string>{"-httpd=:" + std::to_string(port) + "/gl"},
        controllerOptions(dir.path(), dir.path()));
    // Up, with its boilers built (the root redirects to the first one's page).
    ASSERT_TRUE(waitFor([&] { return rawGet(port, "/").status == 301; })) << proc->out();
  }

  TempDir dir;
  int port = 0;
  std::unique_ptr<BackgroundProcess> proc;
};

TEST_F(HttpServiceE2e, IdleAndTricklingClientsDoNotLockOutAFreshClient) {
  std::vector<int> idle = connectMany(port, "127.0.0.3", 100);
  std::vector<int> more = connectMany(port, "127.0.0.4", 100);
  idle.insert(idle.end(), more.begin(), more.end());
  ASSERT_EQ(idle.size(), 200u);
  std::vector<int> trickling = connectMany(port, "127.0.0.7", 64);
  ASSERT_EQ(trickling.size(), 64u);

  // A request that would take a minute to arrive at this pace.
  const std::string request =
      "GET /gl/rtd HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'x') + "\r\n\r\n";
  size_t sent = 0;
  std::vector<bool> cut(trickling.size(), false);
  std::vector<std::string> answers(trickling.size());
  std::vector<double> freshSeconds;
  const auto begin = Clock::now();
  while (Clock::now() - begin < 30s) {
    bool allCut = true;
    for (size_t i = 0; i < trickling.size(); ++i) {
      if (cut[i]) continue;
      if (closedByServer(trickling[i], &answers[i])) {
        cut[i] = true;
        continue;
      }
      allCut = false;
      if (sent < request.size()) send(trickling[i], request.data() + sent, 1, MSG_NOSIGNAL);
    }
    ++sent;
    // A fresh client now and then, while all of that is held open.
    if (sent % 2 == 0 && freshSeconds.size() < 5) {
      const auto t0 = Clock::now();
      RawReply r = rawGet(port, "/gl/rtd");
      freshSeconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("content-type"), "application/json");
    }
    if (allCut) break;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_EQ(freshSeconds.size(), 5u);
  for (double s : freshSeconds) EXPECT_LT(s, 5.0) << "a fresh client waited behind the others";
  // The trickling requests were cut off long before they could be complete, unanswered.
  EXPECT_LT(sent, request.size());
  for (size_t i = 0; i < trickling.size(); ++i) {
    EXPECT_TRUE(cut[i]) << "trickling client " << i << " still open";
    EXPECT_EQ(answers[i], "") << i;
  }
  // The idle ones go too, once their idle time is up.
  EXPECT_TRUE(waitFor([&] {
    for (int fd : idle)
      if (!closedByServer(fd)) return false;
    return true;
  }));
  closeAll(idle);
  closeAll(trickling);
}

TEST_F(HttpServiceE2e, OneAddressCannotTakeEveryConnection) {
  std::vector<int> hog = connectMany(port, "127.0.0.8", 200);
  // 72 connections are closed at once, well before the idle time would close any: beyond
  // the address's share of 128, each new one takes the place of its oldest idle one.
  size_t closed = 0;
  EXPECT_TRUE(waitFor(
      [&] {
        for (int& fd : hog) {
          if (fd >= 0 && closedByServer(fd)) {
            ++closed;
            close(fd);
            fd = -1;
          }
        }
        return closed >= 72;
      },
      8s))
      << closed;
  EXPECT_EQ(rawGet(port, "/gl/rtd").status, 200);
  for (int fd : hog)
    if (fd >= 0) close(fd);
}

TEST_F(HttpServiceE2e, SixAddressesHoldingEveryConnectionLockNoClientOut) {
  // 128 connections from each of six addresses: every one the service has, all idle. They
  // are opened a few at a time, each batch accepted before the next: where the kernel's
  // accept queue is short, a burst would overflow it, and the handshakes it dropped would
  // come back only seconds later, after the idle time has closed the first connections.
  std::vector<int> held;
  for (const char* source :
       {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14", "127.0.0.15", "127.0.0.16"}) {
    for (int batch = 0; batch < 4; ++batch) {
      std::vector<int> mine = connectMany(port, source, 32);
      ASSERT_EQ(mine.size(), 32u) << source;
      held.insert(held.end(), mine.begin(), mine.end());
      ASSERT_TRUE(
          waitFor([&] { return acceptedConnections(proc->pid(), port) >= held.size(); }, 10s))
          << source << ": " << acceptedConnections(proc->pid(), port) << " of " << held.size();
    }
  }

  // The local host, a new address and an allowlisted control client are each served in
  // place of an idle connection, well before the idle time would free any.
  auto getFrom = [&](const std::string& source, const std::string& target) {
    return rawHttp("127.0.0.1", port,
                   "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", source,
                   10s);
  };
  const RawReply local = getFrom("127.0.0.1", "/gl/rtd");
  EXPECT_EQ(local.status, 200) << local.head;
  EXPECT_EQ(local.header("content-type"), "application/json");
  const RawReply stranger = getFrom("127.0.0.21", "/gl/rtd");
  EXPECT_EQ(stranger.status, 200) << stranger.head;
  const RawReply control = getFrom("127.0.0.5", "/gl/bpq?gl=l1&sb=1&dz=xyz");
  EXPECT_EQ(control.status, 200) << control.head;
  // One held connection closed for each of them at most (a client that left may have made
  // room for the next): the idle time closed none.
  size_t closed = 0;
  std::vector<int> busy;
  for (int& fd : held) {
    if (closedByServer(fd)) {
      ++closed;
      close(fd);
    } else {
      busy.push_back(fd);
    }
  }
  EXPECT_GE(closed, 1u);
  EXPECT_LE(closed, 3u);

  // Every connection left sends the first byte of a request and holds it: none is idle, and
  // a new client is told to come back rather than reset. The places freed above are taken
  // by busy connections first.
  for (int fd : busy) send(fd, "G", 1, MSG_NOSIGNAL);
  std::vector<int> more = connectMany(port, "127.0.0.17", static_cast<int>(closed));
  for (int fd : more) send(fd, "G", 1, MSG_NOSIGNAL);
  busy.insert(busy.end(), more.begin(), more.end());
  ASSERT_TRUE(waitFor([&] { return unreadConnections(port) == 0; }, 4s));
  for (const char* source : {"127.0.0.22", "127.0.0.1"}) {
    SCOPED_TRACE(source);
    const RawReply full = getFrom(source, "/gl/rtd");
    EXPECT_TRUE(full.ok);
    EXPECT_EQ(full.status, 503) << full.head;
    EXPECT_EQ(full.header("retry-after"), "5");
  }
  // The unfinished requests run out of time and the service is open again.
  EXPECT_TRUE(waitFor([&] { return rawGet(port, "/gl/rtd").status == 200; }, 20s));
  closeAll(busy);
}

// Sends `total` bytes of chunked body to /gl/hello and returns what the service answered.
std::string sendChunkedBody(int port, size_t total) {
  int fd = rawConnect("127.0.0.1", port);
  if (fd < 0) return "no connection";
  std::string head =
      "POST /gl/hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n\r\n";
  send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
  std::string answer;
  size_t sent = 0, offset = 0;
  const auto end = Clock::now() + 60s;
  while (sent < total && Clock::now() < end) {
    if (closedByServer(fd, &answer)) break;
    ssize_t n = send(fd, chunk.data() + offset, chunk.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (n <= 0) {
      pollfd p{fd, POLLIN | POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    offset += static_cast<size_t>(n);
    if (offset == chunk.size()) {
      offset = 0;
      sent += 0x10000;
    }
  }
  waitFor([&] { return closedByServer(fd, &answer); }, 10s);
  close(fd);
  return answer;
}

TEST_F(HttpServiceE2e, ChunkedBodiesOverTheLimitAreRefusedAndMemoryStaysFlat) {
  // A small chunked form is read like any other.
  RawReply small = rawHttp("127.0.0.1", port,
                           "POST /gl/hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\n"
                           "Connection: close\r\n\r\n3\r\na=1\r\n0\r\n\r\n");
  EXPECT_EQ(small.status, 200);
  EXPECT_NE(small.body.find("\ta=[1]\n"), std::string::npos) << small.body;

  const long before = settledResidentKiB(proc->pid());
  ASSERT_GT(before, 0);
  std::vector<std::string> answers(4);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < answers.size(); ++i) {
    clients.emplace_back([&, i] { answers[i] = sendChunkedBody(port, 16u << 20); });
  }
  for (auto& t : clients) t.join();
  for (const std::string& a : answers) EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 413") << a;
  const long after = residentKiB(proc->pid());
  EXPECT_LT(after - before, 8 * 1024) << before << " KiB before, " << after << " KiB after";
  EXPECT_EQ(rawGet(port, "/gl/health/").body, "ok");
}

TEST_F(HttpServiceE2e, ControlRequestsFollowTheAllowlistExactly) {
  struct Case {
    const char* source;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},                          // the local host, always
      {"127.0.0.10", false},                        // begins like it, is another address
      {"127.0.0.5", true},                          // an exact entry …
      {"127.0.0.50", false},                        // … and its longer neighbours
      {"127.0.0.55", false}, {"127.0.3.9", true},   // a subnet named by its leading part
      {"127.0.1.77", true},                         // a CIDR block
      {"127.0.2.1", false},  {"127.0.0.2", false},  // a foreign address
      {"::1", true},                                // the local host over IPv6
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string source = c.source;
    const std::string host = source.find(':') != std::string::npos ? "::1" : "127.0.0.1";
    RawReply r = rawHttp(host, port,
                         "GET /gl/bpq?gl=l1&sb=1&dz=xyz HTTP/1.1\r\nHost: plant\r\n"
                         "Connection: close\r\n\r\n",
                         source == "::1" ? "" : source);
    if (c.allowed) {
      EXPECT_EQ(r.status, 200) << r.head;
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(r.status, 403) << r.head;
      EXPECT_EQ(r.body, "您的IP【" + source + "】未授权此操作，请联系管理员");
    }
  }
}

}  // namespace
}  // namespace tovrik::test
