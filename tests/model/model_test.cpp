/*
 * Checks the module-type table looked up by code, module codes parsed from text, the mapping
 * between channel index and address, and the packing of mode words.
 */
#include <gtest/gtest.h>

#include "imp/channel_mode.h"
#include "imp/module_type.h"

namespace {

TEST(ModuleType, LookupByCode) {
  struct {
    int code;
    const char* model;
    int cls, channels;
  } cases[] = {
      {1, "35951A", 0, 20}, {2, "35951B", 0, 10}, {4, "35952A", 1, 20}, {11, "35951D", 2, 4},
      {18, "35952B", 1, 32}, {30, "35951H/1J", 0, 20}, {40, "35951Q", 0, 20}, {12, "", 5, 20},
      {0, "", 5, 20},       {18, "35952B", 1, 32},  // repeated code: the cached row
  };
  for (const auto& c : cases) {
    const ImpModuleType& t = imp_module_type(c.code);
    EXPECT_STREQ(t.model, c.model) << c.code;
    EXPECT_EQ(t.module_class, c.cls) << c.code;
    EXPECT_EQ(t.channels, c.channels) << c.code;
  }
  EXPECT_EQ(imp_module_code_from_text("3Q"), 40);
  EXPECT_EQ(imp_module_code_from_text("18"), 18);
  EXPECT_EQ(imp_module_code_from_text("x1"), -1);
}

TEST(ModuleType, Addressing) {
  // Channels are twenty per address and the index starts at 0, so (50-1)*20 + (20-1) = 999.
  EXPECT_EQ(imp_channel_index(1, 1), 0);
  EXPECT_EQ(imp_channel_index(50, 20), 999);
  EXPECT_EQ(imp_address_of(999), 50);
  EXPECT_EQ(imp_channel_of(999), 20);
  EXPECT_EQ(imp_address_of(20), 2);
  EXPECT_EQ(imp_address_count(1000), 50);
  // The count rounds up: 41 channels need 3 addresses.
  EXPECT_EQ(imp_address_count(41), 3);
}

TEST(ChannelMode, FieldsAndTranslation) {
  // Mode code and sub-range share one word with the flag bits, and setting them leaves the flags
  // set.
  uint32_t w = imp_with_sub_range(imp_with_mode_code(IMP_MODE_LAW | IMP_MODE_LOOP_RESISTANCE, 395), 3);
  EXPECT_EQ(imp_mode_code(w), 395);
  EXPECT_EQ(imp_sub_range(w), 3);
  EXPECT_TRUE(w & IMP_MODE_LAW);
  // 1023 still fits in the mode-code field.
  EXPECT_EQ(imp_mode_code(imp_with_mode_code(w, 1023)), 1023);
  struct {
    int from, to;
  } cases[] = {{211, 213}, {212, 214}, {221, 223}, {222, 224}, {411, 433}, {412, 413}, {100, 100}, {213, 213}};
  // Codes 100 and 213 come back unchanged.
  for (const auto& c : cases) EXPECT_EQ(imp_translate_hj_mode(c.from), c.to) << c.from;
}

}  // namespace
