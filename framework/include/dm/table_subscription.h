// A client's entry in a table's subscriber area: the table's writers send
// it signal 32 at every notification, so it learns of changes without
// looking at the tables in between.
#pragma once

// Enters `pid` as a subscriber that wants the signal: its own entry when it
// has one, else a free entry, else one whose process has ended. The entry's
// slot (1-based), or -1 with errno (ENOSPC: every entry is in use; EOVERFLOW:
// the table has only 16-bit entries and the pid does not fit).
int dm_SubscribeTable(void* table, int pid);
// Frees the entries of `pid`. 0 or -1 with errno.
int dm_UnsubscribeTable(void* table, int pid);
