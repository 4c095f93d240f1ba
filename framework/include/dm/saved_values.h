// Saved channel values: per device and channel type, <device>_<type>.bin
// (16 bytes per channel: 12 characters of tag, 4-byte value) and
// <device>_<type>.tag (15 bytes per channel: the whole tag) in the
// KSP_SAVED_VALUES folder.
#pragma once
#include <cstdint>

#include "dm/chanrecord.h"

// values: one 4-byte value per channel (a float for analog channels, a
// status word of which bit 0 is the state for digital ones). A disabled
// channel is saved with an empty tag. 0, or -1 with errno.
int dm_WriteSavedValues(const char* device, int type, const uint32_t* values, const ChanRecord* records, int count);
// What a read of saved values tells besides the values.
struct DmSavedValuesRead {
  // When given, count entries: 1 where channel k's value came from a record
  // saved under the channel's own tag (by position: the record's 12
  // characters equal the first 12 of the tag of enabled record k; by tag: a
  // record matched it), else 0. A value without it may belong to another
  // channel or table, or be no value at all.
  uint8_t* found = nullptr;
  // The errno of a tag file that is there but cannot be used (not a regular
  // file, too large, not one whole record per values record): it was left
  // out and the values file's 12 characters used instead. 0 otherwise.
  int tag_error = 0;
};

// Sets the count values to 0, then restores them by position or, with
// by_tag, by matching tags (case-insensitive, the first 15 characters). For a
// digital record only bit 0 is restored. 0, or -1 with errno (a missing
// values file, or by position a file shorter than the channel count).
// Without `read`, a tag file that cannot be used fails the read too.
int dm_ReadSavedValues(const char* device, int type, bool by_tag, uint32_t* values, const ChanRecord* records,
                       int count, DmSavedValuesRead* read = nullptr);
