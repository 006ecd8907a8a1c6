// Latched alarms in memory: raise, clear, acknowledge, and the lists the operators read.
#include "services/alarm_store.h"

#include <algorithm>

namespace tovrik {

const char* alarmChangeName(AlarmChange change) {
  switch (change) {
    case AlarmChange::kRaised:
      return "raise";
    case AlarmChange::kCleared:
      return "clear";
    case AlarmChange::kAcked:
      return "ack";
  }
  return "";
}

void AlarmStore::setObserver(Observer observer) {
  std::lock_guard g(mu_);
  observer_ = std::move(observer);
}

// Replaces the whole state under one lock and tells the observer nothing, since these changes were
// reported when they happened.
void AlarmStore::restore(const std::vector<Alarm>& kept, int64_t lastId) {
  std::vector<Alarm> cleared;
  std::lock_guard g(mu_);
  active_.clear();
  recent_.clear();
  lastId_ = lastId;
  for (const Alarm& a : kept) {
    // An id in the list may lie above `lastId`; taking the larger keeps new ids from repeating one
    // in use.
    lastId_ = std::max(lastId_, a.id);
    if (a.active()) {
      // Two active alarms of one slot cannot both be kept as one: the newer one stands.
      Alarm& held = active_[slot(a.kind, a.key)];
      // A slot just created holds id 0, so the first alarm with a positive id fills it; after that
      // only a higher id replaces it.
      if (held.id < a.id) held = a;
    } else {
      cleared.push_back(a);
    }
  }
  // Latest clear first, the higher id on a tie. Only alarms with `cleared` set get into this
  // vector, so it can be dereferenced. The sort must come before the cut below, which would
  // otherwise drop recent ones.
  std::sort(cleared.begin(), cleared.end(), [](const Alarm& a, const Alarm& b) {
    return a.cleared != b.cleared ? *a.cleared > *b.cleared : a.id > b.id;
  });
  if (cleared.size() > kRecentCleared) cleared.resize(kRecentCleared);
  recent_.assign(cleared.begin(), cleared.end());
}

// Callers must have released mu_: it is taken here and is not recursive. The observer runs on a
// copy without the lock, so it may call back into the store.
void AlarmStore::tell(const std::vector<std::pair<Alarm, AlarmChange>>& changes) const {
  Observer observer;
  {
    std::lock_guard g(mu_);
    observer = observer_;
  }
  if (!observer) return;
  for (const auto& [alarm, change] : changes) observer(alarm, change);
}

int64_t AlarmStore::raise(const AlarmCondition& c, WallTime at) {
  Alarm raised;
  {
    std::lock_guard g(mu_);
    auto [it, fresh] = active_.try_emplace(slot(c.kind, c.key));
    // The first report stands: a repeat does not update text, value or time, and the observer is
    // not told.
    if (!fresh) return it->second.id;
    Alarm& a = it->second;
    // Incremented before use, so a store starting at 0 gives 1 first and 0 remains the mark of an
    // unfilled alarm.
    a.id = ++lastId_;
    a.kind = c.kind;
    a.key = c.key;
    a.gl = c.gl;
    a.sb = c.sb;
    a.text = c.text;
    a.value = c.value;
    a.raised = unixSeconds(at);
    // Copied under the lock, because another thread may clear the alarm and erase its entry before
    // the observer is told.
    raised = a;
  }
  tell({{raised, AlarmChange::kRaised}});
  return raised.id;
}

bool AlarmStore::clear(const std::string& kind, const std::string& key, WallTime at) {
  Alarm cleared;
  {
    std::lock_guard g(mu_);
    auto it = active_.find(slot(kind, key));
    if (it == active_.end()) return false;
    // The move carries an acknowledgement along, and erasing frees the slot: the next raise of
    // this kind and key gets a new id.
    cleared = std::move(it->second);
    active_.erase(it);
    // A clock set back must not make an alarm end before it began.
    cleared.cleared = std::max(unixSeconds(at), cleared.raised);
    // Adding at the front keeps the newest first; the 201st entry pushes out the oldest at the
    // back.
    recent_.push_front(cleared);
    if (recent_.size() > kRecentCleared) recent_.pop_back();
  }
  tell({{cleared, AlarmChange::kCleared}});
  return true;
}

bool AlarmStore::isActive(const std::string& kind, const std::string& key) const {
  std::lock_guard g(mu_);
  return active_.contains(slot(kind, key));
}

AlarmStore::AckResult AlarmStore::ack(int64_t id, const std::string& by, WallTime at,
                                      Alarm* acked) {
  Alarm done;
  {
    std::lock_guard g(mu_);
    // The map is keyed by slot, not id, so both lists are searched.
    Alarm* found = nullptr;
    for (auto& [s, a] : active_)
      if (a.id == id) found = &a;
    for (Alarm& a : recent_)
      if (!found && a.id == id) found = &a;
    if (!found) return AckResult::kNoSuchAlarm;
    // The first acknowledgement keeps its time and name. Here, as for an unknown id, `acked` is
    // left untouched and the observer hears nothing.
    if (found->acked) return AckResult::kAlreadyAcked;
    found->acked = unixSeconds(at);
    found->acked_by = by;
    done = *found;
  }
  if (acked) *acked = done;
  tell({{done, AlarmChange::kAcked}});
  return AckResult::kAcked;
}

std::vector<Alarm> AlarmStore::ackAll(const std::string& by, WallTime at, int64_t* lastId) {
  std::vector<std::pair<Alarm, AlarmChange>> changes;
  std::vector<Alarm> done;
  {
    std::lock_guard g(mu_);
    auto take = [&](Alarm& a) {
      if (a.acked) return;
      a.acked = unixSeconds(at);
      a.acked_by = by;
      done.push_back(a);
      changes.emplace_back(a, AlarmChange::kAcked);
    };
    for (auto& [s, a] : active_) take(a);
    for (Alarm& a : recent_) take(a);
    // Read under the same lock as the marking, so an alarm raised just afterwards has a higher id
    // and is not covered by this acknowledge-all.
    if (lastId) *lastId = lastId_;
  }
  tell(changes);
  return done;
}

std::vector<Alarm> AlarmStore::active() const {
  std::vector<Alarm> out;
  {
    std::lock_guard g(mu_);
    for (const auto& [s, a] : active_) out.push_back(a);
  }
  // The map is ordered by slot text, so the newest-first order has to be made here, on the copy
  // and outside the lock.
  std::sort(out.begin(), out.end(), [](const Alarm& a, const Alarm& b) {
    return a.raised != b.raised ? a.raised > b.raised : a.id > b.id;
  });
  return out;
}

std::vector<Alarm> AlarmStore::recent() const {
  std::lock_guard g(mu_);
  return {recent_.begin(), recent_.end()};
}

}  // namespace tovrik
