// Alarms and events as JSON, as the routes answer them and Redis hears them: times in unix
// seconds, null where a field is not set.
#pragma once

#include <string>
#include <vector>

#include "services/alarm_store.h"
#include "services/event_log.h"

namespace tovrik {

class JsonWriter;

// {"acked":…,"acked_by":…,"cleared":…,"gl":…,"id":…,"key":…,"kind":…,"raised":…,"sb":…,
// "text":…,"value":…}
void writeAlarmJson(JsonWriter& w, const Alarm& a);
std::string alarmsJson(const std::vector<Alarm>& alarms);
// {"active":[…],"recent":[…]}
std::string alarmListsJson(const std::vector<Alarm>& active, const std::vector<Alarm>& recent);
// One alarm change for the channel "topic:alarm": the alarm's members and "change" ("raise",
// "clear", "ack").
std::string alarmChangeJson(const Alarm& a, AlarmChange change);

// [{"action":…,"gl":…,"result":…,"sb":…,"source":…,"t":…,"value":…}, …]
std::string eventsJson(const std::vector<Event>& events);

}  // namespace tovrik
