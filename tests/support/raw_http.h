// One HTTP exchange over a plain socket, byte for byte as the test writes it: for request
// lines a client library would tidy up (dot segments, odd escapes), and for clients that
// must come from a given source address.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace tovrik::test {

struct RawReply {
  bool ok = false;  // connected, sent, and the server closed after its reply
  int status = 0;
  std::string head;  // status line and headers, as received
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased; the last one wins
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A connected TCP socket to `host`:`port` (IPv4 or IPv6 literal), optionally from `source`
// (an address of this machine); -1 when that fails. The caller closes it.
int rawConnect(const std::string& host, int port, const std::string& source = "");

// Connects to `host`:`port` (IPv4 or IPv6 literal), optionally from `source` (an address of
// this machine), sends `request` exactly, and reads until the server closes or `deadline`
// has passed. The request should ask for "Connection: close".
RawReply rawHttp(const std::string& host, int port, const std::string& request,
                 const std::string& source = "",
                 std::chrono::seconds deadline = std::chrono::seconds(30));

// A GET of `target` with Host and "Connection: close", plus `extraHeaders` (each ending
// in "\r\n"), optionally sent from the local address `source`.
RawReply rawGet(int port, const std::string& target, const std::string& extraHeaders = "",
                const std::string& host = "127.0.0.1", const std::string& source = "");

}  // namespace tovrik::test
