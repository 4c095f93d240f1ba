/*
 * Keeps value changes in an SQLite database and gives them back to each outlet in id order. open()
 * checks the file and moves a bad one aside before it sets the journal and schema. keep() inserts
 * a batch and applies the age and size bounds in the same transaction. next() and forwarded() let
 * a forwarder read rows after a given id and then clear its outlet bit over an id range, deleting
 * rows no outlet still owes. figures_.rows is kept in memory and is counted again from the table
 * after any rollback. The size and duration parsers bound their results so that later arithmetic
 * cannot overflow.
 */
#include "history_store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "dm/paths.h"
#include "dm/timestamp.h"

namespace bridge {

namespace {

// AUTOINCREMENT keeps ids from being reused after deletes, so the id ranges a forwarder remembers
// stay valid; the time index serves the age bound's delete.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS changes("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER NOT NULL, outlets INTEGER NOT NULL,"
    " device TEXT NOT NULL, prefix TEXT NOT NULL, channel INTEGER NOT NULL, status INTEGER NOT NULL,"
    " value REAL, error_code INTEGER, status_changed INTEGER NOT NULL, digital INTEGER NOT NULL,"
    " tag TEXT, description TEXT, units TEXT, high_text TEXT, low_text TEXT);"
    "CREATE INDEX IF NOT EXISTS changes_time ON changes(time);";

// The order matches the column indexes 0 to 15 that next() reads.
constexpr const char* kColumns =
    "id, time, outlets, device, prefix, channel, status, value, error_code, status_changed, digital, tag, "
    "description, units, high_text, low_text";

// FILETIME ticks (100 ns) per second.
constexpr uint64_t kTicksPerSecond = 10000000;

std::string column_text(sqlite3_stmt* s, int i) {
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? reinterpret_cast<const char*>(t) : "";
}

// A prepared statement that is finalised on every way out.
struct Statement {
  sqlite3_stmt* s = nullptr;
  ~Statement() { sqlite3_finalize(s); }
};

}  // namespace

HistoryRow history_row(const ChannelReading& r, const std::string& device, bool status_changed, unsigned outlets) {
  HistoryRow h;
  // A reading with no time is stamped with the current time, so the age bound always has a time to
  // go by.
  h.time = r.filetime ? r.filetime : dm_FileTimeNow();
  h.outlets = outlets;
  h.device = device;
  h.prefix = r.prefix;
  h.channel = r.channel;
  h.status = r.status;
  h.value = r.value;
  h.error_reading = r.error_reading;
  h.error_code = r.error_code;
  h.status_changed = status_changed;
  h.digital = r.info().digital;
  h.tag = r.info().tag();
  h.description = r.info().description();
  h.units = r.info().units();
  h.high_text = r.info().high_text();
  h.low_text = r.info().low_text();
  return h;
}

ChannelReading history_reading(const HistoryRow& h, int device) {
  ChannelReading r;
  r.device = device;
  r.prefix = h.prefix;
  r.channel = h.channel;
  r.status = h.status;
  r.value = h.value;
  r.filetime = h.time;
  r.error_reading = h.error_reading;
  r.error_code = h.error_code;
  ChannelInfo info;
  info.digital = h.digital;
  info.set_texts(h.tag, h.description, h.units, h.high_text, h.low_text);
  // Each restored reading gets its own channel info built from the row's texts, shared as const.
  r.conf = std::make_shared<const ChannelInfo>(std::move(info));
  return r;
}

HistoryStore::HistoryStore(std::string folder, uint64_t max_bytes, uint64_t max_age_s)
    : folder_(std::move(folder)), max_bytes_(max_bytes), max_age_s_(max_age_s) {}

HistoryStore::~HistoryStore() {
  // Checkpointing before close keeps the last commits from waiting in the log.
  if (db_ && unsynced_) sync();
  close_db();
}

void HistoryStore::close_db() {
  // The insert statement is finalised before the close, because SQLite refuses to close a
  // connection that still has unfinalised statements.
  sqlite3_finalize(insert_);
  insert_ = nullptr;
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

std::string HistoryStore::sqlite_error(const char* what) const {
  return std::string(what) + " " + path() + ": " + (db_ ? sqlite3_errmsg(db_) : "no database");
}

bool HistoryStore::exec(const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  // `error` may be null: callers that roll back after a failure ignore the reason.
  if (error) *error = "history store " + path() + ": " + (message ? message : sqlite3_errmsg(db_));
  sqlite3_free(message);
  return false;
}

// Returns 0 when the database is ready, 1 when the file is not a database or is damaged (the
// reason in `error`), and -1 for any other failure.
int HistoryStore::open_file(std::string* error) {
  const std::string file = path();
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    *error = sqlite_error("cannot open the history store");
    close_db();
    return -1;
  }
  // With extended codes on, a result carries extra bits above the low byte, which is why the check
  // below masks with 0xff.
  sqlite3_extended_result_codes(db_, 1);
  // Another process holding it (a second bridge on the same folder) is
  // waited for a little, not taken for a failure at once.
  sqlite3_busy_timeout(db_, 2000);
  // The check reads every page: a file that is not a database, or a
  // damaged one, shows here rather than at the first write.
  Statement check;
  std::string verdict;
  int rc = sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &check.s, nullptr);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(check.s)) == SQLITE_ROW) verdict += column_text(check.s, 0);
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) {
    // The message can never be "ok", so a file that is not a database or is damaged takes the
    // moved-aside path below.
    verdict = sqlite3_errmsg(db_);
    // Only a file that is not a database or is damaged is moved aside; a
    // busy or unreadable one is an error of its own.
    if ((rc & 0xff) != SQLITE_NOTADB && (rc & 0xff) != SQLITE_CORRUPT) {
      *error = sqlite_error("cannot read the history store");
      return -1;
    }
  }
  if (verdict != "ok") {
    *error = verdict;
    return 1;  // bad: the caller moves it aside
  }
  // In WAL mode, synchronous=NORMAL lets a commit return without syncing; the sync happens at
  // checkpoints, which the sync policy relies on.
  if (!exec("PRAGMA journal_mode=WAL", error) || !exec("PRAGMA synchronous=NORMAL", error) ||
      !exec("PRAGMA wal_autocheckpoint=256", error) || !exec("PRAGMA journal_size_limit=1048576", error) ||
      !exec(kSchema, error))
    return -1;
  // Prepared once and reused by every keep(); close_db() finalises it.
  if (sqlite3_prepare_v2(db_,
                         "INSERT INTO changes(time, outlets, device, prefix, channel, status, value, error_code, "
                         "status_changed, digital, tag, description, units, high_text, low_text) "
                         "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                         -1, &insert_, nullptr) != SQLITE_OK) {
    *error = sqlite_error("cannot use the history store");
    return -1;
  }
  return 0;
}

