// The channel record's field tables and its split texts.
#include <cstring>
#include <string>

#include "dm/channels.h"
#include "dm/valuetypes.h"

namespace {

// The pieces' second members add up to the total passed to split(): 8+4+3=15 for Tag, 16+16=32 for
// Description and 4+4=8 for Units.
constexpr dm_TextPiece kTagPieces[] = {{0, 8}, {138, 4}, {158, 3}};
constexpr dm_TextPiece kDescriptionPieces[] = {{8, 16}, {142, 16}};
constexpr dm_TextPiece kUnitsPieces[] = {{32, 4}, {161, 4}};
const char* const kTypeNames[] = {"AI", "DI", "AO", "DO", "CI"};

// Every flag field reads bit b of the 4-byte word at offset 28. By default its two display names
// come from dm_OffOnNames.
constexpr dm_Field bit(const char* name, int32_t b, const char* const* names = dm_OffOnNames) {
  return {name, DM_VT_BITFIELD, 28, 4, b, names, 2, nullptr, 0};
}
constexpr dm_Field plain(const char* name, int32_t type, int32_t offset, int32_t size) {
  return {name, type, offset, size, 0, nullptr, 0, nullptr, 0};
}
// A split field has offset 0 and its total length as its size. Its piece list and piece count ride
// in the last two members.
constexpr dm_Field split(const char* name, const dm_TextPiece* pieces, int32_t count, int32_t total) {
  return {name, DM_VT_CHANSTRING, 0, total, 0, nullptr, 0, pieces, count};
}

// Both tables copy these four as their first entries, so index 1 is Tag, 2 is Description and 3 is
// Type in either table.
const dm_Field kCommonHead[] = {
    bit("Enable", 0),
    split("Tag", kTagPieces, 3, 15),
    split("Description", kDescriptionPieces, 2, 32),
    {"Type", DM_VT_ID, 24, 1, 0, kTypeNames, 5, nullptr, 0},
};

// Code indexes this table by position: kAnalog[11] is Units for the units getter and setter. Its
// last entry, the 16-byte block at 188, is the one Layouts::get replaces with a library's hardware
// fields.
const dm_Field kAnalog[] = {
    kCommonHead[0], kCommonHead[1], kCommonHead[2], kCommonHead[3],
    bit("ErrorAlarmEnable", 13),
    bit("ErrorAlarmDriveCommon", 14),
    plain("ErrorAlarmPriority", DM_VT_UINT, 165, 1),
    plain("ErrorAlarmDelay", DM_VT_UINT, 166, 2),
    bit("EventEnable", 1),
    plain("LowEventLimit", DM_VT_FLOAT, 48, 4),
    plain("HighEventLimit", DM_VT_FLOAT, 44, 4),
    split("Units", kUnitsPieces, 2, 8),
    plain("MinimumUnits", DM_VT_FLOAT, 172, 4),
    plain("MaximumUnits", DM_VT_FLOAT, 168, 4),
    bit("ReferenceEnable", 9),
    bit("SigChangeEnable", 8),
    plain("SigChangeValue", DM_VT_FLOAT, 68, 4),
    bit("ScalingEnable", 10),
    plain("Gain", DM_VT_FLOAT, 36, 4),
    plain("Offset", DM_VT_FLOAT, 40, 4),
    bit("LowAlarmEnable", 5),
    bit("LowAlarmDriveCommon", 7),
    plain("LowAlarmLimit", DM_VT_FLOAT, 60, 4),
    bit("LowWarningEnable", 12),
    plain("LowWarningLimit", DM_VT_FLOAT, 180, 4),
    bit("LowAlarmDeadbandEnable", 6),
    plain("LowAlarmDeadband", DM_VT_FLOAT, 64, 4),
    plain("LowAlarmPriority", DM_VT_UINT, 73, 1),
    plain("LowAlarmDelay", DM_VT_UINT, 186, 2),
    plain("LowAlarmText", DM_VT_FIXEDSTRING, 106, 32),
    bit("HighAlarmEnable", 2),
    bit("HighAlarmDriveCommon", 4),
    plain("HighAlarmLimit", DM_VT_FLOAT, 52, 4),
    bit("HighWarningEnable", 11),
    plain("HighWarningLimit", DM_VT_FLOAT, 176, 4),
    bit("HighAlarmDeadbandEnable", 3),
    plain("HighAlarmDeadband", DM_VT_FLOAT, 56, 4),
    plain("HighAlarmPriority", DM_VT_UINT, 72, 1),
    plain("HighAlarmDelay", DM_VT_UINT, 184, 2),
    plain("HighAlarmText", DM_VT_FIXEDSTRING, 74, 32),
    plain("Analogue", DM_VT_FIXEDDATA, 188, 16),
};
// Fails the build if the table's length changes, since the lookups below depend on fixed
// positions.
static_assert(std::size(kAnalog) == 41);

// The first nine entries have the same names as in kAnalog: the common head, the four error-alarm
// fields and EventEnable. Their bits differ, though; ErrorAlarmEnable is bit 6 here and bit 13
// there. Its last entry is the 24-byte block at 192.
const dm_Field kDigital[] = {
    kCommonHead[0], kCommonHead[1], kCommonHead[2], kCommonHead[3],
    bit("ErrorAlarmEnable", 6),
    bit("ErrorAlarmDriveCommon", 7),
    plain("ErrorAlarmPriority", DM_VT_UINT, 186, 1),
    plain("ErrorAlarmDelay", DM_VT_UINT, 188, 2),
    bit("EventEnable", 2),
    bit("EventState", 4, dm_LowHighNames),
    plain("LowStateText", DM_VT_FIXEDSTRING, 64, 32),
    plain("HighStateText", DM_VT_FIXEDSTRING, 32, 32),
    bit("AlarmEnable", 3),
    bit("AlarmState", 5, dm_LowHighNames),
    bit("AlarmDriveCommon", 1),
    plain("AlarmPriority", DM_VT_UINT, 96, 1),
    plain("AlarmDelay", DM_VT_UINT, 190, 2),
    plain("AlarmText", DM_VT_FIXEDSTRING, 97, 32),
    plain("Digital", DM_VT_FIXEDDATA, 192, 24),
};
static_assert(std::size(kDigital) == 19);

// Each table is wrapped with its own length; dm_ChanFields returns these.
const dm_StructType kAnalogType = {"Analog", static_cast<int32_t>(std::size(kAnalog)), kAnalog};
const dm_StructType kDigitalType = {"Digital", static_cast<int32_t>(std::size(kDigital)), kDigital};

// The text is copied with its terminator and nothing bounds the copy. The buffer must therefore
// hold the text's length plus one, which the getters size as the DM_*_MAX limit plus one.
const char* join(const ChanRecord* r, const dm_Field& f, char* buffer) {
  std::string s = dm_FieldToText(f, r);
  std::memcpy(buffer, s.c_str(), s.size() + 1);
  return buffer;
}

// A null text is stored as empty. Any error text from the parse is discarded.
void set(ChanRecord* r, const dm_Field& f, const char* text) {
  std::string error;
  dm_FieldFromText(f, r, text ? text : "", error);
}

}  // namespace

