// A stand-in for the weather web service on a loopback port: answers the observation and
// forecast requests with texts the test sets, and keeps the query of every request.
#pragma once

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovrik::test {

class FakeWeather {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  FakeWeather();
  ~FakeWeather();
  FakeWeather(const FakeWeather&) = delete;
  FakeWeather& operator=(const FakeWeather&) = delete;

  // "http://127.0.0.1:<port>"
  std::string host() const;
  // What the observation (extensions=base) and the forecast (extensions=all) requests get.
  void setLive(Answer a);
  void setForecast(Answer a);
  // Requests of the service's path, as "<extensions>|<key>|<city>", in arrival order.
  std::vector<std::string> requests() const;

  // A service answer with infocode 10000 and `member` holding the one object `item`.
  static std::string wrap(const std::string& member, const std::string& item);

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  Answer live_, forecast_;
  std::vector<std::string> requests_;
};

}  // namespace tovrik::test