int HistoryStore::open(std::string* error, std::string* note) {
  // Closing first lets open() be called again, for instance from keep() after a failure, without
  // leaking a connection.
  close_db();
  if (dm_MakeFolders(folder_.c_str()) != 0) {
    *error = "cannot make the history store's folder " + folder_ + ": " + strerror(errno);
    return -1;
  }
  std::string why;
  int rc = open_file(&why);
  if (rc == 1) {
    // Not a database, or a damaged one: kept aside for a look, a new one
    // made in its place.
    close_db();
    const std::string aside = path() + ".bad-" + std::to_string(time(nullptr));
    if (rename(path().c_str(), aside.c_str()) != 0) {
      *error = "the history store " + path() + " cannot be read (" + why + ") and cannot be moved aside: " +
               strerror(errno);
      return -1;
    }
    // The log and shared-memory files go along with the file they belong to, so the new database
    // does not start beside the old file's log.
    for (const char* tail : {"-wal", "-shm"}) {
      const std::string side = path() + tail;
      if (access(side.c_str(), F_OK) == 0) rename(side.c_str(), (aside + tail).c_str());
    }
    *note = "the history store " + path() + " could not be read (" + why + "): moved aside as " + aside +
            ", started afresh";
    rc = open_file(&why);
    // A fresh file that still fails its check is reported as an error rather than moved aside
    // again.
    if (rc == 1) why = "a new database fails its check: " + why;
  }
  if (rc != 0) {
    close_db();
    *error = why;
    return -1;
  }
  // The row count is needed first, since apply_bounds estimates from it how many rows to drop.
  refresh_rows();
  // Rows that grew too old while the bridge was stopped go now, not at the
  // first change after the start.
  std::string bound_error;
  if (exec("BEGIN IMMEDIATE", &bound_error)) {
    if (apply_bounds(dm_FileTimeNow(), &bound_error) == 0 && exec("COMMIT", &bound_error)) {
      figures_.bytes = used_bytes();
      return 0;
    }
    // The rollback undoes the deletes that apply_bounds already subtracted from the row count, so
    // the count is read again from the table.
    exec("ROLLBACK", nullptr);
    refresh_rows();
  }
  // A failed bound does not stop the store from being used: open() still returns 0, and the reason
  // goes into the note.
  ++figures_.errors;
  *note += (note->empty() ? "" : "; ") + std::string("cannot bound the history store: ") + bound_error;
  figures_.bytes = used_bytes();
  return 0;
}

