// The controller's real route table for the HTTP fuzz targets, over a scratch home of pages
// that holds symlinks out of it. No boiler is on a bus, so a control route that gets past
// the allowlist still never sends anything.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>

#include "fuzz_support.h"
#include "plant/gl.h"
#include "plant/rtd.h"
#include "platform/http_mux.h"
#include "services/httpd.h"
#include "services/plant_alarms.h"
#include "services/service_counters.h"
#include "services/tqyb.h"

namespace tovrik::fuzz {

inline const HttpMux& routeTable() {
  static const std::shared_ptr<HttpMux> mux = [] {
    namespace fs = std::filesystem;
    const std::string home = scratchDir() + "/html";
    fs::create_directories(home + "/sub");
    writeFile(home + "/gl1.htm", "<html>l1</html>");
    writeFile(home + "/index.html", "<html>index</html>");
    writeFile(home + "/sub/data.json", "{}");
    writeFile(scratchDir() + "/secret.txt", "outside home");
    std::error_code ec;
    fs::create_symlink("../secret.txt", home + "/link.txt", ec);
    fs::create_directory_symlink("/", home + "/root", ec);
    // Lives as long as the process, like the controller's; held by a static so that the
    // leak check at exit, which runs after the route table is gone, still reaches it.
    // The sources are the routes' own, empty: one boiler without inverters, an empty store,
    // no link, alarms and weather of their own; nothing reaches a bus.
    static BoilerList* const boilers = new BoilerList();
    boilers->push_back(std::make_unique<GuoLu>(1));
    boilers->front()->config().SetCode("l1");
    static HttpServer* const server = new HttpServer();
    server->deps = HttpDeps{.boilers = boilers,
                            .store = new Rtd(),
                            .alarms = new PlantAlarms(),
                            .weather = new WeatherStore(),
                            .counters = new ServiceCounters()};
    return server->routeTable(home);
  }();
  return *mux;
}

// A file reply read the way the service sends it.
inline void readStreamed(const HttpResponse& res) {
  if (!res.streamed) return;
  std::string chunk;
  for (size_t off = 0; off < res.streamed->length; off += chunk.size()) {
    chunk.clear();
    if (!res.streamed->read(off, std::min<size_t>(4096, res.streamed->length - off), chunk) ||
        chunk.empty())
      break;
  }
}

}  // namespace tovrik::fuzz
