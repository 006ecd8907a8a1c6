// Shared ground for the boiler-model tests: boilers wired to an in-memory bus with a board the
// test scripts, a store of their own, a recording publisher in place of Redis, their own
// pending changes, energy total and formulas, a transmission log in a temporary directory and a
// clock the test moves. No pty and no Redis server: a test of the model runs in milliseconds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plant/gl.h"
#include "plant/rtd.h"
#include "platform/logs.h"
#include "support/manual_clock.h"
#include "support/memory_link.h"
#include "support/recording_publisher.h"
#include "support/tempdir.h"

namespace tovrik::test {

using namespace std::chrono_literals;

// Puts a pending set-frequency change of inverter `sbdm` of boiler `addr` into `changed`, as a
// setting leaves it for the re-send step, and returns it.
inline std::shared_ptr<Sdpl> pending(ChangedPlMap& changed, uint8_t addr, const std::string& sbdm,
                                     uint8_t fc, int32_t mbpl) {
  auto s = std::make_shared<Sdpl>();
  s->gl_addr = addr;
  s->bpq_sbdm = sbdm;
  s->bpq_fc = fc;
  s->mbpl = mbpl;
  changed.Store(sprintf("l%d_%s_sdpl", addr, sbdm), s);
  return s;
}

class ModelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    boilers.clear();  // stops their energy savers before the directories go
  }

  GlDeps deps() {
    GlDeps d;
    d.link = d.pollLink = &link;
    d.store = &store;
    d.txErrMaxTimes = txErrMaxTimes;
    d.dir4Dat = dataDir.path();
    d.filePl = dataDir.file("pl.csv");
    d.redis = &redis;
    d.changed = &changed;
    d.txLog = &txLog;
    d.journal = [this](const std::string& gldm, const std::string& sbdm,
                       const std::vector<std::string>& infos) {
      std::lock_guard g(journalMu);
      journal.push_back(gldm + "," + sbdm);
      for (const auto& i : infos) journal.back() += "," + i;
      return journalFails ? Error::make("disk full") : Error();
    };
    d.now = clock.fn();
    d.boilers = &boilers;
    d.plantEnergy = &plantEnergy;
    d.formulas = formulas.get();
    return d;
  }

  // A boiler at `addr` with the inverter list `bpqFc`, its configuration loaded as start-up
  // loads it; not in the boiler list.
  std::unique_ptr<GuoLu> boiler(uint8_t addr, const std::string& bpqFc) {
    IniFile ini;
    EXPECT_FALSE(ini.loadText(sprintf("[kzb:%d]\nbpqFc = %s\n", addr, bpqFc)));
    auto gl = std::make_unique<GuoLu>(addr, deps());
    gl->config().SetCode(sprintf("l%d", addr));
    ::testing::internal::CaptureStdout();
    gl->InitLoadMetaConfig(ini);
    ::testing::internal::GetCapturedStdout();
    return gl;
  }

  // Boiler `addr` built from the section text by the whole start-up (Init), in the list.
  GuoLu& addBoiler(uint8_t addr, const std::string& section) {
    IniFile ini;
    EXPECT_FALSE(ini.loadText(sprintf("[kzb:%d]\n", addr) + section));
    auto gl = std::make_unique<GuoLu>(addr, deps());
    ::testing::internal::CaptureStdout();
    gl->Init(ini);
    ::testing::internal::GetCapturedStdout();
    boilers.push_back(std::move(gl));
    return *boilers.back();
  }

  std::string txText() const {
    return fileExists(logDir.file("tx.log")) ? readFile(logDir.file("tx.log")) : "";
  }
  std::optional<int32_t> integer(const std::string& key) const {
    auto v = store.Get(key);
    if (!v || !std::holds_alternative<int32_t>(*v)) return std::nullopt;
    return std::get<int32_t>(*v);
  }
  std::string text(const std::string& key) const {
    auto v = store.Get(key);
    return v && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "";
  }

  TempDir dataDir, logDir;
  MemoryLink link;
  Rtd store;
  RecordingPublisher redis;
  ChangedPlMap changed;
  PlantEnergyTotal plantEnergy;
  // Loaded by the first boiler initialised, as in the process; a test that wants its own
  // replaces it before it builds a boiler.
  std::unique_ptr<CorrectionFormulas> formulas = std::make_unique<CorrectionFormulas>();
  MyFileLog txLog{logDir.file("tx.log")};
  ManualClock clock;
  // The control journal's records without their time ("l1,1,sdpl,4000"), in order.
  std::mutex journalMu;
  std::vector<std::string> journal;
  std::atomic<bool> journalFails{false};
  BoilerList boilers;
  // Failed fixed reads in a row before a board's values are marked disconnected.
  int txErrMaxTimes = 5;
};

}  // namespace tovrik::test
