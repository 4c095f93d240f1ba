// One server host per instance: a lock file beside the instance's shared
// objects, held with flock for the life of the process.
#pragma once
#include <string>

namespace kspd {

// Takes the lock of the instance named by KSP_INSTANCE. Returns the held
// descriptor, or -1 with `error` saying who holds it or why it failed.
int take_instance_lock(std::string* error);

}  // namespace kspd
