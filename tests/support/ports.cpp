// Free loopback ports for the servers the tests start.
//
// A port the kernel hands out for bind(0) comes from the ephemeral range, the same range
// every outgoing connection takes its local port from. Tests run in parallel and some hold
// hundreds of client connections, so such a port can be taken by someone's connect()
// between the pick and the server's own bind. Ports are therefore picked below the
// ephemeral range, at random, and kept only when a bind on every interface succeeds
// (the controller listens on all of them).
#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

namespace tovrik::test {
namespace {

// The range connect() draws local ports from; the Linux default when it can't be read.
std::pair<int, int> ephemeralRange() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int lo = 32768, hi = 60999;
  if (!(f >> lo >> hi) || lo < 1 || hi < lo || hi > 65535) return {32768, 60999};
  return {lo, hi};
}

bool bindsOnEveryInterface(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

int freePort() {
  static std::mutex mu;
  static std::set<int> handedOut;  // never the same port twice to one test process
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);

  auto [lo, hi] = ephemeralRange();
  // Below the range where there is room for it, otherwise above it.
  int first = 10000, last = lo - 1;
  if (last - first < 1000) first = hi + 1, last = 65535;
  if (last - first < 1000) throw std::runtime_error("no port range outside the ephemeral one");
  std::uniform_int_distribution<int> pick(first, last);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port = pick(rng);
    if (handedOut.count(port) || !bindsOnEveryInterface(port)) continue;
    handedOut.insert(port);
    return port;
  }
  throw std::runtime_error("no free port found");
}

}  // namespace tovrik::test