// When the count cannot be read, the previous figure stays.
void HistoryStore::refresh_rows() {
  Statement s;
  if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM changes", -1, &s.s, nullptr) == SQLITE_OK &&
      sqlite3_step(s.s) == SQLITE_ROW)
    figures_.rows = static_cast<uint64_t>(sqlite3_column_int64(s.s, 0));
}

uint64_t HistoryStore::used_bytes() {
  auto pragma = [this](const char* sql) -> uint64_t {
    Statement s;
    if (sqlite3_prepare_v2(db_, sql, -1, &s.s, nullptr) != SQLITE_OK || sqlite3_step(s.s) != SQLITE_ROW) return 0;
    return static_cast<uint64_t>(sqlite3_column_int64(s.s, 0));
  };
  const uint64_t pages = pragma("PRAGMA page_count"), free_pages = pragma("PRAGMA freelist_count");
  return (pages > free_pages ? pages - free_pages : 0) * pragma("PRAGMA page_size");
}

// Runs inside the caller's transaction, so a rollback also undoes its deletes.
int HistoryStore::apply_bounds(uint64_t now, std::string* error) {
  // The guard keeps the cutoff from wrapping below zero; with 86400 s, rows older than now −
  // 864,000,000,000 ticks go.
  if (max_age_s_ > 0 && now > max_age_s_ * kTicksPerSecond) {
    Statement s;
    if (sqlite3_prepare_v2(db_, "DELETE FROM changes WHERE time < ?", -1, &s.s, nullptr) != SQLITE_OK) {
      *error = sqlite_error("cannot bound the history store");
      return -1;
    }
    sqlite3_bind_int64(s.s, 1, static_cast<sqlite3_int64>(now - max_age_s_ * kTicksPerSecond));
    if (sqlite3_step(s.s) != SQLITE_DONE) {
      *error = sqlite_error("cannot bound the history store");
      return -1;
    }
    const auto n = static_cast<uint64_t>(sqlite3_changes(db_));
    figures_.dropped_age += n;
    // min keeps the count from wrapping when it was already low.
    figures_.rows -= std::min(figures_.rows, n);
  }
  // The oldest rows go until the rows' pages fit; the count to drop is
  // estimated from the average row, at least one each round.
  uint64_t used = used_bytes();
  while (used > max_bytes_ && figures_.rows > 0) {
    const uint64_t excess = used - max_bytes_;
    // The share of rows in proportion to the excess: 10,000 rows using 12 MiB against a 10 MiB
    // bound give 10,000 × 2/12 + 1 = 1667, more than the floor of 10,000/64 + 1 = 157.
    uint64_t n = figures_.rows * excess / used + 1;
    n = std::max<uint64_t>(n, figures_.rows / 64 + 1);
    Statement s;
    if (sqlite3_prepare_v2(db_, "DELETE FROM changes WHERE id IN (SELECT id FROM changes ORDER BY id LIMIT ?)", -1,
                           &s.s, nullptr) != SQLITE_OK) {
      *error = sqlite_error("cannot bound the history store");
      return -1;
    }
    sqlite3_bind_int64(s.s, 1, static_cast<sqlite3_int64>(n));
    if (sqlite3_step(s.s) != SQLITE_DONE) {
      *error = sqlite_error("cannot bound the history store");
      return -1;
    }
    const auto gone = static_cast<uint64_t>(sqlite3_changes(db_));
    figures_.dropped_size += gone;
    figures_.rows -= std::min(figures_.rows, gone);
    // Stops when nothing could be deleted, so the loop cannot spin forever on a size that will not
    // shrink.
    if (gone == 0) break;
    // Deleted pages go to the freelist, which used_bytes() leaves out, so the measure drops after
    // each round.
    used = used_bytes();
  }
  figures_.bytes = used;
  return 0;
}

