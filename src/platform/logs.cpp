// The report sinks and InitLog. Writes go straight to file descriptors, one write(2) per
// line or record where the sink allows it, so lines from different tasks never interleave
// and nothing waits in a buffer when the process dies.
#include "platform/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/file_append.h"
#include "platform/os_error.h"

namespace tovrik {
namespace {

// Retries after a signal or a short write; gives up on any other failure.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal arrived before any byte was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return;
    }
    // A short write leaves the tail in data, and the loop goes on from there: 10 bytes with 4
    // taken leaves 6 for the next write.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Cuts at the last slash of either kind, so "src/a/b.cpp" gives "b.cpp"; a path with no slash
// comes back whole.
std::string baseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// ---- console ---------------------------------------------------------------------------

void consoleWrite(std::string_view text) {
  writeAll(STDOUT_FILENO, text);
}

// ---- debug log -------------------------------------------------------------------------

LineLogger::LineLogger()
    : sink_([](std::string_view line) { writeAll(STDERR_FILENO, line); }),
      flags_(kDate | kTime),
      now_(systemNow) {}

void LineLogger::setSink(Sink sink) {
  std::lock_guard g(mu_);
  sink_ = std::move(sink);
  // Changes under the same lock as sink_, so the two agree for whoever holds mu_. Relaxed order
  // publishes nothing else, which is why write() tests sink_ itself.
  discards_.store(!sink_, std::memory_order_relaxed);
}

void LineLogger::setFlags(unsigned flags) {
  std::lock_guard g(mu_);
  flags_ = flags;
}

void LineLogger::setPrefix(std::string prefix) {
  std::lock_guard g(mu_);
  prefix_ = std::move(prefix);
}

void LineLogger::setClock(NowFn now) {
  std::lock_guard g(mu_);
  now_ = std::move(now);
}

// Copies all four settings under one lock, so a later apply() can put back a consistent set.
LineLogger::Settings LineLogger::settings() const {
  std::lock_guard g(mu_);
  return {sink_, flags_, prefix_, now_};
}

void LineLogger::apply(Settings settings) {
  std::lock_guard g(mu_);
  sink_ = std::move(settings.sink);
  discards_.store(!sink_, std::memory_order_relaxed);
  flags_ = settings.flags;
  prefix_ = std::move(settings.prefix);
  now_ = std::move(settings.now);
}

// The line is built and handed to the sink with mu_ held, so the sink gets whole lines, one at a
// time, with settings that belong together.
void LineLogger::write(std::string_view text, const std::source_location& where) {
  std::lock_guard g(mu_);
  if (!sink_) return;
  std::string line = prefix_;
  if (flags_ & (kDate | kTime | kMicroseconds)) {
    WallTime t = now_();
    if (flags_ & kDate) line += slashDateText(t) + " ";
    // Microseconds take the place of the plain clock text; with both flags set, the time appears
    // once.
    if (flags_ & kMicroseconds) {
      line += clockMicrosText(t) + " ";
    } else if (flags_ & kTime) {
      line += clockText(t) + " ";
    }
  }
  if (flags_ & kShortFile) {
    line += baseName(where.file_name()) + ":" + std::to_string(where.line()) + ": ";
  }
  line += text;
  if (text.empty() || text.back() != '\n') line += '\n';
  sink_(line);
}

LineLogger& debugLog() {
  // Allocated and not deleted, so destructors of other static objects can still log at exit.
  static LineLogger* const log = new LineLogger;
  return *log;
}

// ---- error log -------------------------------------------------------------------------

KvLogger& logErr = *new KvLogger;

namespace {
// The error-log file InitLog opened; closed when InitLog runs again.
std::FILE* errorLogFile = nullptr;
}  // namespace

// ---- transmission log ------------------------------------------------------------------

MyFileLog& logTx = *new MyFileLog("tx.log");

MyFileLog::MyFileLog(std::string filepath, NowFn now)
    : filepath_(std::move(filepath)), lck_(std::make_shared<std::mutex>()), now_(std::move(now)) {}

MyFileLog::~MyFileLog() {
  if (fd_ >= 0) ::close(fd_);
}

void MyFileLog::setFilepath(std::string filepath) {
  std::lock_guard g(*lck_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // With the day cleared, the next getFile() takes it from the new path's own file rather than
  // from the old one.
  ymd_.clear();
  filepath_ = std::move(filepath);
}

std::string MyFileLog::filepath() const {
  std::lock_guard g(*lck_);
  return filepath_;
}

// text() runs while the lock is held, so it must not call back into this log.
void MyFileLog::writeLine(const std::function<std::string()>& text) {
  std::lock_guard g(*lck_);
  std::string line = clockMillisText(now_());
  line += ' ';
  line += text();
  int fd = getFile();
  if (fd < 0) return;  // no file: the console already said why ("open log:")
  RecordWrite w = appendRecord(fd, line);
  if (w) {
    if (auto lost = outage_.recordWritten(fd)) LOGERR_PRINTLN(outageEndedText(filepath_, *lost));
    return;
  }
  if (outage_.recordLost()) {
    std::string why = pathErrorText("write", filepath_, w.err);
    if (w.cutBackErr != 0) why += "; " + pathErrorText("truncate", filepath_, w.cutBackErr);
    LOGERR_PRINTLN(outageBeganText(false, filepath_, why));
  }
}

void MyFileLog::openLive() {
  fd_ = ::open(filepath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  // Saved at once, because building the message below may change errno.
  int err = errno;
  consolePrintln("open log:", filepath_,
                 fd_ >= 0 ? "<nil>" : pathErrorText("open", filepath_, err));
}

int MyFileLog::getFile() {
  std::string today = ymdText(now_());
  if (fd_ < 0 || ymd_.empty()) {
    struct stat st {};
    if (::stat(filepath_.c_str(), &st) == 0) {
      // A file left by an earlier run belongs to the day it was last written.
      ymd_ = ymdText(WallClock::from_time_t(st.st_mtime));
      // Reached with an open descriptor only when ymd_ is empty; closing it first avoids a leak.
      if (fd_ >= 0) ::close(fd_);
      openLive();
    }
  }
  if (ymd_ == today) return fd_;

  // Without an open file there is nothing to archive.
  if (fd_ >= 0) {
    ::fsync(fd_);
    ::close(fd_);
    fd_ = -1;
    std::string archive = filepath_ + "-" + ymd_;
    int rc = ::rename(filepath_.c_str(), archive.c_str());
    int err = errno;
    consolePrintln("Rename log:", filepath_, archive,
                   rc == 0 ? "<nil>" : pathErrorText("rename", filepath_ + " " + archive, err));
  }
  openLive();
  // Set even if the rename failed; lines then continue in the old file, and the rename is not
  // tried again for each line.
  ymd_ = today;
  return fd_;
}

// ---- InitLog ---------------------------------------------------------------------------

void InitLog(const std::string& dir, std::string_view programName, WallTime startedAt) {
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);  // mode 0777 before the umask

  // The day is fixed by startedAt; unlike tx.log, this file is not renamed when the day changes.
  std::string path = sprintf("%s/%s.log.%s", dir, programName, ymdText(startedAt));
  std::FILE* opened = nullptr;
  int fd = ::open(path.c_str(), O_APPEND | O_CREAT | O_RDWR | O_CLOEXEC, 0766);
  if (fd >= 0) {
    opened = ::fdopen(fd, "a+");
    // fdopen() takes over the descriptor only on success, so a failure leaves it to be closed
    // here.
    if (opened == nullptr) ::close(fd);
  }

  debugLog().setSink(nullptr);
  debugLog().setFlags(LineLogger::kDate | LineLogger::kTime | LineLogger::kShortFile);
  debugLog().setPrefix("debug ");

  logErr.setReportCaller(true);
  logErr.setOutput(opened, path);
  // Closed after setOutput() has switched logErr to the new file, so the logger does not hold a
  // closed stream.
  if (errorLogFile != nullptr) std::fclose(errorLogFile);  // InitLog runs a second time
  errorLogFile = opened;

  // Normalizing drops redundant parts: "./log" gives "log/tx.log".
  std::string txPath = (std::filesystem::path(dir) / "tx.log").lexically_normal().string();
  logTx.setFilepath(txPath);
  consolePrintln("logTx.filepath=", txPath);
}

}  // namespace tovrik
