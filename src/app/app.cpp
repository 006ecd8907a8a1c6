// The composition root of the normal mode: the start-up in order, the wiring of the boilers
// and services, and the task table.
#include "app/app.h"

#include "app/tasks.h"
#include "plant/bpqkz_log.h"
#include "plant/rdoReader.h"
#include "plant/tx485_master.h"
#include "platform/logs.h"
#include "services/metrics_exposition.h"
#include "services/updata.h"

namespace tovrik {

App::App() : link_("", logTx), publisher_([this] { return redis_; }) {}

int App::Run(const std::string& invokedAs) {
  consolePrintln("\n\n\n\n\n" + ProgramBanner("start:"));
  // The stop signals are taken before anything of the start-up can start a thread (a Redis
  // client on sentinels watches them from one); the tasks start only once it has succeeded.
  return RunTasksUntilStopped([&](TaskTable& tasks) { return Start(invokedAs, tasks); },
                              [this] { Shutdown(); });
}

bool App::Start(const std::string& invokedAs, TaskTable& tasks) {
  if (!startUp(invokedAs)) return false;
  startTasks(tasks);
  return true;
}

void App::Shutdown() {
  link_.Shutdown();
}

bool App::startUp(const std::string& invokedAs) {
  if (auto failure = InitLoadIniConfig(invokedAs, ini_, cfg_)) {
    consolePrintln(*failure);
    return false;
  }
  InitLog(cfg_.dir4Log, kShortName, startedAt_);
  ReportConfigProblems(cfg_.problems);
  DLOG_PRINTLN("\n\n\n\n\n" + ProgramBanner("start "));

  // The historian opens its file before anything else does, so that a damaged file is moved
  // aside (and reported) once, here.
  if (!cfg_.historyFile.empty()) {
    HistorianSettings settings;
    settings.file = cfg_.historyFile;
    settings.retention = cfg_.historyRetention;
    historian_ = std::make_unique<Historian>(settings);
    historian_->Open();
  }
  // After the historian, which opens the database file first.
  std::vector<ConfigNote> notes;
  for (const ConfigProblem& p : cfg_.problems) notes.push_back({p.text(), p.what});
  alarms_.Start(
      cfg_.historyFile, cfg_.alarm, std::string("v") + kVersion, notes,
      [this](const std::string& payload) { (void)redis_->publish("topic:alarm", payload); });

  // The configuration file wins over the flags.
  const RedisSettings redis =
      cfg_.overrides.redisOver({args.redisAddr, args.redisDb, args.redisPass});
  counters_.RedisStarted();
  redis_ = ConnectRedis(redis, cfg_.redisSentinel, RedisLinkReport(&counters_, &alarms_));

  if (!buildBoilers()) return false;
  // Parsed now, so that the polling path never pays for it.
  (void)RdoTable();

  // The port is bound before any task runs: a controller that cannot serve the plant's
  // displays and control routes does not start.
  http.deps = HttpDeps{.boilers = &boilers_,
                       .store = &store_,
                       .link = &link_,
                       .alarms = &alarms_,
                       .historian = historian_.get(),
                       .weather = &weather_,
                       .counters = &counters_,
                       .metrics = [this] { return MetricsText(metricsSources()); }};
  if (Error err = http.Listen(ini_)) {
    consolePrintf("%s", http.ListenFailureText(err));
    return false;
  }
  return true;
}

MetricsSources App::metricsSources() const {
  MetricsSources s;
  s.boilers = &boilers_;
  s.store = &store_;
  s.link = &link_;
  s.services = &counters_;
  s.alarms = &alarms_;
  s.historian = historian_.get();
  s.version = kVersion;
  return s;
}

GlDeps App::boilerDeps() {
  GlDeps d;
  d.link = &link_;
  d.pollLink = &link_.polling();
  d.store = &store_;
  d.errtimes = &errtimes_;
  d.txErrMaxTimes = cfg_.txErrMaxTimes;
  d.dir4Dat = cfg_.dir4Dat;
  d.filePl = cfg_.file_pl;
  d.redis = &publisher_;
  d.changed = &changed_;
  d.txLog = &logTx;
  d.journal = [filePl = cfg_.file_pl, alarms = &alarms_](const std::string& gldm,
                                                         const std::string& sbdm,
                                                         const std::vector<std::string>& infos) {
    return save_bpqkz_log(filePl, WallClock::now(), gldm, sbdm, infos, alarms);
  };
  d.boilers = &boilers_;
  d.alarms = &alarms_;
  d.history = historian_.get();
  d.plantEnergy = &plantEnergy_;
  d.formulas = &formulas_;
  return d;
}

bool App::buildBoilers() {
  // The configuration file's start-485 wins over the flag's.
  if (cfg_.overrides.start485) {
    DLOG_PRINTLN("ini.start-485=", *cfg_.overrides.start485);
    args.start485 = *cfg_.overrides.start485;
  }
  DLOG_PRINTLN("start-485=", args.start485);
  std::optional<Tx485Args> bus = parse485Args(args.start485);
  if (!bus) {
    consolePrintf("无效参数:start-485server=%s\n", args.start485);
    if (args.printUsage) args.printUsage();
    return false;
  }

  link_.setComName(bus->com);
  // A boiler half built cannot be polled: a fault here is a failed start-up, as a bad
  // start-485 is.
  std::optional<std::string> what = escapedText([&] {
    for (int a : bus->addrs) {
      auto gl = std::make_unique<GuoLu>(static_cast<uint8_t>(a), boilerDeps());
      gl->Init(ini_);
      boilers_.push_back(std::move(gl));
    }
  });
  if (what) {
    consolePrintln("启动485主机失败:", *what);
    LOGERR_PRINTLN("启动485主机失败:", *what);
    return false;
  }
  logTx.Printf("启动485主机，连接[%s]与控制板[%s]通信...\n", bus->com, bus->list);
  return true;
}

void App::startTasks(TaskTable& tasks) {
  if (historian_)
    tasks.start("Historian", [h = historian_.get()](std::stop_token stop) { h->Run(stop); });
  tasks.start("StartHttpServer", [this](std::stop_token stop) { http.Serve(stop); });
  tasks.start("StartTqyb", [this](std::stop_token stop) {
    TqybSettings settings = TqybSettingsFrom(ini_, cfg_.dir4Dat);
    settings.archiveWatch = &alarms_;
    StartTqyb(settings, weather_, stop);
  });
  tasks.start("Subscribe_ctrl", [this](std::stop_token stop) {
    Subscribe_ctrl(*redis_, CtrlTarget{boilers_, alarms_}, stop);
  });
  tasks.start("Subscribe_rtd",
              [this](std::stop_token stop) { Subscribe_rtd(*redis_, boilers_, store_, stop); });
  tasks.start("AutoSaveDat", [this](std::stop_token stop) {
    AutoSaveDat(AutoSaveDatPath(cfg_.dir4Dat, boilers_), store_, kAutoSavePeriod, stop, &alarms_);
  });
  tasks.start("AlarmEventWriter", [this](std::stop_token stop) { alarms_.RunWriter(stop); });
  for (const auto& gl : boilers_) gl->StartSaveZscnl(tasks);
  tasks.start("StartSyncXtArgs", [this](std::stop_token stop) {
    StartSyncXtArgs(*redis_, GlPrefixes(boilers_), store_, kSyncXtArgsPeriod, stop);
  });
  tasks.start("StartTx485Server",
              [this](std::stop_token stop) { StartTx485Server(link_, boilers_, alarms_, stop); });
}

}  // namespace tovrik
