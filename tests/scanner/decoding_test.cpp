// Result decoding, the error rotation and the schedule arithmetic, on the
// state that module programming leaves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <cstring>
#include <vector>

#include "acquisition.h"
#include "dm/tables.h"
#include "imp/channel_mode.h"
#include "imp/module_type.h"
#include "imp_state.h"
#include "scanner.h"

namespace {

// Each test starts from a fresh imp_state and 60 zeroed channel records, with every status at 0x80
// and every value at 42.0, so a value still at 42 shows that decoding did not write it.
class Decoding : public ::testing::Test {
 protected:
  // chan() places channel k of IMP index i at record i*20+k, so 60 records cover IMP indexes 0 to
  // 2.
  static constexpr int kCount = 60;
  void SetUp() override {
    imp_state() = ImpState();
    records_.assign(kCount, ChanRecord{});
    memset(records_.data(), 0, sizeof(ChanRecord) * kCount);
    status_.assign(kCount, 0x80u);
    values_.assign(kCount, 42.0f);
    paths_.assign(PATH_DESCRIPTOR_SIZE * kCount, 0);
  }
  // Channel k (0-based) of IMP index i as an enabled channel of a type.
  ChanRecord& chan(int i, int k, int type, uint32_t mode = 0) {
    // Example: IMP index 1, channel 0 is record 20, the index that LawThenScalingExceptOnTheHJ
    // checks in law_index.
    ChanRecord& r = records_[static_cast<size_t>(i * 20 + k)];
    r.a.Type = static_cast<uint8_t>(type);
    r.a.Flags |= DM_AF_ENABLE;
    imp_analogue_hw(&r)->Mode = mode;
    imp_state().enabled[i * 20 + k] = 1;
    return r;
  }
  void decode(int index, int code, const std::vector<uint32_t>& readings) {
    imp_state().module_codes[index] = static_cast<uint8_t>(code);
    // Words with no reading stay 0xFFFFFFFF. Each reading is stored most significant byte first,
    // so 0xFF8E0000 becomes FF 8E 00 00.
    std::vector<uint8_t> block(4 * 32, 0xFF);
    for (size_t k = 0; k < readings.size(); ++k)
      for (int b = 0; b < 4; ++b) block[4 * k + b] = static_cast<uint8_t>(readings[k] >> (24 - 8 * b));
    // The last argument is the 64-bit timestamp; the descriptor test expects its low half
    // 0x89ABCDEF and high half 0x01234567 in the descriptor.
    decode_results(ImpDeviceSettings{}, index, records_.data(), kCount, {status_.data(), values_.data(), paths_.data()},
                   block.data(), 0x0123456789ABCDEFull);
  }
  ValueDetail detail(int g) {
    ValueDetail d;
    // The descriptor of global channel g is the PATH_DESCRIPTOR_SIZE bytes at offset
    // g*PATH_DESCRIPTOR_SIZE; memcpy reads it without alignment concerns.
    memcpy(&d, paths_.data() + PATH_DESCRIPTOR_SIZE * g, sizeof d);
    return d;
  }
  // Gives the IEEE bit pattern of a float, e.g. 1.0f gives 0x3F800000, so the decoder sees exactly
  // that word.
  static uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
  }
  std::vector<ChanRecord> records_;
  std::vector<uint32_t> status_;
  std::vector<float> values_;
  std::vector<uint8_t> paths_;
};

