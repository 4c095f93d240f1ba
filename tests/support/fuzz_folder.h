// A private temporary folder for a fuzz entry point, made at first use and
// removed when the process ends.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace ksptest {

class FuzzFolder {
 public:
  explicit FuzzFolder(const std::string& tag) {
    std::string tmpl = "/tmp/kspfuzz." + tag + ".XXXXXX";
    if (!mkdtemp(tmpl.data())) abort();
    path_ = tmpl;
  }
  ~FuzzFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace ksptest
