// The per-process caches of the framework that dm_ForgetProcessCaches
// clears, one function per file that keeps one.
#pragma once

namespace dm {
namespace paths {
void forget();  // product name and root folder (paths.cpp)
}
void forget_platform();   // embedded platform and write filter (embedded.cpp)
void forget_mailslots();  // mailslot folder and recent addresses (mailslot_unix.cpp)
void forget_driver_entry();  // this driver's error entry (driver_error.cpp)
void forget_journal();       // whether standard error is the journal (log_stderr.cpp)
namespace alarms {
void forget_alarm_writer();    // "xalarms" writer (alarm_post.cpp)
void forget_derived_writer();  // "derived" writer (alarm_batch.cpp)
}  // namespace alarms
}  // namespace dm