const dm_StructType* dm_ChanFields(bool digital) { return digital ? &kDigitalType : &kAnalogType; }

// The names are file names per type index 0..6. Indexes 5 and 6 both map to "dc", and an
// out-of-range type gives "".
const char* dm_ChanTypeName(int type) {
  static const char* const names[] = {"ai", "di", "ao", "do", "ci", "dc", "dc"};
  return type >= 0 && type < 7 ? names[type] : "";
}

// Each getter returns a per-thread buffer that the next call on the same thread overwrites. Tag
// and Description come from the shared head, so they read the same for digital records.
const char* dm_GetChanTag(const ChanRecord* r) {
  static thread_local char buffer[DM_TAG_MAX + 1];
  return join(r, kAnalog[1], buffer);
}
const char* dm_GetChanDescription(const ChanRecord* r) {
  static thread_local char buffer[DM_DESCRIPTION_MAX + 1];
  return join(r, kAnalog[2], buffer);
}
const char* dm_GetChanUnits(const ChanRecord* r) {
  static thread_local char buffer[DM_UNITS_MAX + 1];
  return join(r, kAnalog[11], buffer);
}
void dm_SetChanTag(ChanRecord* r, const char* text) { set(r, kAnalog[1], text); }
void dm_SetChanDescription(ChanRecord* r, const char* text) { set(r, kAnalog[2], text); }
void dm_SetChanUnits(ChanRecord* r, const char* text) { set(r, kAnalog[11], text); }
