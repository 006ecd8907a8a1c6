// A router served on a loopback port for tests.
#include "support/served_mux.h"

namespace tovrik::test {

ServedMux::ServedMux(std::shared_ptr<const HttpMux> mux, const std::string& host, HttpLimits limits)
    : service_(std::move(mux), std::move(limits)) {
  if (service_.listen(host, 0)) return;
  port_ = service_.port();
  serving_ = std::thread([this] { service_.run(); });
}

ServedMux::~ServedMux() {
  service_.stop();
  if (serving_.joinable()) serving_.join();
}

}  // namespace tovrik::test
