// The historian's queue and writing task, with the once-per-outage reports.
#include "services/historian.h"

#include <sys/statvfs.h>

#include <filesystem>

#include "platform/logs.h"
#include "platform/task_table.h"

namespace tovrik {

namespace {

void reportToLogs(const std::string& text) {
  consolePrintln(text);
  LOGERR_PRINTLN(text);
}

}  // namespace

// Members are initialised in the order the class declares them, so settings_ and now_ are already
// filled when writer_ and reader_ are built from them.
Historian::Historian(HistorianSettings settings, NowFn now,
                     std::function<void(const std::string&)> report)
    : settings_(std::move(settings)),
      now_(std::move(now)),
      report_(report ? std::move(report) : reportToLogs),
      writer_(settings_.retention),
      reader_(settings_.file, settings_.retention, now_) {}

void Historian::Open() {
  tryOpen();
}

bool Historian::tryOpen() {
  // Set before the attempt, so that a failed open also waits reopenEvery before the next one.
  nextOpen_ = std::chrono::steady_clock::now() + settings_.reopenEvery;
  SqliteOpened opened;
  Error err = writer_.open(settings_.file, &opened);
  if (!opened.movedAsideTo.empty())
    report_("历史数据库文件损坏，已移至" + opened.movedAsideTo + "，新建数据库: " + opened.damage);
  // Done even when the open failed, since the file the reader had open may have been moved aside
  // by then.
  reader_.reopen();
  if (err) {
    fail("打开 " + settings_.file + ": " + err.text());
    return false;
  }
  nextPrune_ = {};  // prune soon after every open
  return true;
}

void Historian::fail(const std::string& what) {
  // Later failures of the same outage stay silent until writeQueued clears the flag after a good
  // write.
  if (failing_) return;
  failing_ = true;
  report_("历史数据库写入失败，样本丢弃: " + what);
}

std::string Historian::diskFull() const {
  std::string dir = std::filesystem::path(settings_.file).parent_path().string();
  if (dir.empty()) dir = ".";
  struct statvfs fs {};
  // A disk that cannot be asked is left to the write to judge.
  if (::statvfs(dir.c_str(), &fs) != 0) return {};
  // Widened to 64 bits before multiplying. 200 free blocks of 4096 bytes make 819200, below the
  // default reserve of 1048576, so the batch is dropped; 300 blocks make 1228800 and pass.
  const uint64_t free = uint64_t{fs.f_bavail} * fs.f_frsize;
  if (free >= settings_.diskReserve) return {};
  return "磁盘空间不足(剩余" + std::to_string(free) + "字节)";
}

void Historian::Record(std::vector<HistorySample> samples) {
  std::lock_guard lock(queueMu_);
  // A batch is taken whole or not at all: with 32760 queued and the default limit, 8 more fit,
  // while 9 are dropped together.
  if (queue_.size() + samples.size() > settings_.queueLimit) {
    dropped_ += samples.size();
    // Told by the task, so the poll path never writes a log.
    queueOverflow_ = true;
    return;
  }
  if (queue_.empty())
    queue_ = std::move(samples);
  else
    queue_.insert(queue_.end(), std::make_move_iterator(samples.begin()),
                  std::make_move_iterator(samples.end()));
}

void Historian::writeQueued() {
  std::vector<HistorySample> batch;
  bool overflow = false;
  {
    // The lock covers just the swap, so Record does not wait while the database is written.
    std::lock_guard lock(queueMu_);
    batch.swap(queue_);
    overflow = std::exchange(queueOverflow_, false);
  }
  if (overflow) fail("等待写入的样本过多");
  if (!writer_.isOpen() && std::chrono::steady_clock::now() >= nextOpen_) tryOpen();
  if (!writer_.isOpen()) {
    dropped_ += batch.size();
    return;
  }
  if (std::string full = batch.empty() ? std::string() : diskFull(); !full.empty()) {
    dropped_ += batch.size();
    fail(settings_.file + ": " + full);
    return;
  }
  if (Error err = writer_.write(batch)) {
    dropped_ += batch.size();
    fail(settings_.file + ": " + err.text());
    // A damaged file is opened afresh, which moves it aside.
    if (writer_.lastFailureIsDamage()) {
      writer_.close();
      // With nextOpen_ back at the clock's epoch, the next pass reopens at once instead of waiting
      // out reopenEvery.
      nextOpen_ = {};
    }
    return;
  }
  written_ += batch.size();
  // An empty batch proves nothing about the disk, and a pass that has just reported an overflow
  // must not end that outage itself.
  if (failing_ && !batch.empty() && !overflow) {
    failing_ = false;
    report_("历史数据库写入恢复: " + settings_.file);
  }
  if (std::chrono::steady_clock::now() >= nextPrune_) {
    nextPrune_ = std::chrono::steady_clock::now() + settings_.pruneEvery;
    if (Error err = writer_.prune(unixSeconds(now_()))) fail(settings_.file + ": " + err.text());
  }
}

void Historian::Run(std::stop_token stop) {
  consolePrintln("start Historian: ", settings_.file);
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(queueMu_);
      // The predicate is never true, so the wait ends at the timeout or, early, at a stop request.
      queueCv_.wait_for(lock, stop, settings_.writeEvery, [] { return false; });
    }
    writeQueued();
  }
  writeQueued();
}

}  // namespace tovrik
