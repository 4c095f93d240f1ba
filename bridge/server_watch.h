// Tells when the server removes its tables (it stopped, or it restarts and
// makes them anew), and when a server has made a complete set again.
// Watched with inotify on the run folder, which holds the tables. The bridge's mappings
// show tables nobody writes any more once they were removed; it waits for
// the new server's tables and then starts itself afresh against them.
#pragma once
#include <string>

namespace bridge {

class ServerWatch {
 public:
  ~ServerWatch();
  // 0, or -1 with the reason in `error`.
  int start(std::string* error);
  int fd() const { return fd_; }
  struct Changes {
    bool removed = false;  // the device table went
    bool created = false;  // one of the instance's objects was made
    bool folder_gone = false;  // the run folder was removed: watching it is over
  };
  // Drains the events.
  Changes take();
  // A server's tables are all there: the device table, the processor
  // table made after it (so the device records are written), and the
  // event table (the last made of a prefix's three) of every table prefix
  // the device records name, each made no earlier than the device table,
  // so none is left over from an earlier server.
  bool tables_ready() const;

 private:
  std::string object(const std::string& name) const;  // its path in the run folder
  int fd_ = -1;
  std::string folder_;  // the run folder
  std::string head_;  // "ksp.<instance>."
};

}  // namespace bridge
