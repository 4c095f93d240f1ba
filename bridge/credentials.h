// The broker user name and password, read from a file that only the
// service may read: a file that its group or others can read (or write),
// or that belongs to another user, is refused.
#pragma once
#include <string>

namespace bridge {

struct Credentials {
  std::string user;
  std::string password;
};

// File: the user name on the first line, the password on the second (a
// trailing CR is ignored). 0, or -1 with the reason in `error` (which never
// holds the password).
int read_credentials(const std::string& path, Credentials* out, std::string* error);

}  // namespace bridge
