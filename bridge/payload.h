// The JSON payloads the bridge publishes: a channel's reading, a device's
// state, an alarm message (from its journal line), a refused write, and
// the bridge's own presence.
#pragma once
#include <cstdint>
#include <string>

#include "channel_watch.h"
#include "device_state.h"

namespace bridge {

// A float as the double whose shortest text reads back as the same float
// (3.226023f gives 3.226023, not 3.226022720336914). Finite values only.
double shortest_double(float f);
// A finite number as JSON writes it ("12.5", "1e+30").
std::string number_text(double d);

// Time as ISO 8601 UTC with milliseconds, "2026-12-13T06:12:00.123Z".
std::string utc_text(uint64_t filetime);

// {"value", "status", "valid", "alarm", "warning", "event", "tag", "units",
//  "time", ...}; `now_filetime` stands in when the reading has no time.
// `historical`: a change that waited in the store while it could not go
// out live, sent late ("historical": true, never retained).
std::string channel_payload(const ChannelReading& r, uint64_t now_filetime, bool historical = false);
std::string state_payload(const DeviceInfo& d, const DeviceState& s, uint64_t now_filetime);
// Where a line sits in the alarm journal: the file (its fingerprint, and
// its inode number, which a later file may get again once it is deleted),
// the byte offset of the line's start and the line's number in the file
// (from 1). A consumer that sees the same file and number twice has the
// same message again (delivery is at least once); a number that jumps
// shows a message it did not get.
struct JournalPosition {
  uint64_t inode = 0;
  uint64_t offset = 0;
  uint64_t seq = 0;
  uint64_t file = 0;
};
// The fingerprint as the payloads carry it: 16 hexadecimal digits.
std::string journal_file_text(uint64_t fingerprint);
// The fields of one journal line ("key=value" separated by tabs), typed,
// with the device, the channel's tag and units and the line's position. An
// empty string when the line is not an alarm journal line.
// `historical`: a message that waited for the broker ("historical": true).
std::string alarm_payload(const std::string& journal_line, const std::string& device, const ChannelInfo* info,
                          JournalPosition at, bool historical = false);
// The channel ("AI3") a journal line names, "" when none.
std::string journal_channel(const std::string& journal_line);
std::string refusal_payload(const std::string& topic, const std::string& value, const std::string& reason,
                            uint64_t now_filetime);
// {"online", "writes", "time"}; without "time" when `now_filetime` is 0
// (the last will, written at the connection, cannot know when the bridge
// died); "writes" (whether the broker granted the subscription to the write
// requests) only when `writes` is 0 or 1.
std::string presence_payload(bool online, uint64_t now_filetime, int writes = -1);

}  // namespace bridge
