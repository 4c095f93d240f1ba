/*
 * Reads a user:hash file and replaces users_ only when every line passes, so a failed load leaves
 * the earlier users in place. check hashes the given password with the stored hash as crypt's
 * setting and compares the result with that hash byte by byte.
 */
#include "password_file.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

namespace web {

int PasswordFile::load(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read the password file " + path + ": " + strerror(errno);
    return -1;
  }
  std::map<std::string, std::string> users;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // A trailing CR is dropped so CRLF files read the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t colon = line.find(':');
    const std::string where = path + " line " + std::to_string(number);
    if (colon == 0 || colon == std::string::npos) {
      *error = where + ": not user:hash";
      return -1;
    }
    // The first colon splits the line; everything after it, colons included, is the hash.
    const std::string hash = line.substr(colon + 1);
    // Only a crypt hash of a method this system takes: never a password.
    if (hash.size() < 4 || hash[0] != '$' || crypt_checksalt(hash.c_str()) != CRYPT_SALT_OK) {
      *error = where + ": the password is not a crypt hash (make one with `openssl passwd -6`)";
      return -1;
    }
    // A user named twice keeps the later line's hash.
    users[line.substr(0, colon)] = hash;
  }
  if (users.empty()) {
    *error = "the password file " + path + " names no user";
    return -1;
  }
  users_ = std::move(users);
  return 0;
}

bool PasswordFile::check(const std::string& user, const std::string& password) const {
  const auto u = users_.find(user);
  if (u == users_.end()) return false;
  auto data = std::make_unique<crypt_data>();
  const char* hashed = crypt_r(password.c_str(), u->second.c_str(), data.get());
  // A null result or one starting with '*' is crypt's failure, so an unusable setting never
  // matches.
  if (!hashed || hashed[0] == '*') return false;
  const size_t n = strlen(hashed);
  // Lengths are compared first; only the length can differ in time.
  if (n != u->second.size()) return false;
  // Compared whole, so the time taken tells nothing.
  unsigned char diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(hashed[i] ^ u->second[i]);
  return diff == 0;
}

}  // namespace web
