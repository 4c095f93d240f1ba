/*
 * Clears the framework's per-process caches in one call, one forget function for each cache that
 * process_caches.h declares.
 */
#include "dm/process_caches.h"

#include "process_caches.h"
#include "table_registry.h"

void dm_ForgetProcessCaches() {
  dm::tables::forget_names();
  dm::forget_mailslots();
  dm::alarms::forget_alarm_writer();
  dm::alarms::forget_derived_writer();
  dm::forget_driver_entry();
  dm::forget_journal();
  dm::forget_platform();
  dm::paths::forget();
}
