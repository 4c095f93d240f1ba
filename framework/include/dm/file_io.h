// Whole reads and writes of a file region, retried across short transfers.
#pragma once
#include <cstddef>
#include <string>

// Exactly n bytes at offset; 0 or -1 with errno (EIO for a short read).
int dm_ReadAt(const std::string& path, long offset, void* data, size_t n);
// Writes at offset, creating the file with the open security mode when
// missing (never shortened). The file is replaced whole (dm_KeepFile), so a
// crash leaves the old content or the new. 0 or -1 with errno.
int dm_WriteAt(const std::string& path, long offset, const void* data, size_t n);
