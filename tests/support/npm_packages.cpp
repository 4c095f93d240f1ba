/*
 * Installs npm packages for tests by running a shell script, but only when node and npm are both
 * on PATH.
 */
#include "npm_packages.h"

#include <cstdlib>

namespace ksptest {

bool install_npm_packages(const std::string& folder, const std::string& source, const std::string& log) {
  if (system("command -v node > /dev/null 2>&1 && command -v npm > /dev/null 2>&1") != 0) return false;
  // flock on <folder>.lock makes concurrent test processes take turns; stdout and stderr of the
  // script both go to the log.
  const std::string cmd = "flock " + folder + ".lock sh " KSP_TEST_SUPPORT_SRC "/npm_install.sh " + folder + " " +
                          source + " > " + log + " 2>&1";
  return system(cmd.c_str()) == 0;
}

}  // namespace ksptest
