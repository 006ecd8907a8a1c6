// The plant rig of the end-to-end and fault tests: see plant_rig.h.
#include "support/plant_rig.h"

#include <stdexcept>

#include "platform/timefmt.h"

namespace tovrik::test {

namespace {

// A missing file reads as empty, so a test can poll a log that the controller has yet to create.
std::string readIfThere(const std::string& path) {
  return fileExists(path) ? readFile(path) : "";
}

}  // namespace

PlantRig::PlantRig(Redis redis) {
  if (redis == Redis::kPrivate) redis_ = std::make_unique<RedisServer>();
}

void PlantRig::configure(const std::string& tovrikIni, const std::string& formularIni) const {
  dir.write("formular.ini", formularIni);
  dir.write("tovrik.ini", tovrikIni);
}

std::string PlantRig::redisSection(int db) const {
  // Throws through redis() when the rig was made without a server. The text ends in a line feed,
  // so another section can follow it directly.
  return "[redis]\naddr = " + redis().addr() + "\ndb = " + std::to_string(db) + "\n";
}

ProcessOptions PlantRig::controllerOptions() const {
  // The qualifier picks the free function; the bare name would find this member, which takes no
  // arguments.
  return test::controllerOptions(dir.path(), serial.path());
}

std::unique_ptr<BackgroundProcess> PlantRig::startController(
    const std::vector<std::string>& args) const {
  return startController(controllerOptions(), args);
}

std::unique_ptr<BackgroundProcess> PlantRig::startController(
    const ProcessOptions& options, const std::vector<std::string>& args) const {
  std::vector<std::string> all{httpdFlag(port)};
  all.insert(all.end(), args.begin(), args.end());
  return std::make_unique<BackgroundProcess>(TOVRIK_BINARY, all, options);
}

void PlantRig::wirePorts(const std::string& a, const std::string& b) {
  // On a second call the new pair is built before the old one is destroyed, so the two exist
  // together for a moment.
  wire_ = std::make_unique<SocatPair>(serial.path(), a, b);
}

std::unique_ptr<BackgroundProcess> PlantRig::startSimulator(const std::string& ports,
                                                            ProcessOptions options) const {
  // Replaces a serial directory set by the caller; `options` is a copy, so the caller's own stays
  // as it was.
  options.env["TOVRIK_SERIAL_DIR"] = serial.path();
  return std::make_unique<BackgroundProcess>(
      TOVRIK_BINARY, std::vector<std::string>{"-start-kzb=" + ports}, options);
}

std::string PlantRig::errorLog() const {
  // The date is taken at each call, so after midnight this reads the new day's file and no longer
  // shows the records of the day before.
  return readIfThere(dir.file("logs/tovrik.log." + ymdText(WallClock::now())));
}

std::string PlantRig::txLog() const {
  return readIfThere(dir.file("logs/tx.log"));
}

std::string PlantRig::journal() const {
  return readIfThere(dir.file("data/pl.csv"));
}

RedisServer& PlantRig::redis() const {
  if (!redis_) throw std::logic_error("this plant rig has no Redis server");
  return *redis_;
}

}  // namespace tovrik::test
