// Text forms of the value types: what is written, what is accepted and the
// error texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dm/chanrecord.h"
#include "dm/valuetypes.h"

namespace {

// Each field made by make sits at offset 4, so bytes 0 to 3 and the bytes after the field act as
// guards that a write must not touch.
uint8_t block[64];

dm_Field make(int32_t type, int32_t size, int32_t bit = 0) {
  // Index 2 has no name, so the value 2 is a valid index with nothing to show.
  static const char* const names[] = {"AI", "DI", nullptr, "DO"};
  dm_Field f{"F", type, 4, size, bit, nullptr, 0, nullptr, 0};
  if (type == DM_VT_BITFIELD) f.names = dm_OffOnNames, f.name_count = 2;
  if (type == DM_VT_ID) f.names = names, f.name_count = 4;
  return f;
}

// One parse row: the field type and width, the input text, and either the exact error text or the
// text written back.
struct ParseCase {
  int32_t type;
  int32_t size;
  const char* text;
  const char* error;  // nullptr: accepted
  const char* written;  // text written back after an accepted parse
};
// gtest uses this to print a parameter; only the alphanumeric characters of the input are kept.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << "type" << c.type << "_" << c.size << "_";
  for (const char* p = c.text; *p; ++p)
    if (isalnum(static_cast<unsigned char>(*p))) *os << *p;
}

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, AcceptsOrRejectsWithTheTypesErrorText) {
  const ParseCase& c = GetParam();
  // Fills the block with 0xAA so that any stray write shows up against the snapshot or the guard
  // bytes.
  std::memset(block, 0xAA, sizeof block);
  dm_Field f = make(c.type, c.size);
  std::string error;
  uint8_t before[sizeof block];
  std::memcpy(before, block, sizeof block);
  int rc = dm_FieldFromText(f, block, c.text, error);
  if (c.error) {
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, c.error);
    // A failed parse must leave every byte as it was, not only the field's bytes.
    EXPECT_EQ(std::memcmp(before, block, sizeof block), 0) << "a failed parse changed the block";
  } else {
    ASSERT_EQ(rc, 0) << error;
    EXPECT_EQ(dm_FieldToText(f, block), c.written);
    // Byte 3 is just before the field and byte 4 + size just after it; neither may change.
    EXPECT_EQ(block[3], 0xAA);
    EXPECT_EQ(block[4 + c.size], 0xAA);
  }
}

// Worked rows: "010" is octal 8 while "08" is refused; 256 overflows one byte; "abc" plus a
// two-byte é is 5 bytes, so the é is dropped whole; hex digits are written in lower case, and
// spaces between them are ignored.
INSTANTIATE_TEST_SUITE_P(
    Types, ParseTable,
    ::testing::Values(
        ParseCase{DM_VT_UINT, 4, "0x10", nullptr, "16"}, ParseCase{DM_VT_UINT, 4, "010", nullptr, "8"},
        ParseCase{DM_VT_UINT, 4, " 42 ", nullptr, "42"}, ParseCase{DM_VT_UINT, 4, "4294967295", nullptr, "4294967295"},
        ParseCase{DM_VT_UINT, 4, "4294967296", "integer value is out of range", nullptr},
        ParseCase{DM_VT_UINT, 1, "256", "integer value is out of range", nullptr},
        ParseCase{DM_VT_UINT, 2, "65535", nullptr, "65535"},
        ParseCase{DM_VT_UINT, 4, "99999999999999999999999", "integer value is out of range", nullptr},
        ParseCase{DM_VT_UINT, 4, "12a", "invalid integer value", nullptr},
        ParseCase{DM_VT_UINT, 4, "08", "invalid integer value", nullptr},
        ParseCase{DM_VT_UINT, 4, "-1", "invalid integer value", nullptr},
        ParseCase{DM_VT_UINT, 4, "", "invalid integer value", nullptr},
        ParseCase{DM_VT_UINT, 4, "0x", "invalid integer value", nullptr},
        ParseCase{DM_VT_BOOLEAN, 1, " yes ", nullptr, "On"}, ParseCase{DM_VT_BOOLEAN, 4, "DISABLED", nullptr, "Off"},
        ParseCase{DM_VT_BOOLEAN, 1, "1", nullptr, "On"}, ParseCase{DM_VT_BOOLEAN, 1, "true", nullptr, "On"},
        ParseCase{DM_VT_BOOLEAN, 1, "maybe", "invalid Boolean value", nullptr},
        ParseCase{DM_VT_BITFIELD, 4, "On", nullptr, "On"},
        ParseCase{DM_VT_BITFIELD, 4, "on", "invalid value \"on\"", nullptr},
        ParseCase{DM_VT_ID, 1, "DO", nullptr, "DO"}, ParseCase{DM_VT_ID, 1, "ai", "invalid value \"ai\"", nullptr},
        ParseCase{DM_VT_FLOAT, 4, "0.1", nullptr, "0.1000000014901161"},
        ParseCase{DM_VT_FLOAT, 4, "0", nullptr, "0"}, ParseCase{DM_VT_FLOAT, 4, "-2.5e3 ", nullptr, "-2500"},
        ParseCase{DM_VT_FLOAT, 4, "1e-40", "floating point value underflow", nullptr},
        ParseCase{DM_VT_FLOAT, 4, "1e39", "floating point value overflow", nullptr},
        ParseCase{DM_VT_FLOAT, 4, "1e999", "floating point value overflow", nullptr},
        ParseCase{DM_VT_FLOAT, 4, "3.402823466385289e+38", nullptr, "3.402823466385289e+38"},
        ParseCase{DM_VT_FLOAT, 4, "abc", "invalid floating point value", nullptr},
        ParseCase{DM_VT_FLOAT, 4, "0x10", "invalid floating point value", nullptr},
        ParseCase{DM_VT_FLOAT, 4, "1.5x", "invalid floating point value", nullptr},
        ParseCase{DM_VT_FLOAT, 4, "NaN", nullptr, "NaN"}, ParseCase{DM_VT_FLOAT, 4, "-INF", nullptr, "-INF"},
        ParseCase{DM_VT_FIXEDDATA, 4, "0a0B 0c0d", nullptr, "0a0b0c0d"},
        ParseCase{DM_VT_FIXEDDATA, 4, "0a0b0c0", "hex string is too short", nullptr},
        ParseCase{DM_VT_FIXEDDATA, 4, "0a0b0c0d0e", "hex string is too long", nullptr},
        ParseCase{DM_VT_FIXEDDATA, 4, "0a0b0c0g", "non-hex character seen", nullptr},
        ParseCase{DM_VT_FIXEDSTRING, 4, "abcdef", nullptr, "abcd"},
        ParseCase{DM_VT_FIXEDSTRING, 4, "ab", nullptr, "ab"},
        ParseCase{DM_VT_FIXEDSTRING, 4, "abc\xc3\xa9", nullptr, "abc"},
        ParseCase{DM_VT_FIXEDSTRING, 4, "ab\xc3\xa9", nullptr, "ab\xc3\xa9"}));

