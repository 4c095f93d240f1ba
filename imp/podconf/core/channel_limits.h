// The limit rules of an analog channel, one set for the channel dialog and
// the import: checks whose limits contradict each other are switched off,
// each with the warning the dialog shows.
#pragma once
#include <vector>

#include "dm/chanrecord.h"

namespace podconf {

// For analog types (0, 2, 4), in this order: event checking with low >=
// high is switched off (warning 20); both alarms on with low >= high are
// both switched off (warning 21) and the warning checks are skipped;
// otherwise a low warning at or below the low alarm (49) and a high warning
// at or above the high alarm (48) are switched off. Returns the warnings'
// string ids in that order; other types are left as they are.
std::vector<int> check_channel_limits(ChanRecord& record);

}  // namespace podconf
