/*
 * Computes a gain and offset from two measured and engineering point pairs, and builds the live
 * preview texts for one channel. ScalingPreview::Open reads the channel record once and seeds the
 * working scaling from it. Each Update then reads the value and the system state and passes them
 * with that record to preview_texts.
 */
#include "auto_scaling.h"

#include <cstdio>

namespace podconf {

namespace {

constexpr uint32_t kStatusError = 1u << 5;
constexpr uint32_t kStatusAnalogue = 1u << 7;

// Printed under the C numeric locale the program keeps, then given the
// user's separator.
std::string fixed(float v, char decimal) {
  char buf[64];
  snprintf(buf, sizeof buf, "%8.2f", static_cast<double>(v));
  std::string s = buf;
  for (char& c : s)
    if (c == '.') c = decimal;
  return s;
}

}  // namespace

int check_scaling_points(const ScalingPoints& p) {
  // The strict comparison rejects equal points, which keeps the divisor in compute_scaling
  // nonzero.
  if (p.measured_low >= p.measured_high) return IDS_HIGH_MEASURED;
  if (p.engineering_low >= p.engineering_high) return IDS_HIGH_ENGINEERING;
  return 0;
}

void compute_scaling(const ScalingPoints& p, float* gain, float* offset) {
  // Example: measured 4..20 and engineering 0..100 give gain 6.25 and offset -25.
  float g = (p.engineering_high - p.engineering_low) / (p.measured_high - p.measured_low);
  *gain = g;
  *offset = p.engineering_low - g * p.measured_low;
}

PreviewTexts preview_texts(const ChanRecord& r, float working_gain, float working_offset, bool value_ok, float value,
                           uint32_t status, int running, char decimal) {
  int id = 0;
  // The checks run in order: read failure, disabled channel, error status bit, then a non-analogue
  // status or a digital record. The first that applies replaces both values with a message pair.
  if (!value_ok) id = IDS_PREVIEW_ERROR;
  else if (!dm_ChanIsEnabled(r)) id = IDS_PREVIEW_DISABLED;
  else if (status & kStatusError) id = IDS_PREVIEW_ERROR;
  else if (!(status & kStatusAnalogue) || dm_ChanIsDigital(r)) id = IDS_PREVIEW_DIGITAL;
  if (id) return {imp_string(id), imp_string(running > 0 ? IDS_PREVIEW_RECONFIGURE : IDS_PREVIEW_ENABLE)};
  float measured = value;
  // The published value already carries the configured scaling: undone.
  if ((r.a.Flags & DM_AF_SCALING_ENABLE) && r.a.Gain != 0) measured = (value - r.a.Offset) / r.a.Gain;
  return {fixed(measured, decimal), fixed(measured * working_gain + working_offset, decimal)};
}

ScalingPreview::ScalingPreview(ServerLink* link, std::string server, std::string prefix, int channel)
    : link_(link), server_(std::move(server)), prefix_(std::move(prefix)), channel_(channel) {}

bool ScalingPreview::Open() {
  opened_ = link_ && link_->read_channel(server_, prefix_, channel_, &record_) > 0;
  if (!opened_) return false;
  // Digital or unscaled records start from identity scaling, gain 1 and offset 0.
  bool scaled = !dm_ChanIsDigital(record_) && (record_.a.Flags & DM_AF_SCALING_ENABLE);
  gain_ = scaled ? record_.a.Gain : 1.0f;
  offset_ = scaled ? record_.a.Offset : 0.0f;
  return true;
}

PreviewTexts ScalingPreview::Update() {
  float value = 0;
  uint32_t status = 0;
  bool ok = link_ && link_->read_value(server_, prefix_, channel_, &value, &status) > 0;
  int running = link_ ? link_->system_running(server_) : -1;
  // A negative system state counts as a failed read; a missing link gives -1 here.
  if (running < 0) ok = false;
  return preview_texts(record_, gain_, offset_, ok, value, status, running, decimal_);
}

}  // namespace podconf