// Sixteen significant digits name the single exactly enough that parsing them gives back 0.1f.
TEST(ValueTypes, FloatOfPointOneReadsBackToTheSameSingle) {
  dm_Field f = make(DM_VT_FLOAT, 4);
  float v = 0.1f;
  std::memcpy(block + 4, &v, 4);
  std::string text = dm_FieldToText(f, block), error;
  EXPECT_EQ(text, "0.1000000014901161");
  std::memset(block, 0, sizeof block);
  ASSERT_EQ(dm_FieldFromText(f, block, text.c_str(), error), 0);
  float back;
  std::memcpy(&back, block + 4, 4);
  EXPECT_EQ(back, 0.1f);
}

TEST(ValueTypes, BitfieldChangesOnlyItsBit) {
  // Bit 13 of the 4-byte word at offset 4; starting from all ones shows that only that bit clears.
  dm_Field f = make(DM_VT_BITFIELD, 4, 13);
  uint32_t word = 0xFFFFFFFF;
  std::memcpy(block + 4, &word, 4);
  std::string error;
  ASSERT_EQ(dm_FieldFromText(f, block, "Off", error), 0);
  std::memcpy(&word, block + 4, 4);
  EXPECT_EQ(word, 0xFFFFFFFFu & ~(1u << 13));
  EXPECT_EQ(dm_FieldToText(f, block), "Off");
}

TEST(ValueTypes, EnumerationValueWithoutNameIsInvalid) {
  dm_Field f = make(DM_VT_ID, 1);
  // 2 has a null name and 9 is past the four names; both read as INVALID.
  block[4] = 2;
  EXPECT_EQ(dm_FieldToText(f, block), "INVALID");
  block[4] = 9;
  EXPECT_EQ(dm_FieldToText(f, block), "INVALID");
}

TEST(ValueTypes, StructureCheckRejectsFieldsOutsideTheBlock) {
  dm_Field fields[] = {{"A", DM_VT_UINT, 0, 4, 0, nullptr, 0, nullptr, 0},
                       {"B", DM_VT_FIXEDDATA, 10, 8, 0, nullptr, 0, nullptr, 0}};
  dm_StructType t{"T", 2, fields};
  std::string why;
  // B spans bytes 10 to 17, so an 18-byte record holds it and a 17-byte record does not.
  EXPECT_TRUE(dm_CheckStructType(t, 18, why));
  EXPECT_FALSE(dm_CheckStructType(t, 17, why));
  EXPECT_EQ(why, "<B> field outside the record");
  // A 3-byte UINT is refused even though it lies inside the record.
  fields[0].size = 3;
  EXPECT_FALSE(dm_CheckStructType(t, 18, why));
}

