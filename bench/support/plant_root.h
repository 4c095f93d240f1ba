// A private root for examples/plant.sh: the environment plant.sh and kspctl
// take (an instance name, registry files of its own, the build's programs);
// the plant is stopped and the folder removed at the end.
#pragma once
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"

namespace kspbench {

class PlantRoot {
 public:
  // `script`: plant.sh; `name`: the folder's and instance's prefix.
  PlantRoot(std::string script, const std::string& name) : script_(std::move(script)) {
    std::string tmpl = "/tmp/ksp" + name + ".XXXXXX";
    if (mkdtemp(tmpl.data())) dir_ = tmpl;
    // What plant.sh sets for itself; a benchmark world's folders would
    // point the programs elsewhere.
    for (const char* n : {"KSP_RUN", "KSP_CURRENT_CONFIG", "KSP_SAVED_VALUES", "KSP_DEV", "KSP_BIN"}) unsetenv(n);
    setenv("PLANT_ROOT", dir_.c_str(), 1);
    setenv("PLANT_BIN", bin_dir().c_str(), 1);
    setenv("KSP_INSTANCE", (name + std::to_string(getpid())).c_str(), 1);
    setenv("KSP_REGISTRY", (dir_ + "/registry.reg").c_str(), 1);
    setenv("KSP_USER_REGISTRY", (dir_ + "/user.reg").c_str(), 1);
  }
  ~PlantRoot() {
    if (started) plant("stop", {});
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  PlantRoot(const PlantRoot&) = delete;
  PlantRoot& operator=(const PlantRoot&) = delete;

  // Runs `plant.sh <command> <args>`; true when it exits 0. Its output goes
  // to plant.sh.log.
  bool plant(const std::string& command, std::vector<std::string> args) {
    args.insert(args.begin(), {script_, command});
    pid_t pid = spawn(args, path("plant.sh.log"));
    int status = -1;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  // The process whose id <name>.pid in the root holds; -1 when none.
  pid_t pid_of(const std::string& program) const {
    std::ifstream in(path(program + ".pid"));
    pid_t pid = -1;
    return in >> pid ? pid : -1;
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  bool ok() const { return !dir_.empty(); }
  bool started = false;

 private:
  std::string script_, dir_;
};

}  // namespace kspbench
