// The driver error entry: the text a driver shows the server as its current
// error, in the error table and on the SYSER processor's error channel.
#pragma once

// Claims (or finds) the entry of `name` with `kind` (drivers use 2) and
// finds the driver's error status channel.
void dm_RegisterDriver(int kind, const char* name);
// Formats the text (printf style, three integer arguments, at most 120
// characters) and publishes it when it differs from the current one; an
// empty text clears. errno is kept.
void dm_ReportDriverError(const char* format, int a = 0, int b = 0, int c = 0);
// Publishes a finished text as dm_ReportDriverError does (cut to 120).
void dm_ReportDriverText(const char* text);
void dm_ClearDriverError();
// The current message of the claimed entry ("" when none), for tests and tools.
const char* dm_CurrentDriverError();
