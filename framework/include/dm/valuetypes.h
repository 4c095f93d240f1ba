// Typed field tables: a record described as (name, type, offset, size)
// fields, and each type's text form in the XML configuration files.
//
// The description structs are plain C data with fixed meaning, so that an
// extension library (see dm/extension.h) can hand its own tables to the
// framework: a library includes this header and returns pointers to static
// dm_StructType objects that stay valid while it is loaded.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {

enum dm_ValueType : int32_t {
  DM_VT_BOOLEAN = 1,      // 1 or 4 bytes, 0 / 1; "On" / "Off"
  DM_VT_BITFIELD = 2,     // one bit (`bit`) of a 1, 2 or 4 byte flag word; names[0] / names[1]
  DM_VT_ID = 3,           // enumeration, 1, 2 or 4 bytes; names[value]
  DM_VT_UINT = 4,         // unsigned, 1, 2 or 4 bytes
  DM_VT_INT = 5,          // signed, 1, 2 or 4 bytes
  DM_VT_FLOAT = 6,        // IEEE single
  DM_VT_DOUBLE = 7,       // IEEE double
  DM_VT_FIXEDSTRING = 8,  // `size` bytes of text, NUL-terminated when shorter
  DM_VT_FIXEDDATA = 9,    // `size` bytes shown as 2 x size hexadecimal digits
  DM_VT_CHANSTRING = 10,  // a text split over `piece_count` pieces of the record
};

// One piece of a split text: offset in the block and its length.
struct dm_TextPiece {
  int32_t offset;
  int32_t size;
};

struct dm_Field {
  const char* name;  // XML element name
  int32_t type;      // dm_ValueType
  int32_t offset;    // in the block (bitfield: of the flag word; chanstring: unused)
  int32_t size;      // bytes (bitfield: of the flag word; chanstring: total characters)
  int32_t bit;       // bitfield: bit number
  const char* const* names;  // bitfield: 2 names; id: a name per value 0..name_count-1 (NULL = no name)
  int32_t name_count;
  const dm_TextPiece* pieces;  // chanstring
  int32_t piece_count;
};

struct dm_StructType {
  const char* name;
  int32_t field_count;
  const dm_Field* fields;
};

}  // extern "C"

// Names of the bitfield values used by the framework's own tables.
extern const char* const dm_OffOnNames[2];
extern const char* const dm_LowHighNames[2];

// The field's value as text (the XML form). Text that is not valid UTF-8
// stays as it is; the XML layer replaces it when it stores it.
std::string dm_FieldToText(const dm_Field& f, const void* block);
// Parses the text into the block. 0, or -1 with the type's error text in
// `error` (for example "invalid integer value"); the block is unchanged on
// failure.
int dm_FieldFromText(const dm_Field& f, void* block, const char* text, std::string& error);
// True when every field of the type lies inside a block of `size` bytes and
// has a known type with a sensible width; else false with the reason.
bool dm_CheckStructType(const dm_StructType& t, size_t size, std::string& why);
