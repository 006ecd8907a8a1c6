// Plain-socket HTTP exchanges for tests.
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

namespace tovrik::test {
namespace {

// Fills `ss` from an IPv4 or IPv6 literal; false for anything else.
bool toSockaddr(const std::string& host, int port, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  // Only literals are parsed and no name is looked up, so "localhost" fails both attempts and
  // yields false.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
    return true;
  }
  return false;
}

// Splits the received bytes at the first blank line. Without one the reply keeps its defaults,
// status 0 and empty texts, so a cut-off head is never half parsed.
void parse(RawReply& r, const std::string& all) {
  size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos) return;
  r.head = all.substr(0, end);
  r.body = all.substr(end + 4);
  // In "HTTP/1.1 404 Not Found" the three characters from index 9 are the code, 404.
  if (r.head.size() > 12) r.status = std::atoi(r.head.substr(9, 3).c_str());
  // Starts at the line break that ends the status line, so that line is never taken for a header.
  // Each turn, `pos` is the break before a line and `next` the one after it: with 8 and 14, the
  // line is the 4 characters from index 10.
  size_t pos = r.head.find("\r\n");
  while (pos != std::string::npos) {
    size_t next = r.head.find("\r\n", pos + 2);
    std::string line =
        r.head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Lower-cased to match the lookup in header(). The unsigned char parameter matters because
      // tolower is undefined for negative values.
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // Spaces before the value are dropped; a header with nothing after them is kept with an
      // empty value.
      size_t v = line.find_first_not_of(' ', colon + 1);
      r.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    pos = next;
  }
}

}  // namespace

int rawConnect(const std::string& host, int port, const std::string& source) {
  sockaddr_storage to;
  socklen_t toLen;
  if (!toSockaddr(host, port, to, toLen)) return -1;
  int fd = socket(to.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (!source.empty()) {
    sockaddr_storage from;
    socklen_t fromLen;
    // Port 0 leaves the choice of local port to the kernel. The source must be of the same family
    // as the destination, since the socket was created for the latter.
    if (!toSockaddr(source, 0, from, fromLen) ||
        bind(fd, reinterpret_cast<sockaddr*>(&from), fromLen) != 0) {
      close(fd);
      return -1;
    }
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), toLen) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

RawReply rawHttp(const std::string& host, int port, const std::string& request,
                 const std::string& source, std::chrono::seconds deadlineAfter) {
  RawReply r;
  int fd = rawConnect(host, port, source);
  // A failed connection gives the default reply: `ok` false and status 0.
  if (fd < 0) return r;
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a connection the server has closed into an error; otherwise
    // SIGPIPE could end the whole test process. One call may take only part of the request, hence
    // the loop.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      return r;
    }
    sent += static_cast<size_t>(n);
  }
  std::string all;
  char buf[8192];
  auto deadline = std::chrono::steady_clock::now() + deadlineAfter;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of one second so that the deadline is checked even when the server is
    // silent; the exchange can overrun it by about that much.
    if (poll(&p, 1, 1000) < 0) break;
    if (std::chrono::steady_clock::now() > deadline) break;
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) break;
    if (n == 0) {
      // Only an orderly close by the server counts as success. After a deadline or a receive error
      // whatever came is still parsed, so `status` can be set while `ok` is false.
      r.ok = true;
      break;
    }
    all.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  parse(r, all);
  return r;
}

RawReply rawGet(int port, const std::string& target, const std::string& extraHeaders,
                const std::string& host, const std::string& source) {
  // "Connection: close" is what makes the server end the connection, which rawHttp() takes as the
  // end of the reply. `target` goes in unescaped, so odd paths arrive as the test wrote them.
  return rawHttp(host, port,
                 "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extraHeaders +
                     "Connection: close\r\n\r\n",
                 source);
}

}  // namespace tovrik::test
