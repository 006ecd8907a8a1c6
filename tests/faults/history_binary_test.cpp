// The controller as a process with its historian on: killed with SIGKILL again and again while
// it writes, the database stays sound and holds every minute but the last; a full disk costs
// samples and one error-log record while polling goes on, and writing comes back with the
// space; a damaged database file is moved aside at start and a new one begun.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "platform/sqlite_db.h"
#include "platform/timefmt.h"
#include "services/history_codec.h"
#include "support/checks.h"
#include "support/full_disk.h"
#include "support/plant_rig.h"
#include "support/played_board.h"
#include "support/ports.h"
#include "support/raw_http.h"
#include "support/suite_labels.h"

namespace tovrik::test {
namespace {

using namespace std::chrono_literals;

// Every fixed read decodes a sequence number that grows with each reply, so no two reads of
// a value are the same.
const char* const kSeqFormular =
    "[kzb:1]\n"
    "res40 = 1-,l1_s40:2\nres41 = 1-,l1_s41:2\nres42 = 1-,l1_s42:2\nres43 = 1-,l1_s43:2\n"
    "res44 = 1-,l1_s44:2\nres45 = 1-,l1_s45:2\nres46 = 1-,l1_s46:2\nres47 = 1-,l1_s47:2\n";

size_t fixedReads(const PlayedBoard& board) {
  size_t n = 0;
  for (const Bytes& r : board.requests()) n += r.size() > 1 && r[1] >= 0x40 && r[1] <= 0x47;
  return n;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

TOVRIK_SUITE_LABELS(HistoryBinary, threads);

class HistoryBinary : public ::testing::Test, protected PlantRig {
 protected:
  void configure(const std::string& dataDir) {
    PlantRig::configure("start-485 = COM1:1\n[common]\ndirData = " + dataDir +
                            "\n[redis]\naddr = 127.0.0.1:" + std::to_string(freePort()) + "\n",
                        kSeqFormular);
  }
  std::unique_ptr<BackgroundProcess> start() { return startController(); }
  // The raw points of l1_s40 from `from` on, as the route gives them.
  size_t pointsSince(int64_t from) {
    auto r = rawGet(port, "/gl/history?keys=l1_s40&from=" + std::to_string(from) +
                              "&to=" + std::to_string(from + 3600));
    if (r.status != 200) return 0;
    return nlohmann::json::parse(r.body)["series"]["l1_s40"].size();
  }

  std::atomic<int> seq{0};
};

TEST_F(HistoryBinary, SlowKilledWhileWritingKeepsTheFileSoundAndEveryMinute) {
  configure("data/");
  PlayedBoard board(serial.add("COM1"), PlayedBoard::countingReply(seq));
  std::mt19937 random(20191107);
  std::uniform_int_distribution<int> lifeMs(2000, 9000);
  int kills = 0;
  const auto end = std::chrono::steady_clock::now() + 150s;
  while (std::chrono::steady_clock::now() < end) {
    auto ctl = start();
    ASSERT_TRUE(ctl->waitForOut("start Historian", 30s)) << ctl->out();
    std::this_thread::sleep_for(std::chrono::milliseconds(lifeMs(random)));
    ctl->stop(SIGKILL);
    ++kills;
  }
  // A last run that ends in the ordinary way.
  auto ctl = start();
  ASSERT_TRUE(ctl->waitForOut("start Historian", 30s));
  const size_t before = fixedReads(board);
  ASSERT_TRUE(waitFor([&] { return fixedReads(board) >= before + 10; }, 60s));
  EXPECT_EQ(ctl->stop().exitStatus, 0) << ctl->out();
  EXPECT_GE(kills, 10);

  SqliteDb db;
  ASSERT_FALSE(db.openReadOnly(dir.file("data/history.sqlite")));
  SqliteStatement check = db.prepare("PRAGMA integrity_check");
  ASSERT_EQ(check.step(), SqliteStatement::Step::kRow);
  EXPECT_EQ(check.text(0), "ok");

  SqliteStatement span = db.prepare(
      "SELECT min(t), max(t + span) FROM raw JOIN series ON series.id = raw.series"
      " WHERE key = 'l1_s40'");
  ASSERT_EQ(span.step(), SqliteStatement::Step::kRow);
  const int64_t first = span.int64(0), last = span.int64(1);
  ASSERT_GT(last - first, 120);
  std::set<int64_t> minutes;
  SqliteStatement blobs = db.prepare(
      "SELECT hour, data FROM minute JOIN series ON series.id = minute.series"
      " WHERE key = 'l1_s40'");
  ASSERT_TRUE(blobs.ok()) << blobs.error().text();
  while (blobs.step() == SqliteStatement::Step::kRow) {
    auto entries = unpackAggEntries(blobs.blob(1));
    ASSERT_TRUE(entries);
    for (const AggEntry& e : *entries) minutes.insert(blobs.int64(0) * 3600 + e.slot * 60);
  }
  for (int64_t m = first / 60 * 60; m < last / 60 * 60; m += 60)
    EXPECT_TRUE(minutes.contains(m))
        << "minute " << dateTimeText(WallTime{} + std::chrono::seconds(m)) << " missing; kept from "
        << first << " to " << last;
}

TEST_F(HistoryBinary, AFullDiskCostsSamplesNotPollingAndWritingComesBack) {
  FullDisk disk(8 << 20);
  if (!disk.real()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
  configure(disk.path() + "/data/");
  PlayedBoard board(serial.add("COM1"), PlayedBoard::countingReply(seq));
  auto ctl = start();
  ASSERT_TRUE(waitFor([&] { return pointsSince(unixNow() - 60) > 0; }, 60s)) << ctl->out();

  disk.fill();
  ASSERT_TRUE(
      waitFor([&] { return errorLog().find("历史数据库写入失败") != std::string::npos; }, 90s))
      << ctl->out();
  // Polling carries on, and the outage is told once however long it lasts.
  const size_t reads = fixedReads(board);
  ASSERT_TRUE(waitFor([&] { return fixedReads(board) >= reads + 16; }, 60s));
  EXPECT_EQ(countOf(errorLog(), "历史数据库写入失败"), 1u) << errorLog();

  disk.release();
  const int64_t back = unixNow();
  EXPECT_TRUE(
      waitFor([&] { return errorLog().find("历史数据库写入恢复") != std::string::npos; }, 60s))
      << ctl->out();
  EXPECT_TRUE(waitFor([&] { return pointsSince(back + 1) > 0; }, 60s));
  EXPECT_EQ(ctl->stop().exitStatus, 0) << ctl->out();
}

TEST_F(HistoryBinary, ADamagedFileIsMovedAsideAndANewOneBegun) {
  configure("data/");
  const std::string damaged(8192, 'x');
  dir.write("data/history.sqlite", damaged);
  PlayedBoard board(serial.add("COM1"), PlayedBoard::countingReply(seq));
  auto ctl = start();
  ASSERT_TRUE(ctl->waitForOut("历史数据库文件损坏，已移至", 30s)) << ctl->out();
  std::string aside;
  for (const std::string& name : namesIn(dir.file("data")))
    if (name.rfind("history.sqlite.damaged-", 0) == 0) aside = name;
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(readFile(dir.file("data/" + aside)), damaged);
  EXPECT_TRUE(waitFor([&] {
    return errorLog().find("历史数据库文件损坏，已移至") != std::string::npos;
  })) << errorLog();
  EXPECT_TRUE(waitFor([&] { return pointsSince(unixNow() - 60) > 0; }, 60s));
  EXPECT_EQ(ctl->stop().exitStatus, 0) << ctl->out();
}

}  // namespace
}  // namespace tovrik::test
