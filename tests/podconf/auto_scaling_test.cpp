// Automatic scaling without a display: the two-point computation, its
// checks, and the preview texts for each state of the channel.
#include <gtest/gtest.h>

#include "auto_scaling.h"

namespace {

using namespace podconf;

TEST(AutoScaling, TwoPointsGiveGainAndOffset) {
  float gain = 0, offset = 0;
  // From points 4→0 and 20→100, gain = (100-0)/(20-4) = 6.25 and offset = 0 - 6.25*4 = -25.
  compute_scaling({4, 20, 0, 100}, &gain, &offset);
  EXPECT_FLOAT_EQ(gain, 6.25f);
  EXPECT_FLOAT_EQ(offset, -25.0f);
  EXPECT_EQ(check_scaling_points({4, 20, 0, 100}), 0);
  // Code 26 is returned when the high measured value is equal to or below the low one.
  EXPECT_EQ(check_scaling_points({4, 4, 0, 100}), 26);
  EXPECT_EQ(check_scaling_points({20, 4, 0, 100}), 26);
  // Code 27 is returned when both engineering values are equal.
  EXPECT_EQ(check_scaling_points({4, 20, 100, 100}), 27);
  EXPECT_EQ(imp_string(26), "Error - High Measured Value Must Not Be Less Than Or Equal To Low Measured Value.");
}

TEST(AutoScaling, PreviewTextsForEachState) {
  ChanRecord scaled{};
  scaled.a.Type = DM_CHAN_AI;
  scaled.a.Flags = DM_AF_ENABLE | DM_AF_SCALING_ENABLE;
  scaled.a.Gain = 2;
  scaled.a.Offset = 1;
  ChanRecord digital{};
  digital.d.Type = DM_CHAN_DI;
  digital.d.Flags = DM_DF_ENABLE;
  ChanRecord disabled = scaled;
  // Without DM_AF_ENABLE, the channel counts as disabled.
  disabled.a.Flags = DM_AF_SCALING_ENABLE;
  const uint32_t analogue = 1u << 7, error = 1u << 5;
  struct Case {
    const char* what;
    const ChanRecord& record;
    bool ok;
    float value;
    uint32_t status;
    int running;
    std::string measured, engineering;
  } cases[] = {
      {"scaling undone, new one applied", scaled, true, 9, analogue, 1, "    4.00", "    0.00"},
      {"request failed, system runs", scaled, false, 0, 0, 1, "*** ERROR ***", "- RECONFIGURE -"},
      {"disabled, system stopped", disabled, true, 9, analogue, 0, "*** DISABLED ***", "- ENABLE SYSTEM -"},
      {"reading in error", scaled, true, 9, analogue | error, 1, "*** ERROR ***", "- RECONFIGURE -"},
      {"digital channel", digital, true, 1, 0, 1, "*** DIGITAL ***", "- RECONFIGURE -"},
      {"analogue flag clear", scaled, true, 9, 0, 1, "*** DIGITAL ***", "- RECONFIGURE -"},
  };
  for (const Case& c : cases) {
    PreviewTexts t = preview_texts(c.record, 6.25f, -25.0f, c.ok, c.value, c.status, c.running);
    EXPECT_EQ(t.measured, c.measured) << c.what;
    EXPECT_EQ(t.engineering, c.engineering) << c.what;
  }
  // The values in the user's form, as the dialog's fields take them.
  PreviewTexts comma = preview_texts(scaled, 6.25f, -24.5f, true, 9, analogue, 1, ',');
  EXPECT_EQ(comma.measured, "    4,00");
  EXPECT_EQ(comma.engineering, "    0,50");
}

}  // namespace
