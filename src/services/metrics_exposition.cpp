// Collects the plant's metrics into one exposition. Names follow Prometheus's conventions:
// base units (seconds, hertz, watts, joules, bytes), "_total" on counters, and labels whose
// values come from the configuration or from fixed sets, never from a client.
#include "services/metrics_exposition.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>

#include "bus/tx485.h"
#include "plant/rtd.h"
#include "platform/process_stats.h"
#include "platform/prom_text.h"
#include "services/alarm_store.h"
#include "services/historian.h"
#include "services/plant_alarms.h"
#include "services/service_counters.h"

namespace tovrik {

namespace {

// Builds the text of one scrape. MetricsText passes a single PromText through one function per
// source, and each announces a family's name, help and type before adding that family's samples.
// Nothing is kept here between scrapes: the sources hold the counts, and these functions only read
// and convert them to base units. The plant part first copies each boiler's numbers out of the
// store and then draws several families from that copy, so these agree with each other within one
// scrape.
constexpr std::array<const char*, 7> kAlarmKinds = {
    kAlarmLimit, kAlarmComm, kAlarmSerial, kAlarmInverter, kAlarmRedis, kAlarmFile, kAlarmControl};

// Frequencies travel in hundredths of a hertz.
constexpr double kHertzPerPl = 0.01;

void busMetrics(PromText& t, const Tx485Server& link) {
  const BusCounters& c = link.counters();
  t.family("tovrik_bus_exchanges_total",
           "Bus exchanges by serial port and result (ok, timeout, short, foreign, noise, no_port, "
           "port_error).",
           PromType::kCounter);
  for (size_t port = 0; port < kCountedPorts; ++port) {
    // Each count is read once into n, so the test for an unused port and the samples written below
    // use the same numbers. The cast needs the results to be numbered from 0 to kExchangeResults -
    // 1 without gaps.
    std::array<uint64_t, kExchangeResults> n{};
    uint64_t total = 0;
    for (size_t r = 0; r < kExchangeResults; ++r)
      total += n[r] = c.exchanges(port, static_cast<ExchangeResult>(r));
    // A port never used shows nothing; a port used shows every result, zeros included, so
    // that the rate of each result exists from the port's first exchange.
    if (total == 0) continue;
    for (size_t r = 0; r < kExchangeResults; ++r)
      t.sample("tovrik_bus_exchanges_total",
               {{"port", countedPortName(port)},
                {"result", exchangeResultName(static_cast<ExchangeResult>(r))}},
               static_cast<double>(n[r]));
  }
  t.family("tovrik_bus_command_wait_seconds",
           "Time operators' commands waited for their turn on the bus.", PromType::kHistogram);
  c.commandWait().write(t, "tovrik_bus_command_wait_seconds");
  t.family("tovrik_serial_port_open", "Whether the bus's serial port is open (1) or not (0).",
           PromType::kGauge);
  t.sample("tovrik_serial_port_open", link.isOpen() ? 1 : 0);
}

void serviceMetrics(PromText& t, const ServiceCounters& s) {
  t.family("tovrik_redis_up", "Whether the Redis server is reachable (1) or not (0).",
           PromType::kGauge);
  // This is also 0 before the Redis client has been started, so a 0 beside an outage count of 0
  // does not mean that a connection was lost.
  t.sample("tovrik_redis_up", s.RedisUp() ? 1 : 0);
  t.family("tovrik_redis_outages_total", "Times the Redis server became unreachable.",
           PromType::kCounter);
  t.sample("tovrik_redis_outages_total", static_cast<double>(s.RedisOutages()));

  t.family("tovrik_http_requests_total", "HTTP requests by route and status class.",
           PromType::kCounter);
  // A pair of route and status class has no sample until its first request, because the tally
  // creates its entry then. Unlike the bus results, no zeros are shown beforehand; the same holds
  // for the commands below.
  for (const auto& h : s.HttpCounts())
    t.sample("tovrik_http_requests_total", {{"route", h.route}, {"status", h.statusClass}},
             static_cast<double>(h.n));

  t.family("tovrik_control_commands_total",
           "Inverter control commands by source (http, redis), action and result (ok, failed, "
           "refused).",
           PromType::kCounter);
  for (const auto& c : s.CommandCounts())
    t.sample("tovrik_control_commands_total",
             {{"source", c.source}, {"action", c.action}, {"result", c.result}},
             static_cast<double>(c.n));
}

void historianMetrics(PromText& t, const Historian& h) {
  t.family("tovrik_historian_samples_written_total", "Samples the historian wrote.",
           PromType::kCounter);
  t.sample("tovrik_historian_samples_written_total", static_cast<double>(h.written()));
  t.family("tovrik_historian_samples_dropped_total",
           "Samples the historian dropped (queue full, or the database unwritable).",
           PromType::kCounter);
  t.sample("tovrik_historian_samples_dropped_total", static_cast<double>(h.dropped()));
}

// Counts alarms from the store's two lists. An active alarm counts as active and, until
// acknowledged, as unacknowledged too; a recent one can count only as unacknowledged. One active
// and one cleared alarm of kind "comm", neither acknowledged, give 1 active and 2 unacknowledged.
void alarmMetrics(PromText& t, const PlantAlarms& alarms) {
  std::map<std::string, int> active, unacked;
  // Starting every kind at 0 gives each a sample even without alarms. Only the kinds in
  // kAlarmKinds are written out: a new kind missing there would be counted in the maps but never
  // shown.
  for (const char* kind : kAlarmKinds) active[kind] = unacked[kind] = 0;
  for (const Alarm& a : alarms.Active()) {
    ++active[a.kind];
    if (!a.acked) ++unacked[a.kind];
  }
  for (const Alarm& a : alarms.Recent())
    if (!a.acked) ++unacked[a.kind];
  t.family("tovrik_alarms_active", "Active alarms by kind.", PromType::kGauge);
  for (const char* kind : kAlarmKinds)
    t.sample("tovrik_alarms_active", {{"kind", kind}}, active[kind]);
  t.family("tovrik_alarms_unacknowledged",
           "Alarms not yet acknowledged by kind, active or cleared.", PromType::kGauge);
  for (const char* kind : kAlarmKinds)
    t.sample("tovrik_alarms_unacknowledged", {{"kind", kind}}, unacked[kind]);
}

void processMetrics(PromText& t, const std::string& version) {
  const ProcessStats p = readProcessStats();
  t.family("tovrik_build_info", "The controller's version, as a label; always 1.",
           PromType::kGauge);
  t.sample("tovrik_build_info", {{"version", version}}, 1);
  t.family("process_cpu_seconds_total", "User and system CPU time spent, seconds.",
           PromType::kCounter);
  t.sample("process_cpu_seconds_total", p.cpuSeconds);
  // A figure that could not be had leaves out its whole family, help and type included, since a 0
  // would read as a real measurement. The three figures below follow the same rule.
  if (p.residentBytes) {
    t.family("process_resident_memory_bytes", "Resident memory size, bytes.", PromType::kGauge);
    t.sample("process_resident_memory_bytes", static_cast<double>(*p.residentBytes));
  }
  if (p.openFds) {
    t.family("process_open_fds", "Open file descriptors.", PromType::kGauge);
    t.sample("process_open_fds", static_cast<double>(*p.openFds));
  }
  if (p.maxFds) {
    t.family("process_max_fds", "The limit of open file descriptors.", PromType::kGauge);
    t.sample("process_max_fds", static_cast<double>(*p.maxFds));
  }
  if (p.startTimeUnix) {
    t.family("process_start_time_seconds", "Start time of the process since the Unix epoch.",
             PromType::kGauge);
    t.sample("process_start_time_seconds", *p.startTimeUnix);
  }
}

// Everything per boiler and inverter, family by family (the format wants each family's
// samples together).
void plantMetrics(PromText& t, const BoilerList& boilers, const Rtd* store, WallTime now) {
  // One instant serves all ages below, in milliseconds like the reply times it is compared with.
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();

  t.family("tovrik_board_up",
           "Whether the boiler's control board answers (1) or counts as disconnected (0).",
           PromType::kGauge);
  for (const auto& gl : boilers)
    t.sample("tovrik_board_up", {{"gl", gl->code()}}, gl->poll().boardUp() ? 1 : 0);

  t.family("tovrik_board_reply_age_seconds",
           "Age of the last good reply to each fixed-read code, seconds.", PromType::kGauge);
  // Room for two hex digits and the closing NUL, so kFcFixRead + i must not exceed 0xff; a longer
  // text would be cut off. A sum of 10 becomes "0a".
  char fc[3];
  for (const auto& gl : boilers) {
    for (int i = 0; i < kFixReadCodes; ++i) {
      const int64_t at = gl->poll().fc40GoodAtMs(i);
      // A time of 0 means no good reply yet. Without this check the age would come out as the
      // whole time since the epoch. A reply 2500 ms old gives 2.5.
      if (at == 0) continue;
      std::snprintf(fc, sizeof fc, "%02x", kFcFixRead + i);
      t.sample("tovrik_board_reply_age_seconds", {{"gl", gl->code()}, {"fc", fc}},
               static_cast<double>(nowMs - at) / 1000.0);
    }
  }

  // The store's numbers of each boiler, read once and used for the inverters and output too.
  std::vector<std::vector<std::pair<std::string, double>>> numbers(boilers.size());
  // Without a store the lists stay empty: the live values, the reported frequency and the output
  // power then have no samples, while the families read from the boiler objects still do.
  if (store) {
    // The underscore ends the boiler's code, so that "l1_" does not also take in the keys of a
    // boiler "l10".
    for (size_t b = 0; b < boilers.size(); ++b)
      numbers[b] = store->Numbers(boilers[b]->code() + "_");
  }
  // Binary search in one boiler's copy, which relies on Numbers returning its pairs in ascending
  // order of key. The result is null for a missing key; otherwise it points into numbers, which
  // must not change while the pointer is in use.
  auto number = [&](size_t b, const std::string& key) -> const double* {
    const auto& v = numbers[b];
    auto it = std::lower_bound(v.begin(), v.end(), key,
                               [](const auto& e, const std::string& k) { return e.first < k; });
    return it != v.end() && it->first == key ? &it->second : nullptr;
  };

  t.family("tovrik_value", "Every numeric live value of a boiler, in the store's own unit.",
           PromType::kGauge);
  // The key label is the store's full key, boiler code included, as in "l1_sc_gl".
  for (size_t b = 0; b < boilers.size(); ++b)
    for (const auto& [key, value] : numbers[b])
      t.sample("tovrik_value", {{"gl", boilers[b]->code()}, {"key", key}}, value);

  struct InverterFamily {
    const char* name;
    const char* help;
  };
  // A row's position is its case number in the switch below. A new family needs a row and a case
  // at the same index, and default must remain the alarm bit's, as it takes every index without a
  // case.
  const InverterFamily kInverter[] = {
      {"tovrik_inverter_frequency_hertz", "Inverter frequency as the board reports it, hertz."},
      {"tovrik_inverter_set_frequency_hertz", "Inverter set frequency, hertz."},
      {"tovrik_inverter_upper_limit_hertz", "Inverter upper frequency limit, hertz."},
      {"tovrik_inverter_lower_limit_hertz", "Inverter lower frequency limit, hertz."},
      {"tovrik_inverter_running", "Whether the inverter runs (1) or not (0)."},
      {"tovrik_inverter_alarm", "Whether the inverter reports an alarm (1) or not (0)."},
  };
  for (size_t f = 0; f < std::size(kInverter); ++f) {
    t.family(kInverter[f].name, kInverter[f].help, PromType::kGauge);
    for (size_t b = 0; b < boilers.size(); ++b) {
      const GuoLu& gl = *boilers[b];
      for (const auto& bpq : gl.bpqList()) {
        // The list may hold empty places; they get no sample in any family.
        if (!bpq) continue;
        double v = 0;
        switch (f) {
          case 0: {
            // The reported frequency comes from the store, under a key such as "l1_1_pl" for
            // inverter "1" of boiler "l1". A stored 4512 becomes 45.12 Hz.
            const double* pl = number(b, gl.code() + "_" + bpq->sbdm + "_pl");
            // This continues the loop over the inverters, not the switch, so an inverter without a
            // reported frequency gets no sample instead of a false 0.
            if (!pl) continue;
            v = *pl * kHertzPerPl;
            break;
          }
          case 1:
            // From here on the values are read from the inverter object itself, so they are given
            // even when the store has nothing for it.
            v = bpq->sdpl.load() * kHertzPerPl;
            break;
          case 2:
            v = bpq->sxpl.load() * kHertzPerPl;
            break;
          case 3:
            v = bpq->xxpl.load() * kHertzPerPl;
            break;
          case 4:
            v = bpq->yxztw_running.load() ? 1 : 0;
            break;
          default:
            v = bpq->yxztw_warnning.load() ? 1 : 0;
        }
        t.sample(kInverter[f].name, {{"gl", gl.code()}, {"sb", bpq->sbdm}}, v);
      }
    }
  }

  t.family("tovrik_boiler_output_power_watts", "The boiler's heat output, watts.",
           PromType::kGauge);
  // The store holds kilowatts: 12.5 becomes 12500 W. A boiler without this key is left out.
  for (size_t b = 0; b < boilers.size(); ++b)
    if (const double* kw = number(b, boilers[b]->code() + "_sc_gl"))
      t.sample("tovrik_boiler_output_power_watts", {{"gl", boilers[b]->code()}}, *kw * 1000);
  t.family("tovrik_boiler_output_energy_joules_total",
           "The boiler's heat output integrated since its energy file began, joules.",
           PromType::kCounter);
  // The energy is kept in kilojoules by the boiler, not by the store, so every boiler has a sample
  // here.
  for (const auto& gl : boilers)
    t.sample("tovrik_boiler_output_energy_joules_total", {{"gl", gl->code()}},
             gl->ZscnlNow().kj * 1000);
}

}  // namespace

std::string MetricsText(const MetricsSources& src) {
  PromText t;
  // Only spares regrowth while the text is built; a longer text still fits.
  t.reserve(64 * 1024);
  processMetrics(t, src.version);
  if (src.link) busMetrics(t, *src.link);
  if (src.services) serviceMetrics(t, *src.services);
  if (src.historian) historianMetrics(t, *src.historian);
  if (src.alarms) alarmMetrics(t, *src.alarms);
  // The store may be null here, which plantMetrics allows for. The clock is read once, just before
  // the plant's families are written.
  if (src.boilers) plantMetrics(t, *src.boilers, src.store, src.now());
  return std::move(t.text());
}

}  // namespace tovrik
