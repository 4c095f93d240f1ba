// The registry: two text files in the REGEDIT4 format, one for
// HKEY_LOCAL_MACHINE (KSP_REGISTRY, default /etc/velmarquist/registry.reg)
// and one for HKEY_CURRENT_USER (KSP_USER_REGISTRY, default
// ~/.config/velmarquist/registry.reg). Keys and value names compare without
// regard to case. Reads take a shared flock, writes an exclusive one and
// replace the file atomically. Functions return 0 or a POSIX error code, as
// the Windows registry calls return their error code.
#pragma once
#include <cstdint>
#include <string>

struct dm_security;

struct dm_regkey;
typedef dm_regkey* dm_hkey;

extern dm_hkey const DM_HKEY_CLASSES_ROOT;
extern dm_hkey const DM_HKEY_CURRENT_USER;
extern dm_hkey const DM_HKEY_LOCAL_MACHINE;
extern dm_hkey const DM_HKEY_USERS;
extern dm_hkey const DM_HKEY_PERFORMANCE_DATA;
extern dm_hkey const DM_HKEY_CURRENT_CONFIG;
extern dm_hkey const DM_HKEY_DYN_DATA;

enum : uint32_t { DM_REG_NONE = 0, DM_REG_SZ = 1, DM_REG_BINARY = 3, DM_REG_DWORD = 4 };

// Access rights: bit 0 set means read (KEY_QUERY_VALUE); anything without
// bit 0 is a write.
enum : uint32_t {
  DM_KEY_QUERY_VALUE = 0x0001,
  DM_KEY_SET_VALUE = 0x0002,
  DM_KEY_CREATE_SUB_KEY = 0x0004,
  DM_KEY_NOTIFY = 0x0010,
  DM_KEY_READ = 0x20019,
  DM_KEY_WRITE = 0x20006,
  DM_KEY_ALL_ACCESS = 0xF003F,
};

enum : uint32_t { DM_REG_CREATED_NEW_KEY = 1, DM_REG_OPENED_EXISTING_KEY = 2 };

// Opens an existing key (ENOENT when missing).
int dm_RegOpenKey(dm_hkey root, const char* path, uint32_t access, dm_hkey* out);
// Opens a key, creating it (and writing the file) when missing. The
// embedded-platform write filter wraps this call.
int dm_RegCreateKey(dm_hkey root, const char* path, uint32_t access, const dm_security* sa,
                    dm_hkey* out, uint32_t* disposition);
// Reads a value. *size is the buffer size in, the value size out; a buffer
// too small gives ERANGE with the needed size. Text values count their NUL.
int dm_RegQueryValue(dm_hkey key, const char* name, uint32_t* type, void* data, uint32_t* size);
// Writes a value (the write filter wraps this call).
int dm_RegSetValue(dm_hkey key, const char* name, uint32_t type, const void* data, uint32_t size);
int dm_RegDeleteValue(dm_hkey key, const char* name);
// The value at `index` of a key (values in the order of their lower-case
// names). *name_size is the name buffer size in (room for the NUL) and the
// name length out; *size as for dm_RegQueryValue. ENOENT past the last
// value, ERANGE when the name or the data does not fit.
int dm_RegEnumValue(dm_hkey key, uint32_t index, char* name, uint32_t* name_size, uint32_t* type, void* data,
                    uint32_t* size);
int dm_RegCloseKey(dm_hkey key);
// Connects to the registry of another machine. Only the own machine (empty
// name, ".", or the own host name) is reachable; others fail EHOSTUNREACH.
int dm_RegConnectRegistry(const char* machine, dm_hkey root, dm_hkey* out);

// One-call access with the server-key substitution: a path ending in
// "Kestrelpoint" is tried with the product name first (reads fall back to
// the literal path; writes go to the substituted path only).
int dm_RegAccess(dm_hkey root, const char* path, uint32_t access, const char* name,
                 uint32_t* type, void* data, uint32_t* size);

// Convenience for C++ callers: a text value (with the substitution), or the
// fallback when missing.
std::string dm_RegGetText(const char* path, const char* name, const char* fallback);

// Writes a text value through dm_RegAccess (with the substitution).
int dm_RegPutText(dm_hkey root, const char* path, const char* name, const char* text);

// Change notification: a descriptor that becomes readable when the registry
// file of `root` changes (inotify on its folder), -1 on failure.
// dm_RegNotifyConsume drains it and returns 1 when the file changed.
int dm_RegNotifyOpen(dm_hkey root);
int dm_RegNotifyConsume(int fd);

// Path of the file behind a root key (empty for roots without one).
std::string dm_RegFilePath(dm_hkey root);
// 0 when the file behind `root` can be read or does not exist (an empty
// registry), else the errno of reading it. Lookups take a file they cannot
// read for missing values; a program that must not run on defaults (the
// server) checks this first.
int dm_RegFileCheck(dm_hkey root);
