// One server host per instance: a lock file in the run folder (0770, the
// service account's), held with flock for the life of the process and
// removed at a clean stop.
#pragma once
#include <string>

namespace kspd {

// <run>/kspd.<instance>.lock, instance = KSP_INSTANCE (default 0).
std::string instance_lock_path();
// Takes the lock of the instance named by KSP_INSTANCE. Returns the held
// descriptor, or -1 with `error` saying who holds it or why it failed (a
// lock file of another user, or not a regular file, is refused).
int take_instance_lock(std::string* error);
// Removes the lock file and lets the lock go.
void release_instance_lock(int fd);

}  // namespace kspd
