// The application event log as syslog: LOG_ERR under the product name.
#include <syslog.h>

#include <mutex>

#include "dm/paths.h"
#include "dm/platform.h"

void dm_ReportEvent(int event_id, const char* text) {
  static std::once_flag once;
  std::call_once(once, [] { openlog(dm_GetProductName(), LOG_PID, LOG_USER); });
  syslog(LOG_ERR, "[%d] %s", event_id, text ? text : "");
}
