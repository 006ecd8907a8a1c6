// The event log in memory and its hand-over to the sink.
#include "services/event_log.h"

#include "services/alarm_store.h"

namespace tovrik {

void EventLog::setSink(Sink sink) {
  std::lock_guard g(mu_);
  sink_ = std::move(sink);
}

void EventLog::record(Event e, WallTime at) {
  e.t = unixSeconds(at);
  Sink sink;
  {
    std::lock_guard g(mu_);
    events_.push_back(e);
    if (events_.size() > kMaxEvents) events_.pop_front();
    // The sink is copied here and called after the lock is released, so a slow sink does not hold
    // up queries.
    sink = sink_;
  }
  if (sink) sink(e);
}

std::vector<Event> EventLog::query(int64_t from, int64_t to, const std::string& gl) const {
  std::vector<Event> out;
  std::lock_guard g(mu_);
  // Walks back from the last recorded; times outside the range are skipped rather than ending the
  // walk, as a clock set back can leave them unordered.
  for (auto it = events_.rbegin(); it != events_.rend() && out.size() < kMaxEvents; ++it) {
    if (it->t < from || it->t > to || (!gl.empty() && it->gl != gl)) continue;
    out.push_back(*it);
  }
  return out;
}

}  // namespace tovrik
