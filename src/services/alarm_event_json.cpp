// JSON of alarms and events, members in byte order as every JSON text of the controller.
#include "services/alarm_event_json.h"

#include <optional>

#include "platform/json_text.h"

namespace tovrik {

namespace {

// An empty string goes out as null, so a reader can tell "does not apply" from a text. Members
// that go through w.value directly, such as "kind" and "text", are written as they stand, even
// when empty.
void textOrNull(JsonWriter& w, const std::string& s) {
  if (s.empty())
    w.null();
  else
    w.value(s);
}

// Tests whether the optional is set, not what it holds: a stored 0 is written as a number, and
// only an unset one becomes null.
template <class T>
void valueOrNull(JsonWriter& w, const std::optional<T>& v) {
  if (v)
    w.value(*v);
  else
    w.null();
}

// The caller has the object open and closes it. The calls themselves make the byte order, so a new
// member must be put in at its sorted place: "change" comes after "acked_by" and before "cleared"
// because 'h' sorts before 'l'.
void writeAlarmMembers(JsonWriter& w, const Alarm& a, const char* change) {
  w.key("acked");
  valueOrNull(w, a.acked);
  w.key("acked_by");
  textOrNull(w, a.acked_by);
  // With a null `change` the member is left out altogether, not written as null.
  if (change) {
    w.key("change");
    w.value(change);
  }
  w.key("cleared");
  valueOrNull(w, a.cleared);
  w.key("gl");
  textOrNull(w, a.gl);
  w.key("id");
  w.value(a.id);
  w.key("key");
  w.value(a.key);
  w.key("kind");
  w.value(a.kind);
  w.key("raised");
  w.value(a.raised);
  w.key("sb");
  textOrNull(w, a.sb);
  w.key("text");
  w.value(a.text);
  w.key("value");
  valueOrNull(w, a.value);
}

void writeAlarms(JsonWriter& w, const std::vector<Alarm>& alarms) {
  w.beginArray();
  for (const Alarm& a : alarms) writeAlarmJson(w, a);
  w.endArray();
}

}  // namespace

void writeAlarmJson(JsonWriter& w, const Alarm& a) {
  w.beginObject();
  writeAlarmMembers(w, a, nullptr);
  w.endObject();
}

// No alarms give an empty array, not null.
std::string alarmsJson(const std::vector<Alarm>& alarms) {
  std::string out;
  JsonWriter w(out);
  writeAlarms(w, alarms);
  return out;
}

std::string alarmListsJson(const std::vector<Alarm>& active, const std::vector<Alarm>& recent) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("active");
  writeAlarms(w, active);
  w.key("recent");
  writeAlarms(w, recent);
  w.endObject();
  return out;
}

std::string alarmChangeJson(const Alarm& a, AlarmChange change) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  writeAlarmMembers(w, a, alarmChangeName(change));
  w.endObject();
  return out;
}

// The keys are again ordered by hand.
std::string eventsJson(const std::vector<Event>& events) {
  std::string out;
  JsonWriter w(out);
  w.beginArray();
  for (const Event& e : events) {
    w.beginObject();
    w.key("action");
    w.value(e.action);
    w.key("gl");
    textOrNull(w, e.gl);
    w.key("result");
    w.value(e.result);
    w.key("sb");
    textOrNull(w, e.sb);
    w.key("source");
    w.value(e.source);
    w.key("t");
    w.value(e.t);
    w.key("value");
    textOrNull(w, e.value);
    w.endObject();
  }
  w.endArray();
  return out;
}

}  // namespace tovrik
