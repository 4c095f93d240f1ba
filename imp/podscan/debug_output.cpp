// The debug output. Its registry-driven destinations join here with the
// driver status channels; until then trace lines are dropped.
#include "debug_output.h"

void debug_print(const char*, ...) {}
