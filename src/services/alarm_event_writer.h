// The database writes of alarms and events, kept off the tasks that make them: a bounded
// queue that never blocks its producers (the polling task among them) and a task of the task
// table that drains it in batches, one transaction each, and then tells Redis of the alarm
// changes. A database that fails is reported once per outage and the batch is dropped; the
// next batch tries again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "services/alarm_event_db.h"

namespace tovrik {

class AlarmEventWriter {
 public:
  // Writes waiting beyond this many are dropped (and counted) rather than queued.
  static constexpr size_t kMaxQueued = 4096;
  // At most this many writes go into one transaction.
  static constexpr size_t kMaxBatch = 512;

  // `publish` sends one alarm change to Redis; it may be empty.
  using Publish = std::function<void(const std::string& payload)>;
  AlarmEventWriter(AlarmEventDb& db, Publish publish = {});
  void setPublish(Publish publish);

  // Queues a write (and for an alarm, its Redis message `payload`, when not empty). Never
  // waits; false when the queue was full and the write is lost.
  bool push(AlarmEventWrite w, std::string payload = {});

  // The task body: drains the queue until `stop`, then writes what is left and returns.
  void run(std::stop_token stop);
  // Writes everything queued now; the writes' outcome.
  Error flush();

  // Writes dropped because the queue was full, since the start.
  uint64_t dropped() const;

 private:
  struct Item {
    AlarmEventWrite write;
    std::string payload;
  };
  std::vector<Item> take(size_t max);
  Error writeBatch(const std::vector<Item>& batch);

  AlarmEventDb& db_;
  Publish publish_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Item> queue_;
  uint64_t dropped_ = 0;
  bool fullTold_ = false;  // the queue's overflow has been reported since it last had room
  std::mutex writeMu_;     // one batch at a time (the task and a flush)
  bool failing_ = false;   // the database's failure has been reported; under writeMu_
};

}  // namespace tovrik
