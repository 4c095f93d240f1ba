// Automatic scaling of one channel: gain and offset from two measured points
// and the engineering values they stand for, and the live preview of the
// channel's measured value with the configured scaling undone and the new
// one applied. The server is asked through the program's server link.
#pragma once
#include <cstdint>
#include <string>

#include "dm/chanrecord.h"
#include "server_link.h"
#include "string_table.h"

namespace podconf {

struct ScalingPoints {
  float measured_low = 0;
  float measured_high = 0;
  float engineering_low = 0;
  float engineering_high = 0;
};

// 0 when the points can be used, else the id of the message to show (26
// or 27).
int check_scaling_points(const ScalingPoints& p);
// gain = (eng high - eng low) / (measured high - measured low),
// offset = eng low - gain x measured low (single precision).
void compute_scaling(const ScalingPoints& p, float* gain, float* offset);

// What the preview shows: the measured value and the engineering value it
// would give.
struct PreviewTexts {
  std::string measured;
  std::string engineering;
};

// The preview of one channel: the server's copy of its record (read once
// with "CV"), then "RV" and "RS" on every update.
class ScalingPreview {
 public:
  ScalingPreview(ServerLink* link, std::string server, std::string prefix, int channel);
  // Reads the channel's record. False when the server does not give it (the
  // measured text is then "Can't Get Channel" and no preview runs).
  bool Open();
  bool opened() const { return opened_; }
  // The scaling the preview applies (the record's at opening; Apply's after).
  void SetWorkingScaling(float gain, float offset) {
    gain_ = gain;
    offset_ = offset;
  }
  float working_gain() const { return gain_; }
  float working_offset() const { return offset_; }
  // The decimal separator of the values shown (the user's).
  void SetDecimalPoint(char decimal) { decimal_ = decimal; }
  // Asks the server for the value and the system state.
  PreviewTexts Update();

 private:
  ServerLink* link_;
  std::string server_, prefix_;
  int channel_;
  bool opened_ = false;
  ChanRecord record_{};
  float gain_ = 1, offset_ = 0;
  char decimal_ = '.';
};

// The preview texts for a value (pure rule; `value_ok` false when "RV" or
// "RS" failed; `running` the "RS" result); values with `decimal` as their
// decimal separator.
PreviewTexts preview_texts(const ChanRecord& record, float working_gain, float working_offset, bool value_ok,
                           float value, uint32_t status, int running, char decimal = '.');

}  // namespace podconf
