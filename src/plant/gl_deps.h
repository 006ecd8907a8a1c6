// What a boiler reaches outside itself through (`GlDeps`), shared by GuoLu and its parts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plant/reply_decoder.h"
#include "platform/error.h"
#include "platform/timefmt.h"

namespace tovrik {

class Link;
class BoilerEvents;
class SampleSink;
class MyFileLog;
class Publisher;
class Rtd;
class GuoLu;
class TaskTable;
class ChangedPlMap;
class PlantEnergyTotal;
class CorrectionFormulas;

using BoilerList = std::vector<std::unique_ptr<GuoLu>>;

// The composition root (app.cpp) wires in the process's link, store, Redis publisher, pending
// changes, transmission log, control journal, boiler list, alarms, historian, settings and
// the state the boilers share; tests wire their own. A boiler built without them can load
// its configuration and answer lookups, nothing more; without a task table it runs no saver.
struct GlDeps {
  Link* link = nullptr;      // operators' commands
  Link* pollLink = nullptr;  // the polling cycle's exchanges (the same bus, its own turns)
  Rtd* store = nullptr;
  // Per decoded item name: how many replies carried a no-value marker for it, across the
  // boilers; touched by the polling task only. Without one a read counts for itself.
  ErrTimesMap* errtimes = nullptr;
  // Failed fixed reads in a row after which a board's values are marked disconnected.
  int txErrMaxTimes = 5;
  std::string dir4Dat{};  // the data directory: the energy files
  std::string filePl{};   // the control journal replayed at start
  Publisher* redis = nullptr;
  ChangedPlMap* changed = nullptr;  // pending set-frequency changes of all boilers
  MyFileLog* txLog = nullptr;
  // Appends one control journal record (boiler code, device code, action and value); the
  // setting operations call it in their turn, so it sees them in the order the wire does.
  std::function<Error(const std::string&, const std::string&, const std::vector<std::string>&)>
      journal = nullptr;
  NowFn now = systemNow;                // wall clock: limit-read period, resends, energy
  const BoilerList* boilers = nullptr;  // where a fixed read finds the boiler it answers
  TaskTable* tasks = nullptr;           // where Init starts the energy saver
  BoilerEvents* alarms = nullptr;       // told of limits, lost boards and inverter alarms
  SampleSink* history = nullptr;        // where good fixed reads leave their samples; optional
  // The plant-wide energy total the boilers' steps add to; without one a boiler keeps its
  // own (a plant of one). Set before the boiler's first energy step.
  PlantEnergyTotal* plantEnergy = nullptr;
  // The correction formulas of the section "formular", loaded by the first boiler that is
  // initialised; without them a boiler loads and keeps its own.
  CorrectionFormulas* formulas = nullptr;
};

}  // namespace tovrik
