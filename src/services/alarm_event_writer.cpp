// The queue of alarm and event writes and the task that drains it.
#include "services/alarm_event_writer.h"

#include "platform/logs.h"

namespace tovrik {

AlarmEventWriter::AlarmEventWriter(AlarmEventDb& db, Publish publish)
    : db_(db), publish_(std::move(publish)) {}

void AlarmEventWriter::setPublish(Publish publish) {
  std::lock_guard g(mu_);
  publish_ = std::move(publish);
}

// The outcome is decided under the lock, but logging and waking come after it, so that a slow log
// does not hold up other producers or the draining task.
bool AlarmEventWriter::push(AlarmEventWrite w, std::string payload) {
  bool tell = false, queued = false;
  {
    std::lock_guard g(mu_);
    if (queue_.size() >= kMaxQueued) {
      ++dropped_;
      // With 4096 writes waiting, the next two pushes both add to dropped_ but only the first is
      // logged; the next push that finds room arms the report again.
      tell = !fullTold_;
      fullTold_ = true;
    } else {
      queue_.push_back({std::move(w), std::move(payload)});
      fullTold_ = false;
      queued = true;
    }
  }
  // Once per overflow: a queue that stays full would otherwise write a record per value.
  if (tell) LOGERR_PRINTLN("报警与事件写入队列已满，丢弃记录");
  if (queued) cv_.notify_one();
  return queued;
}

uint64_t AlarmEventWriter::dropped() const {
  std::lock_guard g(mu_);
  return dropped_;
}

std::vector<AlarmEventWriter::Item> AlarmEventWriter::take(size_t max) {
  std::vector<Item> batch;
  std::lock_guard g(mu_);
  while (!queue_.empty() && batch.size() < max) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return batch;
}

// With the database closed the write is skipped and the result is no error, yet the payloads are
// still published.
Error AlarmEventWriter::writeBatch(const std::vector<Item>& batch) {
  if (batch.empty()) return {};
  Error err;
  if (db_.isOpen()) {
    std::vector<AlarmEventWrite> writes;
    writes.reserve(batch.size());
    // Copied, not moved: the batch is const.
    for (const Item& item : batch) writes.push_back(item.write);
    std::lock_guard g(writeMu_);
    err = db_.write(writes);
    // Logs only when the state turns: fail, fail, success gives one failure record and one
    // recovery record.
    if (err && !failing_) {
      LOGERR_PRINTLN("报警与事件写入数据库失败，暂不保存:", err);
    } else if (!err && failing_) {
      LOGERR_PRINTLN("报警与事件写入数据库恢复");
    }
    failing_ = static_cast<bool>(err);
  }
  // Redis hears of every change whether or not the database took it.
  Publish publish;
  {
    // Called from a copy, outside mu_, so a slow publish does not block push().
    std::lock_guard g(mu_);
    publish = publish_;
  }
  if (publish) {
    for (const Item& item : batch)
      if (!item.payload.empty()) publish(item.payload);
  }
  return err;
}

// 1200 queued writes go out as 512, 512 and 176. A failed batch does not end the loop, and a later
// success does not hide its error.
Error AlarmEventWriter::flush() {
  Error last;
  for (std::vector<Item> batch; !(batch = take(kMaxBatch)).empty();) {
    if (Error err = writeBatch(batch)) last = err;
  }
  return last;
}

void AlarmEventWriter::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, stop, [this] { return !queue_.empty(); });
    }
    // A stop can end the wait with the queue empty; the batch is then empty and writeBatch returns
    // at once.
    writeBatch(take(kMaxBatch));
  }
  flush();
}

}  // namespace tovrik
