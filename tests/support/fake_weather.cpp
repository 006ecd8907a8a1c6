// The weather service stand-in for tests.
#include "support/fake_weather.h"

#include <chrono>
#include <stdexcept>

namespace tovrik::test {

FakeWeather::FakeWeather() {
  server_.Get("/v3/weather/weatherInfo",
              [this](const httplib::Request& req, httplib::Response& res) {
                const std::string ext = req.get_param_value("extensions");
                Answer a;
                {
                  std::lock_guard lock(mu_);
                  requests_.push_back(ext + "|" + req.get_param_value("key") + "|" +
                                      req.get_param_value("city"));
                  // Any other value, a missing parameter included, gets the observation. The
                  // answer is copied under the lock, so a setter called by the test meanwhile
                  // can't change the text being sent.
                  a = ext == "all" ? forecast_ : live_;
                }
                res.status = a.status;
                res.set_content(a.body, "application/json");
              });
  // Binding happens here and not on the thread, so the port is known, and host() usable, once the
  // constructor returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake weather service: no port");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

FakeWeather::~FakeWeather() {
  // A stop before the accept loop runs would be lost.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_.stop();
  // The handler uses the mutex, the answers and the request list, so the thread has to end before
  // these members are destroyed.
  thread_.join();
}

std::string FakeWeather::host() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeWeather::setLive(Answer a) {
  std::lock_guard lock(mu_);
  live_ = std::move(a);
}

void FakeWeather::setForecast(Answer a) {
  std::lock_guard lock(mu_);
  forecast_ = std::move(a);
}

std::vector<std::string> FakeWeather::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string FakeWeather::wrap(const std::string& member, const std::string& item) {
  // Both texts are pasted in unescaped, so `item` must be JSON already: "lives" and "{}" end the
  // answer with "lives":[{}]}.
  return R"({"status":"1","count":"1","info":"OK","infocode":"10000",")" + member + R"(":[)" +
         item + "]}";
}

}  // namespace tovrik::test
