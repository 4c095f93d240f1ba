// Draining the event buffers of the 35952A/B on the card: each 4-byte
// record becomes one line of the event log and of the debug output.
#include "event_capture.h"

#include <cstdio>
#include <cstring>

#include "acquisition.h"
#include "debug_output.h"
#include "dm/driver_error.h"
#include "dm/lasterror.h"
#include "imp/link.h"
#include "imp/module_type.h"
#include "imp/transport.h"
#include "imp_state.h"
#include "scanner.h"

namespace {

EventBookmark bookmarks[IMP_MAX_ADDRESS];

int bcd(uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

// A line that cannot be stored waits in the log's queue; the operator sees
// why in the driver error text at once (and while lines wait).
void log_line(Scanner& s, const char* line) {
  if (write_event_log(line) == 0) {
    debug_print("%s", line);
    return;
  }
  debug_print("Can't store event Error %d", dm::last_error());
  Acquisition& a = acquisition(s);
  if (event_log_failure_text(a.scan_status_text, sizeof a.scan_status_text)) dm_ReportDriverText(a.scan_status_text);
}

}  // namespace

void reset_event_bookmarks() { memset(bookmarks, 0, sizeof bookmarks); }

int format_event_record(const uint8_t* r, int device, int address, EventBookmark& bm, char* line, size_t size) {
  switch (r[0] >> 6) {
    case 0:
      bm.month = static_cast<uint8_t>(((r[0] >> 4) & 1) * 10 + (r[0] & 0x0F));
      bm.day = static_cast<uint8_t>(bcd(r[1]));
      bm.hour = static_cast<uint8_t>(bcd(r[2]));
      bm.minute = static_cast<uint8_t>(bcd(r[3]));
      snprintf(line, size, "S-Net %d Imp %02d  ******  Bookmark Event Tagged  %02d/%02d  %02d:%02d:00.000\r\n", device,
               address, bm.month, bm.day, bm.hour, bm.minute);
      return 1;
    case 2: {
      const int ms = (r[2] >> 4) * 100 + (r[2] & 0x0F) * 10 + (r[3] >> 4);
      snprintf(line, size, "S-Net %d Imp %02d  Chnl%02d  %s Event Tagged  %02d/%02d  %02d:%02d:%02d.%03d\r\n", device,
               address, r[0] & 0x1F, (r[0] & 0x20) ? "LO to HI" : "HI to LO", bm.month, bm.day, bm.hour, bm.minute,
               bcd(r[1]), ms);
      return 1;
    }
    case 3:
      snprintf(line, size, "S-Net %d Imp %02d  LOST Event Count %5d\r\n", device, address, r[2] << 8 | r[3]);
      return 1;
    default:
      return 0;
  }
}

int drain_event_buffer(Scanner& s, const ImpDeviceSettings& settings, int index, int timeout_ms) {
  const ImpState& st = imp_state();
  if (settings.InterfaceType != IMP_INTERFACE_CARD || index < 0 || index >= IMP_MAX_ADDRESS ||
      (st.module_codes[index] != IMP_CODE_35952A && st.module_codes[index] != IMP_CODE_35952B))
    return 0;
  const int address = index + 1;
  // A failed poll ends the draining like an empty buffer; only a failed
  // read of a buffer that is waiting fails the reading cycle. A module that
  // never stops announcing buffers is left for the next cycle after
  // EVENT_BUFFERS_PER_READ of them, so it cannot hold the scanner.
  for (int buffers = 0; s.running && imp_poll_block(st.path, address, 2) > 0; ++buffers) {
    if (buffers == EVENT_BUFFERS_PER_READ) {
      debug_print("events of %d: %d buffers read, the rest next time\r\n", address, buffers);
      break;
    }
    uint8_t block[256] = {};
    if (imp_read_reply(st.path, address, timeout_ms, 2, block, EVENT_BLOCK_SIZE) == -1) return -1;
    for (int k = 0; k < EVENT_BLOCK_SIZE / EVENT_RECORD_SIZE; ++k) {
      const uint8_t* r = block + EVENT_RECORD_SIZE * k;
      if (r[0] == 0) break;
      char line[128];
      if (format_event_record(r, s.device_number, address, bookmarks[index], line, sizeof line)) log_line(s, line);
    }
  }
  return 0;
}
