// Fuzz entry point: the broker credentials file (user name, password). A
// file taken gives a user name and a password of one line each, from the
// file's first two lines; a refused one says why and stores nothing.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "credentials.h"
#include "fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ksptest::FuzzFolder folder("credentials");
  const std::string file = folder.path() + "/credentials";
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  if (chmod(file.c_str(), 0600) != 0) std::abort();

  bridge::Credentials c{"unchanged", "unchanged"};
  std::string error;
  if (bridge::read_credentials(file, &c, &error) == 0) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (c.user.empty() || c.user.find('\n') != std::string::npos || c.password.find('\n') != std::string::npos)
      std::abort();
    // The two lines, each without its line end (and a CR before it).
    std::string lines = c.user;
    if (text.compare(0, lines.size(), lines) != 0) std::abort();
    if (text.find(c.password, c.user.size()) == std::string::npos) std::abort();
  } else if (error.empty() || c.user != "unchanged" || c.password != "unchanged") {
    std::abort();  // a refused file says why and stores nothing
  }
  return 0;
}
