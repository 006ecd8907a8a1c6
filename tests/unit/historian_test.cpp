// The historian's task on a real file while another connection holds the write lock: samples
// are dropped, never queued without bound, the outage is told once and its end once, and
// writing comes back by itself.
#include "services/historian.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "support/checks.h"
#include "support/suite_labels.h"
#include "support/tempdir.h"

namespace tovrik {
namespace {

using namespace std::chrono_literals;

TOVRIK_SUITE_LABELS(HistorianTask, threads);

TEST(HistorianTask, ALockedFileCostsSamplesAndOneReportThenWritingResumes) {
  test::TempDir dir;
  HistorianSettings settings;
  settings.file = dir.file("history.sqlite");
  settings.writeEvery = 50ms;
  settings.queueLimit = 100;
  std::mutex mu;
  std::vector<std::string> reports;
  Historian historian(settings, systemNow, [&](const std::string& text) {
    std::lock_guard lock(mu);
    reports.push_back(text);
  });
  auto reported = [&] {
    std::lock_guard lock(mu);
    return reports;
  };
  historian.Open();
  std::jthread task([&](std::stop_token stop) { historian.Run(stop); });
  int64_t t = 1700000000;
  auto record = [&](int n) {
    for (int i = 0; i < n; ++i, ++t) historian.Record({{"l1_a", t, t % 7}, {"l1_b", t, 1}});
  };
  record(5);
  ASSERT_TRUE(test::waitFor([&] { return historian.written() == 10; }));

  SqliteDb other;
  ASSERT_FALSE(other.open(settings.file));
  ASSERT_FALSE(other.begin());
  // While the lock is held every batch waits out the busy time-out and fails; what comes
  // meanwhile beyond the queue's bound is dropped at once.
  record(20);
  ASSERT_TRUE(test::waitFor([&] { return !reported().empty(); }, 30s));
  record(200);
  EXPECT_GE(historian.dropped(), 150u);
  std::this_thread::sleep_for(2500ms);
  record(5);
  ASSERT_TRUE(test::waitFor([&] { return historian.dropped() >= 450u; }, 30s))
      << historian.dropped();
  ASSERT_EQ(reported().size(), 1u);
  EXPECT_EQ(reported()[0].rfind("历史数据库写入失败，样本丢弃: ", 0), 0u) << reported()[0];

  other.rollback();
  const uint64_t before = historian.written();
  record(5);
  ASSERT_TRUE(test::waitFor([&] { return historian.written() >= before + 10; }, 30s));
  ASSERT_EQ(reported().size(), 2u);
  EXPECT_EQ(reported()[1], "历史数据库写入恢复: " + settings.file);
  EXPECT_EQ(historian.written() + historian.dropped(), 2u * (5 + 20 + 200 + 5 + 5));
}

}  // namespace
}  // namespace tovrik
