// The historian service: the poll path hands it the numeric values of every good fixed read
// through a bounded queue that never blocks (a full queue drops), and its task writes the
// queue to the database once a second in one transaction, prunes each level once an hour,
// and rides out a full disk, a locked or a damaged file by dropping samples, saying so once
// per outage in the error log and writing again when it can.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/timefmt.h"
#include "services/history_query.h"
#include "services/history_store.h"

namespace tovrik {

struct HistorianSettings {
  std::string file;  // the database file; empty: no historian
  HistoryRetention retention;
  // Samples waiting for the writer beyond this are dropped: about ten minutes of eight
  // boilers, a few megabytes at most.
  size_t queueLimit = 32768;
  std::chrono::milliseconds writeEvery{1000};
  // While the file cannot be opened, how often it is tried again.
  std::chrono::milliseconds reopenEvery{5000};
  std::chrono::seconds pruneEvery{3600};
  // Below this much free space on the file's disk a batch is dropped as on a full disk.
  // SQLite writes first into the room its files already hold, so a full disk would show only
  // when the file or its log next has to grow, minutes later; and the last of the disk is
  // better left to the control journal and the logs.
  uint64_t diskReserve = 1 << 20;
};

class Historian final : public SampleSink {
 public:
  // `report`: where an outage and its end are told (error log and console by default).
  explicit Historian(HistorianSettings settings, NowFn now = systemNow,
                     std::function<void(const std::string&)> report = {});

  // Opens the file at start-up, so that a damaged one is moved aside (and reported) before
  // anything else opens it. A failure is reported; the task keeps trying.
  void Open();

  // From the poll path: queues the samples, or drops them when the queue is full. Takes one
  // short lock and never waits for the database.
  void Record(std::vector<HistorySample> samples) override;

  // The task body: writes what is queued every writeEvery until `stop`, then once more.
  void Run(std::stop_token stop);

  HistoryReader& reader() { return reader_; }
  const HistorianSettings& settings() const { return settings_; }
  // Samples dropped since the start (queue full, or the database unwritable).
  uint64_t dropped() const { return dropped_.load(); }
  // Samples written since the start.
  uint64_t written() const { return written_.load(); }

 private:
  bool tryOpen();
  // The reason a batch cannot be written now for want of disk space; empty when there is room.
  std::string diskFull() const;
  void writeQueued();
  void fail(const std::string& what);

  HistorianSettings settings_;
  NowFn now_;
  std::function<void(const std::string&)> report_;
  HistoryWriter writer_;
  HistoryReader reader_;

  std::mutex queueMu_;
  std::condition_variable_any queueCv_;
  std::vector<HistorySample> queue_;
  bool queueOverflow_ = false;  // reported for this overflow

  // Touched by the task only (and by Open before the task starts).
  bool failing_ = false;  // an outage is under way and was reported
  std::chrono::steady_clock::time_point nextOpen_{}, nextPrune_{};
  std::atomic<uint64_t> dropped_{0}, written_{0};
};

}  // namespace tovrik
