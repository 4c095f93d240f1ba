// The channel files of a device folder: one per channel type, in binary
// form (<folder>/<ai|di|...>: an 8-byte time stamp, then 216-byte records)
// and in XML form (<name>.xml, with its schema in ../SCHEMA), with optional
// per-channel extra data that the extension library describes.
//
// 0, or -1 with errno; XML failures as in dm/config.h (1465, event 102,
// dm_GetXmlErrorText).
#pragma once
#include "dm/chanrecord.h"

// Reads `count` records from channel `first` (0-based) into `records`.
int dm_ReadChannels(const char* folder, int type, ChanRecord* records, int first, int count, void* extra,
                    int extra_size, const char* extra_file);
int dm_ReadChannelsHere(int type, ChanRecord* records, int first, int count);
// user: the name written in the change history; null or empty = the
// current user.
int dm_WriteChannels(const char* user, const char* folder, int type, const ChanRecord* records, int first, int count,
                     const void* extra, int extra_size, const char* extra_file);
int dm_WriteChannelsHere(const char* user, int type, const ChanRecord* records, int first, int count,
                         const void* extra, int extra_size, const char* extra_file);

struct dm_StructType;
// The field tables of the analog and digital layouts (the order of the XML
// elements and of the validation).
const dm_StructType* dm_ChanFields(bool digital);
