// Thread-local "last error" kept beside errno, for the places where the
// framework and the link layer report both (the Windows convention the
// callers were written against).
#pragma once

namespace dm {

int last_error();
void set_last_error(int code);

// Sets errno and the last error to `code` and returns -1: the framework's
// failure convention in one call.
int fail(int code);

}  // namespace dm
