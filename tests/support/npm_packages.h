// npm packages for the tests that check our wire formats against peers
// nobody here wrote (the "soap" stack, a Sparkplug decoder).
#pragma once

#include <string>

namespace ksptest {

// Installs the packages that <source>/package.json names into `folder`
// once, under a lock shared by every test process; the output goes to
// `log`. False when Node.js or the npm registry is not there (the caller
// skips, naming the log).
bool install_npm_packages(const std::string& folder, const std::string& source, const std::string& log);

}  // namespace ksptest