TEST_F(Decoding, ReadingsErrorCodesAndDescriptors) {
  for (int k = 0; k < 5; ++k) chan(0, k, DM_CHAN_AI);
  // 0xFF800000 is the pattern of negative infinity and is taken as a value with the 0x20 error bit
  // clear; the next three set the error bit and keep 42.
  decode(0, IMP_CODE_35951A, {0xFF800000u, 0xFF8E0000u, 0xFF820000u, 0xFF800001u, bits(3.5f)});
  EXPECT_TRUE(std::isinf(values_[0]) && values_[0] < 0);
  EXPECT_EQ(status_[0] & 0x20u, 0u);
  for (int g = 1; g <= 3; ++g) {
    EXPECT_EQ(status_[g] & 0x20u, 0x20u) << g;
    EXPECT_EQ(values_[g], 42.0f) << g;  // keeps its last good value
  }
  EXPECT_EQ(values_[4], 3.5f);
  ValueDetail d = detail(1);
  // A kind 4 descriptor holds the raw word and the timestamp, even for a reading in error.
  EXPECT_EQ(d.kind, 4u);
  uint32_t raw;
  memcpy(&raw, &d.value, 4);
  EXPECT_EQ(raw, 0xFF8E0000u);
  EXPECT_EQ(d.filetime_low, 0x89ABCDEFu);
  EXPECT_EQ(d.filetime_high, 0x01234567u);
  // The error code is the word's second byte: 0xFF8E0000 gives 0x8E.
  EXPECT_EQ(imp_error_code(0xFF8E0000u), 0x8E);
  EXPECT_STREQ(decode_error_text(0x8E), "Period time-out");
  EXPECT_STREQ(decode_error_text(imp_error_code(0xFF820000u)), "Unknown error");
  EXPECT_STREQ(decode_error_text(imp_error_code(0xFF800001u)), "Unknown error");
  // A good reading clears the error flag again.
  decode(0, IMP_CODE_35951A, {bits(1.0f), bits(2.0f)});
  EXPECT_EQ(status_[1] & 0x20u, 0u);
  EXPECT_EQ(values_[1], 2.0f);
}