int HistoryStore::keep(const std::vector<HistoryRow>& rows, uint64_t now, std::string* error) {
  // A store whose open failed is tried again at every keep, so it recovers once the disk or folder
  // allows it.
  if (!db_) {
    std::string note;
    if (open(error, &note) != 0) {
      ++figures_.errors;
      figures_.dropped_failed += rows.size();
      figures_.failing = true;
      return -1;
    }
  }
  // The rollback drops the whole batch, so every row in it counts as failed, and the row count is
  // read again because apply_bounds may already have changed it.
  auto fail = [&](const std::string& why) {
    *error = why;
    exec("ROLLBACK", nullptr);
    refresh_rows();
    ++figures_.errors;
    figures_.dropped_failed += rows.size();
    figures_.failing = true;
    return -1;
  };
  if (!exec("BEGIN IMMEDIATE", error)) return fail(*error);
  for (const HistoryRow& r : rows) {
    sqlite3_stmt* s = insert_;
    sqlite3_reset(s);
    // Cleared bindings read as NULL, so a NaN value or a reading without an error stores NULL
    // rather than the previous row's value.
    sqlite3_clear_bindings(s);
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(r.time));
    sqlite3_bind_int(s, 2, static_cast<int>(r.outlets));
    sqlite3_bind_text(s, 3, r.device.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 4, r.prefix.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 5, r.channel);
    sqlite3_bind_int64(s, 6, r.status);
    // NaN has no REAL form in SQLite: kept as NULL.
    if (!std::isnan(r.value)) sqlite3_bind_double(s, 7, r.value);
    // A NULL error_code is what marks a row as not an error reading; next() reads it back the same
    // way.
    if (r.error_reading) sqlite3_bind_int(s, 8, r.error_code);
    sqlite3_bind_int(s, 9, r.status_changed ? 1 : 0);
    sqlite3_bind_int(s, 10, r.digital ? 1 : 0);
    int i = 11;
    for (const std::string* t : {&r.tag, &r.description, &r.units, &r.high_text, &r.low_text})
      sqlite3_bind_text(s, i++, t->c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_DONE) {
      const std::string why = sqlite_error("cannot write to the history store");
      // The statement is reset so that it does not stay mid-step during the rollback.
      sqlite3_reset(s);
      return fail(why);
    }
  }
  sqlite3_reset(insert_);
  // Counted before the bounds, which size their deletes from the count; new rows may be dropped at
  // once if they alone exceed the size bound.
  figures_.rows += rows.size();
  if (apply_bounds(now, error) != 0) return fail(*error);
  if (!exec("COMMIT", error)) return fail(*error);
  figures_.kept += rows.size();
  figures_.failing = false;
  // Tells sync() that a commit is waiting for a checkpoint.
  unsynced_ = true;
  return 0;
}

bool HistoryStore::owes(HistoryOutlet outlet) {
  // The in-memory count spares a query when nothing is held; a statement that cannot be prepared
  // reads as nothing owed.
  if (!db_ || figures_.rows == 0) return false;
  Statement s;
  if (sqlite3_prepare_v2(db_, "SELECT 1 FROM changes WHERE (outlets & ?) != 0 LIMIT 1", -1, &s.s, nullptr) !=
      SQLITE_OK)
    return false;
  sqlite3_bind_int(s.s, 1, static_cast<int>(outlet));
  return sqlite3_step(s.s) == SQLITE_ROW;
}

std::vector<HistoryRow> HistoryStore::next(HistoryOutlet outlet, int64_t after, size_t limit) {
  std::vector<HistoryRow> out;
  if (!db_) return out;
  Statement s;
  const std::string sql =
      std::string("SELECT ") + kColumns + " FROM changes WHERE id > ? AND (outlets & ?) != 0 ORDER BY id LIMIT ?";
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s.s, nullptr) != SQLITE_OK) return out;
  // Binding `after` lets a forwarder page through rows it has sent but that are not marked yet.
  sqlite3_bind_int64(s.s, 1, after);
  sqlite3_bind_int(s.s, 2, static_cast<int>(outlet));
  sqlite3_bind_int64(s.s, 3, static_cast<sqlite3_int64>(limit));
  while (sqlite3_step(s.s) == SQLITE_ROW) {
    HistoryRow r;
    r.id = sqlite3_column_int64(s.s, 0);
    r.time = static_cast<uint64_t>(sqlite3_column_int64(s.s, 1));
    r.outlets = static_cast<unsigned>(sqlite3_column_int(s.s, 2));
    r.device = column_text(s.s, 3);
    r.prefix = column_text(s.s, 4);
    r.channel = sqlite3_column_int(s.s, 5);
    r.status = static_cast<uint32_t>(sqlite3_column_int64(s.s, 6));
    // A NULL value is returned as NaN, the value keep() stored as NULL.
    r.value = sqlite3_column_type(s.s, 7) == SQLITE_NULL ? NAN : static_cast<float>(sqlite3_column_double(s.s, 7));
    r.error_reading = sqlite3_column_type(s.s, 8) != SQLITE_NULL;
    // For a NULL column this reads 0, so rows with no error keep error_code at 0.
    r.error_code = sqlite3_column_int(s.s, 8);
    r.status_changed = sqlite3_column_int(s.s, 9) != 0;
    r.digital = sqlite3_column_int(s.s, 10) != 0;
    r.tag = column_text(s.s, 11);
    r.description = column_text(s.s, 12);
    r.units = column_text(s.s, 13);
    r.high_text = column_text(s.s, 14);
    r.low_text = column_text(s.s, 15);
    out.push_back(std::move(r));
  }
  return out;
}

