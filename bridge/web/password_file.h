// The page's password file: one "user:hash" a line, the hash in the
// crypt(3) form ("$y$..." yescrypt, "$6$..." SHA-512 crypt, "$2b$..."
// bcrypt; `openssl passwd -6` or `mkpasswd` make one). Empty lines and
// lines starting with '#' are passed over. A line whose hash is not a
// crypt hash (a clear-text password, say) makes the whole file refused.
#pragma once
#include <map>
#include <string>

namespace web {

class PasswordFile {
 public:
  // 0, or -1 with the file, line and reason in `error`.
  int load(const std::string& path, std::string* error);
  bool empty() const { return users_.empty(); }
  // Whether `password` is the user's.
  bool check(const std::string& user, const std::string& password) const;

 private:
  std::map<std::string, std::string> users_;
};

}  // namespace web
