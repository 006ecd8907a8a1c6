// Shared ground for the inverter-control tests: the process's link wk485 on a pty whose
// other end a board played by the test answers, the process's Redis client on a private
// redis-server, the transmission log in a temporary directory, and boilers built from
// configuration text.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gl.h"
#include "logs.h"
#include "platform/redis_client.h"
#include "rtd.h"
#include "support/played_board.h"
#include "support/pty.h"
#include "support/redis_server.h"
#include "support/tempdir.h"
#include "tx485.h"
#include "updata.h"

namespace tovrik::test {

using namespace std::chrono_literals;

// A boiler at `addr` with the inverter list `bpqFc`, loaded as start-up loads it.
inline std::unique_ptr<GuoLu> boiler(uint8_t addr, const std::string& bpqFc) {
  IniFile ini;
  EXPECT_FALSE(ini.loadText(sprintf("[kzb:%d]\nbpqFc = %s\n", addr, bpqFc)));
  auto gl = std::make_unique<GuoLu>(addr);
  gl->code = sprintf("l%d", addr);
  ::testing::internal::CaptureStdout();
  gl->InitLoadMetaConfig(ini);
  ::testing::internal::GetCapturedStdout();
  return gl;
}

class InverterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redis_ = new RedisServer();
    rdsc = std::make_shared<RedisClient>(redis_->addr(), 0, "");
  }
  static void TearDownTestSuite() {
    rdsc.reset();
    delete redis_;
    redis_ = nullptr;
  }

  void SetUp() override {
    changed_pl.Clear();
    savedTxPath_ = logTx.filepath();
    logTx.setFilepath(logDir.file("tx.log"));
    wk485.setComName("COM7");
  }
  void TearDown() override {
    board.reset();
    wk485.Close();
    wk485.setComName("");
    logTx.setFilepath(savedTxPath_);
    changed_pl.Clear();
  }

  // Starts the board on the link's port; it answers "OK" to everything.
  PlayedBoard& startBoard() {
    board = std::make_unique<PlayedBoard>(serial.add("COM7"));
    return *board;
  }

  std::string txLog() const { return readFile(logDir.file("tx.log")); }
  static std::string redis(const std::vector<std::string>& args) { return redis_->run(args); }

  static inline RedisServer* redis_ = nullptr;
  SerialDir serial;
  TempDir logDir;
  std::unique_ptr<PlayedBoard> board;

 private:
  std::string savedTxPath_;
};

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<WallTime>> t =
      std::make_shared<std::atomic<WallTime>>(WallTime{} + std::chrono::hours(24 * 365 * 50));
  NowFn fn() const {
    auto p = t;
    return [p] { return p->load(); };
  }
  void advance(WallClock::duration d) { t->store(t->load() + d); }
  WallTime now() const { return t->load(); }
};

}  // namespace tovrik::test
