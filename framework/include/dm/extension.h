// Extension libraries: a driver's shared library ("<prefix>_ex.so") that
// describes the driver-specific parts of its configuration files, so that
// they can be kept in XML form with one element per field. Every export is
// optional; a library includes this header, defines the exports it has with
// C linkage and the signatures below, and returns type descriptions of
// dm/valuetypes.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "dm/chanrecord.h"
#include "dm/valuetypes.h"

extern "C" {

// A block handed to a conversion export. The framework fills size and data
// with its own buffer and sets allocated to 0; the library may replace data
// (and size) with a block from malloc and set allocated to 1, and the
// framework then frees it with free() after use.
struct dm_ConvForm {
  int32_t size;
  void* data;
  int32_t allocated;
};

// Its presence allows the XML forms; it is never called.
typedef void (*Ex_DoXml_fn)(void);
typedef const dm_StructType* (*Ex_Get_Config_Type_fn)(const void* record, int32_t size);
typedef int32_t (*Ex_Decorated_Config_Size_fn)(int32_t record_size);
typedef void (*Ex_Decorate_Config_fn)(dm_ConvForm* parsed, void* work);
typedef void (*Ex_Undecorate_Config_fn)(dm_ConvForm* form);
typedef const dm_StructType* (*Ex_Get_Config_Extra_Type_fn)(const void* record, int32_t size, const void* extra,
                                                           int32_t extra_size);
typedef void (*Ex_Decorate_Config_Extra_fn)(const void* record, int32_t size, dm_ConvForm* form);
typedef void (*Ex_Undecorate_Config_Extra_fn)(const void* record, int32_t size, dm_ConvForm* form);
typedef int32_t (*Ex_Get_Config_Extra_FileOffset_fn)(const void* extra, int32_t extra_size);
typedef int32_t (*Ex_Validate_Device_fn)(const char* names_read, const void* record, char* message,
                                         int32_t message_size);
typedef int32_t (*Ex_Validate_Device_Extra_fn)(const char* names_read, const void* record, const void* extra,
                                               int32_t extra_size, char* message, int32_t message_size);
// For channels the block given to Ex_Decorate/Undecorate_Channel_Hw is the
// whole 216-byte record, and the offsets of the hardware type are offsets in
// that record.
typedef const dm_StructType* (*Ex_Get_Channel_Hw_Type_fn)(int32_t type, int32_t index, const ChanRecord* record);
typedef void (*Ex_Decorate_Channel_Hw_fn)(int32_t type, int32_t index, dm_ConvForm* form);
typedef void (*Ex_Undecorate_Channel_Hw_fn)(int32_t type, int32_t index, dm_ConvForm* form);
typedef const dm_StructType* (*Ex_Get_Channel_Extra_Type_fn)(int32_t type, int32_t index, const ChanRecord* record);
typedef int32_t (*Ex_Get_Channel_Extra_Size_fn)(int32_t type, int32_t index, const ChanRecord* record,
                                                const void* position);
typedef void* (*Ex_Get_Channel_Extra_Struct_fn)(int32_t type);
typedef void (*Ex_Decorate_Channel_Extra_fn)(int32_t type, int32_t index, const ChanRecord* record,
                                             dm_ConvForm* form);
typedef void (*Ex_Undecorate_Channel_Extra_fn)(int32_t type, int32_t index, const ChanRecord* record,
                                               dm_ConvForm* form);
typedef int32_t (*Ex_Validate_Chan_fn)(const char* names_read, const ChanRecord* record, char* message,
                                       int32_t message_size);
typedef int32_t (*Ex_Validate_Chan_Extra_fn)(const char* names_read, const ChanRecord* record, const void* extra,
                                             int32_t remaining, char* message, int32_t message_size);
typedef int32_t (*Ex_Get_Mixed_Channel_Type_fn)(void);
typedef void (*Ex_Get_Config_Port_fn)(const void* record, int32_t buffer_size, char* buffer);

}  // extern "C"

// The library for a configuration folder: "<prefix>_ex.so" (prefix = the
// folder's last component up to its last "_", at most 5 characters, in lower
// case) by the normal library search, then in the KSP_BIN folder, then the
// user library that DATPROC.TXT in the folder above names. The handle, or
// nullptr when there is none. Close with dm_UnloadExtension.
void* dm_LoadExtension(const char* folder);
void dm_UnloadExtension(void* handle);
// A library's export by name, nullptr when missing.
void* dm_ExtensionSymbol(void* handle, const char* name);
// True when the folder's library exports Ex_DoXml (the answer for the last
// folder asked about is remembered).
bool dm_HasXmlSupport(const char* folder);

// The port text of a device for the driver status texts: Ex_Get_Config_Port
// of the library named by the driver name ("<driver>_ex.so", at most 5
// characters, lower case; the library search, then KSP_BIN). 0 with the text
// (NUL-terminated), or -1 when there is no library or no such export.
int dm_GetConfigPort(const char* driver_name, const void* record, char text[20]);

// The device prefix of a folder: its last component up to its last "_", at
// most 5 characters ("IMP_1" gives "IMP"; "calc12_1" gives "calc").
std::string dm_DevicePrefix(const char* folder);
// Which user library a DATPROC.TXT text names for a prefix: 'A' (usera_ex),
// 'D' (userd_ex) or 0 (none, also for an invalid line).
int dm_DatprocLibrary(const char* text, size_t length, const char* prefix);
