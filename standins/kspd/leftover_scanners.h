// Scanners left running by a server that ended without stopping them.
#pragma once
#include <string>

namespace kspd {

// Ends the scanners recorded as running in an earlier server's device
// table, before the tables are made afresh. A process is ended only when
// it runs as this server's user and its executable is the scanner program
// of its device (<bin>/<type>_scan); a device table of another user, or
// one that others may write, is not looked at. Returns the number ended.
int end_leftover_scanners(const std::string& bin_folder);

}  // namespace kspd
