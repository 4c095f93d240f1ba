// The scanner's per-device registry options, each read into an 8-byte
// buffer: a value that does not fit counts as absent.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "dm/registry.h"
#include "dm/text.h"
#include "scanner.h"

namespace {

// Registry key under HKEY_LOCAL_MACHINE that holds every option, one value per device and option.
const char* const kServerKey = "SOFTWARE\\Velmarquist\\Kestrelpoint";

// The value name is the first 12 characters of the device name followed by the suffix, or the
// suffix alone without a device. A size of 8 leaves out[8] zero, so out is always a terminated
// string. Only a string-typed value counts as present.
bool read_option(const Scanner& s, const char* suffix, char out[9]) {
  char name[64];
  snprintf(name, sizeof name, "%.12s%s", s.device ? s.device->DeviceName : "", suffix);
  uint32_t type = 0, size = 8;
  memset(out, 0, 9);
  if (dm_RegAccess(DM_HKEY_LOCAL_MACHINE, kServerKey, DM_KEY_QUERY_VALUE, name, &type, out, &size) != 0) {
    // A failed query may have written part of the buffer, so it is cleared again.
    memset(out, 0, 9);
    return false;
  }
  return type == DM_REG_SZ;
}

// A zeroed ChannelRef is returned when the option is absent or does not parse.
ChannelRef channel_option(const Scanner& s, const char* suffix) {
  char text[9];
  ChannelRef ref{};
  char prefix[3];
  int number;
  if (read_option(s, suffix, text) && dm_ParseChannelRef(text, prefix, &number) == 0) {
    ref.prefix[0] = prefix[0];
    ref.prefix[1] = prefix[1];
    ref.number = static_cast<int16_t>(number);
  }
  return ref;
}

}  // namespace

void read_registry_options(Scanner& s) {
  char text[9];
  // Only the first two characters are compared, ignoring case, so "on" and "ONLINE" both enable
  // suppression.
  s.suppress_alarms = read_option(s, "_SuppressAlarms", text) && strncasecmp(text, "ON", 2) == 0 ? 1 : 0;
  int adj;
  if (read_option(s, "_WarningAlarmAdj", text) && sscanf(text, "%d", &adj) == 1) {
    // Clamped to ±255: for example, "300" gives 255 and "-400" gives -255.
    s.warning_adjustment = adj > 255 ? 255 : adj < -255 ? -255 : adj;
    s.warning_adjustment_set = 1;
  } else {
    s.warning_adjustment = 0;
    s.warning_adjustment_set = 0;
  }
  s.alarm_active_channel = channel_option(s, "_AlarmActiveChannel");
  s.alarm_unack_channel = channel_option(s, "_AlarmUnackChannel");
}