// One tag split into its three pieces of 8, 4 and 3 bytes, 15 in all.
struct SplitCase {
  const char* text;
  const char* piece1;  // 8 bytes
  const char* piece2;  // 4 bytes
  const char* piece3;  // 3 bytes
};
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.text; }

class SplitTag : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTag, PiecesAndJoinedText) {
  const SplitCase& c = GetParam();
  ChanRecord r;
  // Filling with 'x' shows that every unused byte of a piece is cleared to zero.
  std::memset(&r, 'x', sizeof r);
  dm_SetChanTag(&r, c.text);
  EXPECT_EQ(std::string(r.a.Tag1, 8), std::string(c.piece1, 8));
  EXPECT_EQ(std::string(r.a.Tag2, 4), std::string(c.piece2, 4));
  EXPECT_EQ(std::string(r.a.Tag3, 3), std::string(c.piece3, 3));
  EXPECT_STREQ(dm_GetChanTag(&r), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SplitTag,
    ::testing::Values(SplitCase{"PUMP1", "PUMP1\0\0\0", "\0\0\0\0", "\0\0\0"},
                      SplitCase{"ABCDEFGH", "ABCDEFGH", "\0\0\0\0", "\0\0\0"},
                      SplitCase{"ABCDEFGHIJKL", "ABCDEFGH", "IJKL", "\0\0\0"},
                      SplitCase{"ABCDEFGHIJKLMNO", "ABCDEFGH", "IJKL", "MNO"},
                      SplitCase{"ABCDEFGHIJ", "ABCDEFGH", "IJ\0\0", "\0\0\0"},
                      SplitCase{"", "\0\0\0\0\0\0\0\0", "\0\0\0\0", "\0\0\0"}));

// A shorter text written over a longer one leaves none of the longer one's
// bytes in any piece (the record is written to the files as it is).
TEST(SplitTexts, ShorterTextClearsEveryPieceToItsWidth) {
  // A zeroed record written long then short must match a fresh record written short only.
  ChanRecord r{};
  dm_SetChanTag(&r, "ABCDEFGHIJKLMNO");
  dm_SetChanTag(&r, "MOD4");
  ChanRecord fresh{};
  dm_SetChanTag(&fresh, "MOD4");
  EXPECT_EQ(std::memcmp(&r, &fresh, sizeof r), 0);
  dm_SetChanDescription(&r, std::string(32, 'd').c_str());
  dm_SetChanDescription(&r, "x");
  dm_SetChanDescription(&fresh, "x");
  EXPECT_EQ(std::memcmp(&r, &fresh, sizeof r), 0);
}

TEST(SplitTexts, LongerTextsAreCutAndDescriptionAndUnitsJoin) {
  ChanRecord r{};
  // Nineteen characters are cut to the 15 that the three pieces hold.
  dm_SetChanTag(&r, "ABCDEFGHIJKLMNOPQRS");
  EXPECT_STREQ(dm_GetChanTag(&r), "ABCDEFGHIJKLMNO");
  std::string d32(32, 'd');
  dm_SetChanDescription(&r, d32.c_str());
  EXPECT_EQ(dm_GetChanDescription(&r), d32);
  dm_SetChanUnits(&r, "mV/degC");
  // Units1 holds only the first 4 bytes; dm_GetChanUnits joins the rest back.
  EXPECT_EQ(std::string(r.a.Units1, 4), "mV/d");
  EXPECT_STREQ(dm_GetChanUnits(&r), "mV/degC");
  EXPECT_STREQ(dm_GetChanTag(&r), "ABCDEFGHIJKLMNO");
  // A multi-byte character that would be cut at the end is left out whole.
  dm_SetChanTag(&r, "ABCDEFGHIJKLMN\xc3\xa9");
  // The é would take bytes 15 and 16, past the 15-byte limit, so the tag keeps 14 characters.
  EXPECT_STREQ(dm_GetChanTag(&r), "ABCDEFGHIJKLMN");
}

TEST(ChannelTypes, Names) {
  // Types 5 and 6 share the name "dc"; any number outside 0 to 6 gives an empty string.
  const char* expected[] = {"ai", "di", "ao", "do", "ci", "dc", "dc"};
  for (int t = 0; t < 7; ++t) EXPECT_STREQ(dm_ChanTypeName(t), expected[t]);
  EXPECT_STREQ(dm_ChanTypeName(7), "");
  EXPECT_STREQ(dm_ChanTypeName(-1), "");
}

}  // namespace