TEST_F(Decoding, LawThenScalingExceptOnTheHJ) {
  struct {
    int code;
    float expected;
  } cases[] = {{IMP_CODE_35951A, 65.0f}, {IMP_CODE_35951HJ, 7.0f}};
  for (const auto& c : cases) {
    // Calling SetUp again resets records, state and law indexes between the two cases.
    SetUp();
    ChanRecord& r = chan(1, 0, DM_CHAN_AI, IMP_MODE_LAW);
    // The name is lower case while CALIB.TXT says PT1, which checks that the lookup ignores case.
    memcpy(imp_analogue_hw(&r)->LawName, "pt1", 3);
    r.a.Flags |= DM_AF_SCALING_ENABLE;
    r.a.Gain = 10;
    r.a.Offset = -5;
    // The law index as configure_imp finds it: the name's case is ignored.
    char dir[] = "/tmp/decoding-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string calib = std::string(dir) + "/CALIB.TXT";
    FILE* f = fopen(calib.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("OTHER 9 9 9 9 9 9\nPT1 1.0e+00 2.0e+00 0 0 0 0\n", f);
    fclose(f);
    // law_index[20] is 1 because PT1 is the second line of the file (0-based); channel 21 has no
    // law and gets -1.
    ASSERT_EQ(load_channel_laws(imp_state().laws, dir, kCount, records_.data(), imp_state().law_index), 0);
    unlink(calib.c_str());
    rmdir(dir);
    EXPECT_EQ(imp_state().law_index[20], 1);
    EXPECT_EQ(imp_state().law_index[21], -1);
    // With coefficients 1 and 2 the reading 3 becomes 1+2*3 = 7; the 35951A then scales it to
    // 7*10-5 = 65, while the HJ keeps 7.
    decode(1, c.code, {bits(3.0f)});
    EXPECT_EQ(values_[20], c.expected) << c.code;
  }
}

// A digital reading of 1.0 sets status bit 0x01 and 0.0 clears it, even from the preset 0x81.
TEST_F(Decoding, DigitalInputsAndDrivenOutputs) {
  chan(0, 0, DM_CHAN_DI);
  chan(0, 1, DM_CHAN_DI);
  chan(0, 2, DM_CHAN_AO, imp_with_mode_code(IMP_MODE_OUTPUT_SET, 1));
  status_[1] = 0x81u;
  decode(0, IMP_CODE_35952A, {bits(1.0f), bits(0.0f), bits(9.0f)});
  EXPECT_EQ(status_[0] & 0x81u, 0x01u);
  EXPECT_EQ(status_[1] & 0x81u, 0x00u);
  EXPECT_EQ(values_[2], 42.0f);  // the output writers own it
  EXPECT_EQ(status_[2], 0x80u);
  EXPECT_EQ(detail(2).kind, 4u);  // its raw reading is still recorded
}

// Channels 11 and 15 (0-based) are in error and are shown 1-based after the prefix, one per call,
// each text staying until last_status_update is 10 s old, then wrapping to the first.
TEST_F(Decoding, ErrorRotationShowsOneChannelAtATime) {
  Scanner& s = the_scanner();
  Acquisition& a = acquisition(s);
  for (int k = 0; k < 20; ++k) chan(0, k, DM_CHAN_AI);
  std::vector<uint32_t> readings(20, bits(1.0f));
  readings[11] = 0xFF830000u;
  readings[15] = 0xFF860000u;
  decode(0, IMP_CODE_35951A, readings);
  imp_state().prefix[0] = 'A';
  imp_state().prefix[1] = 'I';
  rotate_error_text(s, kCount, records_.data(), paths_.data());
  EXPECT_STREQ(a.scan_status_text, "AI12 - Out of range");
  rotate_error_text(s, kCount, records_.data(), paths_.data());  // within 10 s: unchanged
  EXPECT_STREQ(a.scan_status_text, "AI12 - Out of range");
  imp_state().last_status_update -= 10;
  rotate_error_text(s, kCount, records_.data(), paths_.data());
  EXPECT_STREQ(a.scan_status_text, "AI16 - Open circuit t/couple");
  imp_state().last_status_update -= 10;
  rotate_error_text(s, kCount, records_.data(), paths_.data());
  EXPECT_STREQ(a.scan_status_text, "AI12 - Out of range");
  // No channel in error: the text is emptied (a missed-scan text too).
  decode(0, IMP_CODE_35951A, std::vector<uint32_t>(20, bits(1.0f)));
  snprintf(a.scan_status_text, sizeof a.scan_status_text, "Missed Scan on Imp 3");
  imp_state().last_status_update -= 10;
  rotate_error_text(s, kCount, records_.data(), paths_.data());
  EXPECT_STREQ(a.scan_status_text, "");
}

// Which members of n a schedule serves in each of the first passes.
std::vector<std::vector<int>> passes(int n, int period, int fast, int count) {
  ScanSchedule sc;
  build_schedule(sc, n, period, fast);
  std::vector<std::vector<int>> out;
  for (int p = 0; p < count; ++p) {
    std::vector<int> served;
    int due = schedule_due_count(sc, n);
    int got = schedule_serve(sc, n);
    EXPECT_EQ(due, got);
    for (int m = 0; m < got; ++m) {
      served.push_back(sc.next);
      sc.next = (sc.next + 1) % n;
    }
    out.push_back(served);
  }
  return out;
}

TEST(ScanSchedule, SpreadsTheSlowListOverPasses) {
  using P = std::vector<std::vector<int>>;
  // 7 members over a 3000/1000 ratio: all in the first pass, then 3 per pass. 2 members over a
  // ratio of 10: one member every fifth pass. Equal periods serve all every pass.
  EXPECT_EQ(passes(7, 3000, 1000, 4), (P{{0, 1, 2, 3, 4, 5, 6}, {0, 1, 2}, {3, 4, 5}, {6, 0, 1}}));
  EXPECT_EQ(passes(2, 10000, 1000, 11), (P{{0, 1}, {}, {}, {}, {}, {0}, {}, {}, {}, {}, {1}}));
  EXPECT_EQ(passes(3, 1000, 1000, 2), (P{{0, 1, 2}, {0, 1, 2}}));
  EXPECT_EQ(passes(0, 3000, 1000, 2), (P{{}, {}}));
}

TEST(ScanSchedule, PeriodsOutOfOrderAreRefused) {
  ImpDeviceSettings s{};
  s.FastScanRate = 1000;
  s.SlowScanRate = 3000;
  s.LoopResistanceScanRate = 60000;
  // The first flag gates the slow-period check, so slow 500 passes when it is false; fast 0 and a
  // loop-resistance period below fast are still refused.
  EXPECT_EQ(check_scan_periods(s, true, true), nullptr);
  s.SlowScanRate = 500;
  EXPECT_STREQ(check_scan_periods(s, true, false), "SLOW SCAN PERIOD BELOW FAST");
  EXPECT_EQ(check_scan_periods(s, false, true), nullptr);  // no slow members
  s.FastScanRate = 0;
  EXPECT_STREQ(check_scan_periods(s, false, true), "FAST SCAN PERIOD IS 0");
  s.FastScanRate = 1000;
  s.LoopResistanceScanRate = 0;
  EXPECT_STREQ(check_scan_periods(s, false, true), "LOOP RES PERIOD BELOW FAST");
}

}  // namespace
