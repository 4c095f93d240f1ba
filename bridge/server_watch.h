// Tells when the server removes its tables (it stopped, or it restarts and
// makes them anew), and when a server has made a complete set again.
// Watched with inotify on the run folder, which holds the tables. The bridge's mappings
// show tables nobody writes any more once they were removed; it waits for
// the new server's tables and then starts itself afresh against them.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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
  };
  // Drains the events.
  Changes take();
  // A server's tables are all there: the device table with its set stamp
  // (the server writes it once every table of its set is made, so none is
  // left over from an earlier server), and the value, configuration and
  // event tables of every table prefix the device records name.
  bool tables_ready() const;
  // What became of the run folder watched since start().
  enum class Folder {
    kSame,      // still the folder at its path
    kReplaced,  // removed; another folder (or none yet) at its path
    kPinned,    // removed, and the path still shows it (a mount of the
                // removed folder, as a service's sandbox makes): a new
                // folder at the path cannot be seen from this process
  };
  // A removed folder seen at its path is taken for pinned only when a look
  // at least kPinnedAfter after the first still shows it: while a folder is
  // being removed, the path shows it without links for a moment (until
  // then it is kReplaced).
  static constexpr std::chrono::milliseconds kPinnedAfter{500};
  Folder folder();

 private:
  std::string object(const std::string& name) const;  // its path in the run folder
  int fd_ = -1;
  int folder_fd_ = -1;  // the watched folder itself (O_PATH)
  std::string folder_;  // the run folder
  std::string head_;  // "ksp.<instance>."
  // When a look first found the path showing a removed folder.
  std::optional<std::chrono::steady_clock::time_point> removed_shown_since_;
};

}  // namespace bridge