int HistoryStore::forwarded(HistoryOutlet outlet, int64_t up_to, std::string* error, int64_t after) {
  // With no database there is nothing to mark, and this counts as success.
  if (!db_) return 0;
  Statement update, remove;
  if (!exec("BEGIN IMMEDIATE", error)) {
    ++figures_.errors;
    return -1;
  }
  // A range of ids: rows another outlet still owes stay, and are not
  // looked at again at every call.
  bool ok = sqlite3_prepare_v2(db_,
                               "UPDATE changes SET outlets = outlets & ~? WHERE id > ? AND id <= ? AND "
                               "(outlets & ?) != 0",
                               -1, &update.s, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db_, "DELETE FROM changes WHERE id > ? AND id <= ? AND outlets = 0", -1, &remove.s,
                               nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_bind_int(update.s, 1, static_cast<int>(outlet));
    sqlite3_bind_int64(update.s, 2, after);
    sqlite3_bind_int64(update.s, 3, up_to);
    sqlite3_bind_int(update.s, 4, static_cast<int>(outlet));
    sqlite3_bind_int64(remove.s, 1, after);
    sqlite3_bind_int64(remove.s, 2, up_to);
    ok = sqlite3_step(update.s) == SQLITE_DONE && sqlite3_step(remove.s) == SQLITE_DONE;
  }
  if (ok) {
    // sqlite3_changes reports the most recent statement, the delete, so `gone` is the number of
    // rows removed; it is read before COMMIT.
    const auto gone = static_cast<uint64_t>(sqlite3_changes(db_));
    ok = exec("COMMIT", error);
    // The row count drops only after the commit holds.
    if (ok) figures_.rows -= std::min(figures_.rows, gone);
  } else {
    *error = sqlite_error("cannot mark rows forwarded in");
  }
  if (!ok) {
    exec("ROLLBACK", nullptr);
    ++figures_.errors;
    return -1;
  }
  unsynced_ = true;
  figures_.bytes = used_bytes();
  return 0;
}

bool HistoryStore::sync() {
  if (!db_ || !unsynced_) return true;
  // PASSIVE: copies what no reader holds and syncs the log and the
  // database; it never waits.
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) != SQLITE_OK) {
    ++figures_.errors;
    return false;
  }
  unsynced_ = false;
  return true;
}

namespace {
// A unit suffix and the number of base units it multiplies by.
struct Unit {
  const char* suffix;
  uint64_t factor;
};
// A whole number with one of `units` after it (or none: factor 1), whose
// product stays within `most`.
template <size_t N>
bool parse_with_unit(const std::string& text, const Unit (&units)[N], uint64_t most, uint64_t* out) {
  // Requiring a leading digit rejects the whitespace and signs that strtoull would accept; a "-1"
  // would otherwise wrap to a huge value.
  if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = strtoull(text.c_str(), &end, 10);
  // strtoull sets ERANGE for a number that does not fit.
  if (errno != 0) return false;
  uint64_t factor = 0;
  // No suffix means a factor of 1; an unknown suffix leaves the factor at 0 and is rejected, so
  // "10M" gives 10 × 1048576 but "10X" is refused.
  if (*end == '\0') factor = 1;
  for (const Unit& u : units)
    if (strcmp(end, u.suffix) == 0) factor = u.factor;
  // Dividing `most` instead of multiplying keeps the check itself from overflowing.
  if (factor == 0 || n > most / factor) return false;
  *out = n * factor;
  return true;
}
}  // namespace

bool parse_size_text(const std::string& text, uint64_t* bytes) {
  // Each suffix works in either case; for sizes, "m" means mebibytes.
  static const Unit units[] = {{"K", 1024}, {"k", 1024}, {"M", 1 << 20}, {"m", 1 << 20}, {"G", 1 << 30}, {"g", 1 << 30}};
  return parse_with_unit(text, units, UINT64_MAX, bytes);
}

bool parse_duration_text(const std::string& text, uint64_t* seconds) {
  static const Unit units[] = {{"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}};
  // The bound keeps max_age_s_ × kTicksPerSecond in apply_bounds within 64 bits; here "m" means
  // minutes.
  return parse_with_unit(text, units, UINT64_MAX / kTicksPerSecond, seconds);
}

}  // namespace bridge
