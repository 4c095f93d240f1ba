/*
 * Handles what the follower does after each poll while the server is away. poll_timeout caps the
 * wait so new tables are looked for often enough. went_away drains the watch's events and marks
 * the server away at its first removal. next then picks between waiting, ending and starting
 * afresh. Call went_away before next after each poll, since next acts only once away_ is set.
 * afresh_arguments builds the new command line, and start_afresh replaces the process image
 * through /proc/self/exe.
 */
#include "server_follow.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bridge_log.h"

namespace bridge {

int ServerFollow::poll_timeout(int wanted_ms) const {
  // While away, an unbounded (-1) or longer wait is cut to kAwayCheckMs and a shorter one is kept:
  // wanted 5000 gives 1000, wanted 200 gives 200.
  if (away_ && (wanted_ms < 0 || wanted_ms > kAwayCheckMs)) return kAwayCheckMs;
  return wanted_ms;
}

bool ServerFollow::went_away(bool events) {
  if (!events) return false;
  const ServerWatch::Changes changes = watch_.take();
  // take() runs at every readable poll, even while already away, so the events are always drained.
  // Only the first removal logs and returns true.
  if (!changes.removed || away_) return false;
  log_line("WARN", "the server removed its tables (stopped or restarting): %s", while_away_.c_str());
  away_ = true;
  return true;
}

ServerFollow::Next ServerFollow::next(bool events, bool timed_out) {
  // Nothing to look at while the server is present, or when the poll ended only for another
  // descriptor.
  if (!away_ || !(events || timed_out)) return Next::kWait;
  const ServerWatch::Folder folder = watch_.folder();
  if (folder == ServerWatch::Folder::kPinned) {
    log_line("WARN", "the server's run folder was removed: ending so that the service starts %s again",
             program_.c_str());
    return Next::kEnd;
  }
  // folder_replaced_ is never reset, so this warning is logged at most once per ServerFollow.
  if (folder == ServerWatch::Folder::kReplaced && !folder_replaced_) {
    folder_replaced_ = true;
    log_line("WARN", "the server's run folder was removed: waiting for the server's tables in a new one");
  }
  if (watch_.tables_ready()) {
    log_line("INFO", "the server made its tables again: starting afresh against them");
    return Next::kStartAfresh;
  }
  return Next::kWait;
}

std::vector<std::string> afresh_arguments(int argc, char** argv, const std::string& option, int given,
                                          int listened_on) {
  std::vector<std::string> words(argv, argv + argc);
  // A port given explicitly, or no port listened on, keeps argv unchanged.
  if (given != 0 || listened_on <= 0) return words;
  std::vector<std::string> kept;
  for (size_t i = 0; i < words.size(); ++i) {
    // Both the "option value" and "option=value" forms are dropped. For example, option "--port"
    // with argv {prog, --port, 0, -v} and listened_on 4321 gives {prog, -v, --port=4321}.
    if (words[i] == option) {
      ++i;  // and its value
      continue;
    }
    if (words[i].rfind(option + "=", 0) != 0) kept.push_back(words[i]);
  }
  kept.push_back(option + "=" + std::to_string(listened_on));
  return kept;
}

int start_afresh(std::vector<std::string> arguments) {
  std::vector<char*> again;
  // The pointers point into the strings of `arguments`, which this frame owns until execv.
  for (std::string& w : arguments) again.push_back(w.data());
  again.push_back(nullptr);
  execv("/proc/self/exe", again.data());
  // execv returns only when it failed.
  log_line("ERROR", "cannot start again against the server's new tables: %s", strerror(errno));
  return 3;
}

}  // namespace bridge
