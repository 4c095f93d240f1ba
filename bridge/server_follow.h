// Follows the server through a stop or a restart for a program that reads
// its tables: notes when the server removes them, and while it is away
// decides at each look whether to wait, to end (its run folder was removed
// where this process cannot see a new one) or to start afresh against the
// new server's tables; then starts the program afresh in the same process.
#pragma once
#include <string>
#include <vector>

#include "server_watch.h"

namespace bridge {

class ServerFollow {
 public:
  // `program` names the program in the lines logged ("the bridge"),
  // `while_away` what it does until the server is back.
  ServerFollow(std::string program, std::string while_away)
      : program_(std::move(program)), while_away_(std::move(while_away)) {}
  // 0, or -1 with the reason in `error`.
  int start(std::string* error) { return watch_.start(error); }
  int fd() const { return watch_.fd(); }
  // The server removed its tables; the program waits for new ones.
  bool away() const { return away_; }

  // How long a poll may wait, given what the program itself wants (-1:
  // no bound). While the server is away its new tables are looked for at
  // every event of the run folder and once a second besides: the set stamp
  // is written without an event, and a run folder made anew is not the
  // one watched.
  static constexpr int kAwayCheckMs = 1000;
  int poll_timeout(int wanted_ms) const;

  // After a poll: `events` fd() was readable. True when the server has
  // just removed its tables (logged; the program shows itself without it).
  bool went_away(bool events);

  enum class Next {
    kWait,         // present, or away and not back yet
    kEnd,          // away, and its run folder pinned: end with 3 so that the service starts the program again
    kStartAfresh,  // a server made its tables again
  };
  // After went_away(): `timed_out` the poll ended without an event.
  Next next(bool events, bool timed_out);

 private:
  ServerWatch watch_;
  std::string program_, while_away_;
  bool away_ = false;
  bool folder_replaced_ = false;  // said once
};

// The command line a program starts afresh with (after the server made its
// tables anew): argv as it was given, except that a listener `option` given
// as 0 (any free port) keeps the port it listened on, so that its clients
// find the new program image where they found the old one.
std::vector<std::string> afresh_arguments(int argc, char** argv, const std::string& option, int given,
                                          int listened_on);

// Starts this program again from its beginning (the same process, a new
// image, nothing mapped of the old tables) with `arguments` (made by
// afresh_arguments). Returns only when it could not: 3, logged.
int start_afresh(std::vector<std::string> arguments);

}  // namespace bridge
