// The value changes that could not go out live, kept on disk until they
// can: an SQLite database (`history.sqlite` in its folder) in WAL mode.
// Each change is one row that says which outlets still owe it (the JSON
// topics, the Sparkplug node); a row goes once every outlet has forwarded
// it. Bounded by size (the pages the rows take) and by age (the reading's
// time): the oldest rows go first, counted.
//
// Sync policy: every keep() is one transaction, committed before it
// returns, so a killed bridge loses nothing it kept (the changes of the
// notification it was reading at most). The write-ahead log is synced to
// the disk by a checkpoint at most one second after a commit (sync(), from
// the main loop's timer), so a power loss loses at most the last second.
//
// A database that cannot be read (not a database, corrupt) is moved aside
// as `history.sqlite.bad-<unix time>` and a new one is made; a store that
// cannot be opened or written (disk full, read-only folder) reports each
// failure and takes nothing until a later keep succeeds: the bridge runs
// without it. Errors come as -1 with the reason; nothing here throws.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "channel_watch.h"

struct sqlite3;
struct sqlite3_stmt;

namespace bridge {

// The outlets a row can be owed to (a bit each).
enum HistoryOutlet : unsigned { kHistoryJson = 1, kHistorySparkplug = 2 };

// One kept change: a channel's reading and what its messages need.
struct HistoryRow {
  int64_t id = 0;       // order of keeping, from 1
  uint64_t time = 0;    // the reading's time (FILETIME)
  unsigned outlets = 0;  // HistoryOutlet bits still owed
  std::string device;   // device name, "IMP_1"
  std::string prefix;   // "AI"
  int channel = 0;
  uint32_t status = 0;
  float value = 0;
  bool error_reading = false;
  int error_code = 0;
  bool status_changed = false;  // the status word changed with this reading
  bool digital = false;
  std::string tag, description, units, high_text, low_text;
};

// A reading as a row owed to `outlets`, and back (for device index `device`).
HistoryRow history_row(const ChannelReading& r, const std::string& device, bool status_changed, unsigned outlets);
ChannelReading history_reading(const HistoryRow& row, int device);

struct HistoryFigures {
  uint64_t kept = 0;            // rows written
  uint64_t dropped_size = 0;    // oldest rows dropped for the size bound
  uint64_t dropped_age = 0;     // rows dropped for the age bound
  uint64_t dropped_failed = 0;  // changes that could not be written
  uint64_t errors = 0;          // failed operations
  uint64_t rows = 0;            // rows held now
  uint64_t bytes = 0;           // bytes the rows take now (used pages)
  bool failing = false;         // the last write failed
};

class HistoryStore {
 public:
  HistoryStore(std::string folder, uint64_t max_bytes, uint64_t max_age_s);
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Opens (or makes) the database. 0; -1 with the reason when it cannot be
  // used at all (the bridge then runs without it). A bad file is moved
  // aside and started afresh: 0, with what happened in `note`.
  int open(std::string* error, std::string* note);
  bool is_open() const { return db_ != nullptr; }
  std::string path() const { return folder_ + "/history.sqlite"; }

  // Keeps `rows` (their outlets set) in one transaction, then applies the
  // bounds at `now` (FILETIME). 0, or -1 with the reason (nothing kept).
  int keep(const std::vector<HistoryRow>& rows, uint64_t now, std::string* error);
  // Whether any row is owed to `outlet`.
  bool owes(HistoryOutlet outlet);
  // The oldest rows owed to `outlet` after row `after`, at most `limit`,
  // in the order they were kept.
  std::vector<HistoryRow> next(HistoryOutlet outlet, int64_t after, size_t limit);
  // `outlet` forwarded every row up to `up_to` (those up to `after` were
  // marked before: only the rows after it are looked at). 0, or -1 with
  // the reason.
  int forwarded(HistoryOutlet outlet, int64_t up_to, std::string* error, int64_t after = 0);
  // Checkpoints the write-ahead log when a commit waits for one (see the
  // sync policy). True when one was done or none was needed.
  bool sync();
  bool sync_due() const { return unsynced_; }

  const HistoryFigures& figures() const { return figures_; }

 private:
  int open_file(std::string* error);
  void close_db();
  bool exec(const char* sql, std::string* error);
  uint64_t used_bytes();
  int apply_bounds(uint64_t now, std::string* error);
  void refresh_rows();
  std::string sqlite_error(const char* what) const;

  std::string folder_;
  uint64_t max_bytes_, max_age_s_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  bool unsynced_ = false;
  HistoryFigures figures_;
};

// A size as the settings give it: bytes, or with K, M or G (1024s).
// False when it is not one.
bool parse_size_text(const std::string& text, uint64_t* bytes);
// A duration: seconds, or with s, m, h or d. False when it is not one.
bool parse_duration_text(const std::string& text, uint64_t* seconds);

}  // namespace bridge
