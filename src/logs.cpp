// Provisional sinks so the program links; the full log behaviour replaces this file.
#include "logs.h"

#include <unistd.h>

namespace tovrik {

// Goes straight to descriptor 1 with no stdio buffer; the `!` uses the result, since a cast to
// void alone does not quiet GCC's unused-result warning.
void consoleWrite(std::string_view text) {
  (void)!::write(1, text.data(), text.size());
}

LineLogger::LineLogger() : sink_([](std::string_view s) { (void)!::write(2, s.data(), s.size()); }), flags_(kDate | kTime), now_(systemNow) {}
void LineLogger::setSink(Sink sink) { std::lock_guard g(mu_); sink_ = std::move(sink); }
void LineLogger::setFlags(unsigned flags) { std::lock_guard g(mu_); flags_ = flags; }
void LineLogger::setPrefix(std::string prefix) { std::lock_guard g(mu_); prefix_ = std::move(prefix); }
void LineLogger::setClock(NowFn now) { std::lock_guard g(mu_); now_ = std::move(now); }
// Lets a caller skip costly formatting when the sink is empty, as GuoLu::DecodeFixRead does before
// it prints each value.
bool LineLogger::discards() const { std::lock_guard g(mu_); return !sink_; }
// The lock is held while the sink runs, so lines of concurrent callers reach it one at a time.
void LineLogger::write(std::string_view text, const std::source_location&) {
  std::lock_guard g(mu_);
  if (!sink_) return;
  std::string line = prefix_ + std::string(text);
  // "a" becomes "a\n" and "a\n" stays as it is; testing for empty first keeps back() off an empty
  // string.
  if (line.empty() || line.back() != '\n') line += '\n';
  sink_(line);
}
// Built on the first call, so static initialisers elsewhere can already log through it.
LineLogger& debugLog() { static LineLogger l; return l; }

KvLogger logErr;
KvLogger::KvLogger(NowFn now) : out_(stderr), now_(std::move(now)) {}
void KvLogger::setOutput(std::FILE* out) { std::lock_guard g(mu_); out_ = out; outputSet_ = true; }
void KvLogger::setReportCaller(bool on) { std::lock_guard g(mu_); reportCaller_ = on; }
void KvLogger::info(std::string_view msg, const std::source_location&) {
  std::lock_guard g(mu_);
  // The precision bounds the read, because a string_view need not end in a null byte.
  if (out_) std::fprintf(out_, "level=info msg=%.*s\n", (int)msg.size(), msg.data());
}
std::string kvValue(std::string_view value) { return std::string(value); }

MyFileLog logTx("tx.log");
WallTime startTime = WallClock::now();
MyFileLog::MyFileLog(std::string filepath, NowFn now) : filepath_(std::move(filepath)), lck_(std::make_shared<std::mutex>()), now_(std::move(now)) {}
MyFileLog::~MyFileLog() { if (file_) std::fclose(file_); }
void MyFileLog::setFilepath(std::string filepath) { std::lock_guard g(*lck_); filepath_ = std::move(filepath); }
std::string MyFileLog::filepath() const { std::lock_guard g(*lck_); return filepath_; }
// Both the clock and `text` are called under the lock; `text` must supply its own line end, as
// none is added here.
void MyFileLog::writeLine(const std::function<std::string()>& text) {
  std::lock_guard g(*lck_);
  std::string line = clockMillisText(now_()) + " " + text();
  if (std::FILE* f = getFile()) { std::fwrite(line.data(), 1, line.size(), f); std::fflush(f); }
}
// Call with the lock held. A failed open leaves file_ null, so the next write tries again.
std::FILE* MyFileLog::getFile() { if (!file_) file_ = std::fopen(filepath_.c_str(), "a"); return file_; }

void InitLog() {}

}  // namespace tovrik
