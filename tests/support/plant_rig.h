// The plant as the end-to-end and fault tests set it up around the built controller: its
// working directory (tovrik.ini, formular.ini, and the logs and data it writes there), a
// directory of serial ports in which the test adds pty pairs to play boards on or to run the
// board simulator on, a private redis-server when the test wants one, and a free loopback
// port for its HTTP service. A test fixture derives from it (or a test makes one) and starts
// the controller as often as it likes; the rig outlives every run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/ports.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/redis_server.h"
#include "support/tempdir.h"

namespace tovrik::test {

class PlantRig {
 public:
  enum class Redis { kNone, kPrivate };
  explicit PlantRig(Redis redis = Redis::kNone);
  PlantRig(const PlantRig&) = delete;
  PlantRig& operator=(const PlantRig&) = delete;

  // Writes the controller's configuration and the boards' value table.
  void configure(const std::string& tovrikIni, const std::string& formularIni) const;
  // The [redis] section pointing at the private server, database `db`.
  std::string redisSection(int db) const;

  // How the controller is run here: in the working directory, invoked as "tovrik", its
  // serial ports looked up in the rig's directory.
  ProcessOptions controllerOptions() const;
  // Starts the controller with its HTTP service on `port` under "/gl" and `args` after.
  std::unique_ptr<BackgroundProcess> startController(
      const std::vector<std::string>& args = {}) const;
  std::unique_ptr<BackgroundProcess> startController(
      const ProcessOptions& options, const std::vector<std::string>& args = {}) const;

  // Joins `a` and `b` of the serial directory with socat (see SocatPair), for the rig's life:
  // the controller on one end, the board simulator on the other. Needs socat (socatPath()).
  void wirePorts(const std::string& a, const std::string& b);
  // Starts the board simulator, the controller's program run as "-start-kzb=<ports>" (e.g.
  // "COM2:1"), its ports looked up in the rig's serial directory.
  std::unique_ptr<BackgroundProcess> startSimulator(const std::string& ports,
                                                    ProcessOptions options = {}) const;

  // What the controller wrote so far ("" while the file does not exist): today's error log,
  // the transmission log, the control journal.
  std::string errorLog() const;
  std::string txLog() const;
  std::string journal() const;

  // The private server; only with Redis::kPrivate.
  RedisServer& redis() const;

  TempDir dir;
  SerialDir serial;
  int port = freePort();

 private:
  std::unique_ptr<RedisServer> redis_;
  std::unique_ptr<SocatPair> wire_;
};

}  // namespace tovrik::test
