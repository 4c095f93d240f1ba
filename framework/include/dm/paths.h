// Product name, root folder, environment variables and folders, the open
// security attributes and the platform questions. Returned texts live in
// framework buffers that the next call of the same function overwrites.
#pragma once
#include <sys/types.h>

// "Open security": objects are created group-accessible, never world-writable.
struct dm_security {
  mode_t file_mode;  // shared memory, sockets, files: 0660
  mode_t dir_mode;   // folders: 0770
};

const char* dm_GetProductName();
const char* dm_GetRootFolder();
// The folder named by an environment variable (DM2_ is an alias of KSP_),
// with the %\Root\key\value% registry indirection and the default
// <root>/<NAME>. NULL with EINVAL for names longer than 249 characters,
// ENAMETOOLONG when the result does not fit the framework buffer.
const char* dm_GetEnv(const char* name);
// dm_GetEnv plus the rule that REPLAY_OPTIONS, EXPORTED_DATA and
// EXPORTED_IMAGES must be writable folders.
const char* dm_GetFolder(const char* name);
const dm_security* dm_GetOpenSecurity();
// Always 2 (the NT family) on this platform.
int dm_GetPlatformId();
// True when the embedded controller's SDK library loads (KSP_EMBEDDED_SDK,
// default libxpacsdk.so); tried once.
bool dm_IsEmbeddedPlatform();

// Host name cut to 15 characters, and the effective user's name.
const char* dm_GetComputerName();
const char* dm_GetUserName();

// Creates a folder and its parents with the open security; 0 or -1/errno.
int dm_MakeFolders(const char* path);

// A folder that only its owner's account (and its group) may change, for
// what a server keeps in its run folder (sockets, locks, tables): made with
// its parents when missing, then held to be a folder itself (not a link),
// owned by `owner` and not writable by others (a shared folder such as
// /tmp, sticky or not, is refused). 0, or -1 with errno: ELOOP (a link),
// ENOTDIR, EPERM (another owner), EACCES (writable by others), or what
// making it failed with.
int dm_MakeOwnFolder(const char* path, unsigned owner);
// Whether `path` is such a folder of `owner` now (nothing is made).
int dm_CheckOwnFolder(const char* path, unsigned owner);

// For a program run as root: whether the root folder belongs to another
// account (the installed service's), whose processes could not change what
// root made there (day folders, logs, saved values). 0 when the caller is
// not root or the folder is root's or missing; else -1 with EPERM and
// that account's name (or its number) in `account`.
int dm_CheckRootFolderAccount(char* account, size_t size);
