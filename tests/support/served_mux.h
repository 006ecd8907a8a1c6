// A router served for real on a free loopback port, on a thread of its own, for tests that
// talk to it over sockets; stopped and joined when it goes.
#pragma once

#include <memory>
#include <thread>

#include "platform/http_mux.h"
#include "platform/http_service.h"

namespace tovrik::test {

class ServedMux {
 public:
  explicit ServedMux(std::shared_ptr<const HttpMux> mux, const std::string& host = "127.0.0.1",
                     HttpLimits limits = {});
  ~ServedMux();
  ServedMux(const ServedMux&) = delete;
  ServedMux& operator=(const ServedMux&) = delete;

  // 0 when the port could not be bound (IPv6 off, say).
  int port() const { return port_; }
  HttpService& service() { return service_; }

 private:
  HttpService service_;
  int port_ = 0;
  std::thread serving_;
};

}  // namespace tovrik::test
