/*
 * Reads a user name and a password from the first two lines of a file, after checking that the
 * file is a regular file, belongs to the effective user, has no group or other permission bits and
 * is at most 4096 bytes long. A failure returns -1 with a message naming the path.
 */
#include "credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace bridge {

namespace {

// Returns the text from *at up to the next newline without a trailing CR, and moves *at past the
// newline. At the end of the text it returns empty, so a file without a second line gives an empty
// password.
std::string next_line(const std::string& text, size_t* at) {
  size_t end = text.find('\n', *at);
  if (end == std::string::npos) end = text.size();
  std::string line = text.substr(*at, end - *at);
  *at = end < text.size() ? end + 1 : end;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

int read_credentials(const std::string& path, Credentials* out, std::string* error) {
  // Opened first, then examined, so the checks apply to the file read.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *error = "credentials file " + path + ": " + strerror(errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = "credentials file " + path + " is not a regular file";
    return -1;
  }
  if (st.st_uid != geteuid()) {
    close(fd);
    *error = "credentials file " + path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    return -1;
  }
  // 077 catches any group or other bit; mode 0640 is refused and reported as "0640".
  if (st.st_mode & 077) {
    close(fd);
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *error = "credentials file " + path + " is open to its group or others (mode " + mode +
             "); make it readable by the service only (chmod 600)";
    return -1;
  }
  std::string text;
  char buf[512];
  // Retries a read interrupted by EINTR, and stops as soon as more than 4096 bytes have arrived
  // rather than reading a large file to its end.
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > 4096) break;
  }
  close(fd);
  if (text.size() > 4096) {
    *error = "credentials file " + path + " is longer than 4096 bytes";
    return -1;
  }
  // Taken whole or not at all: a refused file leaves *out as it was.
  size_t at = 0;
  Credentials read;
  read.user = next_line(text, &at);
  read.password = next_line(text, &at);
  // Only the user name is required; lines after the second are ignored.
  if (read.user.empty()) {
    *error = "credentials file " + path + " has no user name on its first line";
    return -1;
  }
  *out = std::move(read);
  return 0;
}

}  // namespace bridge
