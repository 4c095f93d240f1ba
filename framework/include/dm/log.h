// Log lines for the operator on standard error. Under systemd (standard
// error is the journal stream named by JOURNAL_STREAM) each line carries
// the journal's "<N>" priority prefix and no time; elsewhere it starts with
// the local time and the level word.
#pragma once

enum { DM_LOG_ERR = 3, DM_LOG_WARNING = 4, DM_LOG_NOTICE = 5, DM_LOG_INFO = 6 };

// `ident` names the program or device ("kspd", "imp_scan IMP_1").
void dm_Log(int priority, const char* ident, const char* format, ...) __attribute__((format(printf, 3, 4)));
// True when standard error is the journal.
bool dm_LogToJournal();
