// The tables of alarms and events, their writes in batches and their queries.
#include "services/alarm_event_db.h"

namespace tovrik {

namespace {

// Run at each open, so every statement must tolerate what already exists; a column added here does
// not reach a table created earlier. NULL in cleared or acked means it has not happened yet. The
// partial index alarm_open has the same condition as the first query of kept().
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS alarm ("
    " id INTEGER PRIMARY KEY, kind TEXT NOT NULL, key TEXT NOT NULL, gl TEXT, sb TEXT,"
    " text TEXT NOT NULL, value REAL, raised INTEGER NOT NULL, cleared INTEGER,"
    " acked INTEGER, acked_by TEXT);"
    "CREATE INDEX IF NOT EXISTS alarm_raised ON alarm(raised);"
    "CREATE INDEX IF NOT EXISTS alarm_open ON alarm(id) WHERE cleared IS NULL OR acked IS NULL;"
    "CREATE TABLE IF NOT EXISTS event ("
    " id INTEGER PRIMARY KEY, t INTEGER NOT NULL, source TEXT NOT NULL, gl TEXT, sb TEXT,"
    " action TEXT NOT NULL, value TEXT, result TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS event_t ON event(t);";

// Once set, cleared and acked stay: writes of one alarm may reach the queue out of order.
constexpr const char* kUpsertAlarm =
    "INSERT INTO alarm (id, kind, key, gl, sb, text, value, raised, cleared, acked, acked_by)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"
    " ON CONFLICT(id) DO UPDATE SET"
    " cleared = COALESCE(alarm.cleared, excluded.cleared),"
    " acked = COALESCE(alarm.acked, excluded.acked),"
    " acked_by = CASE WHEN alarm.acked IS NULL THEN excluded.acked_by ELSE alarm.acked_by END";

// The id is left out, so SQLite assigns it; events() uses it to order events of the same time.
constexpr const char* kInsertEvent =
    "INSERT INTO event (t, source, gl, sb, action, value, result)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Leaves earlier acknowledgements as they are, and the bound on id spares alarms numbered after
// the last one the request covers.
constexpr const char* kAckAll =
    "UPDATE alarm SET acked = ?1, acked_by = ?2 WHERE acked IS NULL AND id <= ?3";

// alarmFromRow reads these columns by position, so both must change together. The trailing space
// lets a WHERE clause be appended directly.
constexpr const char* kAlarmColumns =
    "SELECT id, kind, key, gl, sb, text, value, raised, cleared, acked, acked_by FROM alarm ";

// Stores an empty text as NULL. The view points into `s`, which must stay alive while the result
// is in use.
std::optional<std::string_view> textOrNull(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return std::string_view(s);
}

// The optional fields are set only when the column is not NULL, which keeps a missing value apart
// from a real 0.
Alarm alarmFromRow(const SqliteStatement& st) {
  Alarm a;
  a.id = st.int64(0);
  a.kind = st.text(1);
  a.key = st.text(2);
  a.gl = st.text(3);
  a.sb = st.text(4);
  a.text = st.text(5);
  if (!st.isNull(6)) a.value = st.real(6);
  a.raised = st.int64(7);
  if (!st.isNull(8)) a.cleared = st.int64(8);
  if (!st.isNull(9)) a.acked = st.int64(9);
  a.acked_by = st.text(10);
  return a;
}

// The three statements are reused for the whole batch, so each branch binds all parameters of its
// statement and no value of an earlier row carries over. The last branch takes whatever is neither
// Alarm nor Event to be AlarmAckAll; std::get would throw on a further alternative.
Error writeOne(SqliteStatement& upsert, SqliteStatement& insert, SqliteStatement& ackAll,
               const AlarmEventWrite& w) {
  if (const Alarm* a = std::get_if<Alarm>(&w)) {
    upsert.bind(1, a->id).bind(2, a->kind).bind(3, a->key).bind(4, textOrNull(a->gl));
    upsert.bind(5, textOrNull(a->sb)).bind(6, a->text).bind(7, a->value).bind(8, a->raised);
    upsert.bind(9, a->cleared).bind(10, a->acked).bind(11, textOrNull(a->acked_by));
    return upsert.run();
  }
  if (const Event* e = std::get_if<Event>(&w)) {
    insert.bind(1, e->t).bind(2, e->source).bind(3, textOrNull(e->gl)).bind(4, textOrNull(e->sb));
    insert.bind(5, e->action).bind(6, textOrNull(e->value)).bind(7, e->result);
    return insert.run();
  }
  const AlarmAckAll& all = std::get<AlarmAckAll>(w);
  ackAll.bind(1, all.acked).bind(2, all.by).bind(3, all.lastId);
  return ackAll.run();
}

}  // namespace

Error AlarmEventDb::open(const std::string& path, SqliteOpened* opened) {
  std::lock_guard g(mu_);
  if (Error err = db_.open(path, opened)) return err;
  // A database without its tables is of no use, so a schema error closes it again and isOpen()
  // does not report it as ready.
  if (Error err = db_.exec(kSchema)) {
    db_.close();
    return err;
  }
  return {};
}

bool AlarmEventDb::isOpen() const {
  std::lock_guard g(mu_);
  return db_.isOpen();
}

void AlarmEventDb::close() {
  std::lock_guard g(mu_);
  db_.close();
}

// Writes the batch in one transaction and in its given order, so either all of it is kept or none.
// The order matters: an AlarmAckAll with lastId 7 also acknowledges an alarm 7 inserted earlier in
// the same batch.
Error AlarmEventDb::write(const std::vector<AlarmEventWrite>& batch) {
  std::lock_guard g(mu_);
  if (!db_.isOpen()) return Error::make("database not open");
  // Prepared before the transaction begins, so that a failure here can return without a rollback.
  SqliteStatement upsert = db_.prepare(kUpsertAlarm);
  SqliteStatement insert = db_.prepare(kInsertEvent);
  SqliteStatement ackAll = db_.prepare(kAckAll);
  for (const SqliteStatement* st : {&upsert, &insert, &ackAll})
    if (!st->ok()) return st->error();
  if (Error err = db_.begin()) return err;
  for (const AlarmEventWrite& w : batch) {
    if (Error err = writeOne(upsert, insert, ackAll, w)) {
      db_.rollback();
      return err;
    }
  }
  // A failed commit can leave the transaction open in SQLite; without the rollback the next begin
  // would fail.
  if (Error err = db_.commit()) {
    db_.rollback();
    return err;
  }
  return {};
}

// Takes no lock itself: kept() and alarms() call it with mu_ held. `where` becomes part of the SQL
// text, so values belong in `args`, whose first element is bound to ?1.
std::pair<std::vector<Alarm>, Error> AlarmEventDb::selectAlarms(const std::string& where,
                                                                const std::vector<int64_t>& args) {
  std::vector<Alarm> out;
  if (!db_.isOpen()) return {out, Error::make("database not open")};
  SqliteStatement st = db_.prepare(std::string(kAlarmColumns) + where);
  if (!st.ok()) return {out, st.error()};
  for (size_t i = 0; i < args.size(); ++i) st.bind(static_cast<int>(i + 1), args[i]);
  SqliteStatement::Step step;
  while ((step = st.step()) == SqliteStatement::Step::kRow) out.push_back(alarmFromRow(st));
  // An error partway drops the rows gathered so far, so a partial list is not taken for a full
  // one.
  if (step == SqliteStatement::Step::kError) return {{}, st.error()};
  return {out, {}};
}

// Gives all alarms still open or unacknowledged, oldest id first, then up to `recent` finished
// ones, latest cleared first. The two conditions exclude each other, so no alarm appears twice.
// One lock spans the three queries, so write() cannot come between them.
std::pair<AlarmEventDb::Kept, Error> AlarmEventDb::kept(size_t recent) {
  std::lock_guard g(mu_);
  Kept k;
  auto [open, err] = selectAlarms("WHERE cleared IS NULL OR acked IS NULL ORDER BY id", {});
  if (err) return {k, err};
  auto [cleared, err2] = selectAlarms(
      "WHERE cleared IS NOT NULL AND acked IS NOT NULL ORDER BY cleared DESC, id DESC LIMIT ?1",
      {static_cast<int64_t>(recent)});
  if (err2) return {k, err2};
  k.alarms = std::move(open);
  k.alarms.insert(k.alarms.end(), cleared.begin(), cleared.end());
  // Taken over the whole table, as the highest id may belong to a finished alarm beyond the limit.
  // MAX over an empty table is NULL, which becomes 0.
  SqliteStatement st = db_.prepare("SELECT COALESCE(MAX(id), 0) FROM alarm");
  if (st.step() != SqliteStatement::Step::kRow) return {k, st.error()};
  k.lastId = st.int64(0);
  return {k, {}};
}

// Selects alarms whose active time overlaps the range. For 100 to 200, one raised at 50 and
// cleared at 120 is included, as is one raised at 50 and still open; one cleared at 99 or raised
// at 201 is not.
std::pair<std::vector<Alarm>, Error> AlarmEventDb::alarms(int64_t from, int64_t to, size_t limit) {
  std::lock_guard g(mu_);
  return selectAlarms(
      "WHERE raised <= ?2 AND (cleared IS NULL OR cleared >= ?1)"
      " ORDER BY raised DESC, id DESC LIMIT ?3",
      {from, to, static_cast<int64_t>(limit)});
}

std::pair<std::vector<Event>, Error> AlarmEventDb::events(int64_t from, int64_t to,
                                                          const std::string& gl, size_t limit) {
  std::lock_guard g(mu_);
  std::vector<Event> out;
  if (!db_.isOpen()) return {out, Error::make("database not open")};
  SqliteStatement st = db_.prepare(
      "SELECT t, source, gl, sb, action, value, result FROM event"
      " WHERE t >= ?1 AND t <= ?2 AND (?3 IS NULL OR gl = ?3)"
      " ORDER BY t DESC, id DESC LIMIT ?4");
  if (!st.ok()) return {out, st.error()};
  // An empty `gl` is bound as NULL, which switches the filter off and gives the events of all
  // values of gl. Both ends of the time range are included.
  st.bind(1, from).bind(2, to).bind(3, textOrNull(gl)).bind(4, static_cast<int64_t>(limit));
  SqliteStatement::Step step;
  while ((step = st.step()) == SqliteStatement::Step::kRow) {
    Event e;
    e.t = st.int64(0);
    e.source = st.text(1);
    e.gl = st.text(2);
    e.sb = st.text(3);
    e.action = st.text(4);
    e.value = st.text(5);
    e.result = st.text(6);
    out.push_back(std::move(e));
  }
  if (step == SqliteStatement::Step::kError) return {{}, st.error()};
  return {out, {}};
}

}  // namespace tovrik
