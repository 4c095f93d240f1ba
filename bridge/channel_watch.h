// The channel tables of every device in the server's device table, as a
// subscriber: the bridge enters itself in each value, configuration and
// error table, and at every signal 32 compares what the tables hold with
// what it published last. Only channels whose status word, value or
// configuration texts changed come out; a snapshot gives all of them.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dm/timestamp.h"

namespace bridge {

struct DeviceInfo {
  int index = 0;           // position in the device table
  std::string name;        // device (folder) name, "IMP_1": the topic level
  std::string print_name;  // ObjectName, the name of its error entry
  std::string driver;      // driver type name, "imp"
  int number = 0;
  bool imp = false;  // an IMP device: its detail entries are path descriptors
  std::string status_prefix;
};

// What the configuration table says about a channel. The five texts are
// kept one after another in one string (most are short or empty: units
// only on analog channels, state texts only on digital ones), so that a
// plant's thousands of channels cost little memory.
struct ChannelInfo {
  bool digital = false;
  bool enabled = false;
  // Analog limits in units, NaN where the limit is not enabled.
  float high_alarm = __builtin_nanf(""), low_alarm = __builtin_nanf("");
  float high_warning = __builtin_nanf(""), low_warning = __builtin_nanf("");

  // high_text, low_text: the state texts of digital channels.
  void set_texts(std::string_view tag, std::string_view description, std::string_view units,
                 std::string_view high_text = {}, std::string_view low_text = {});
  std::string_view tag() const { return text(0); }
  std::string_view description() const { return text(1); }
  std::string_view units() const { return text(2); }
  std::string_view high_text() const { return text(3); }
  std::string_view low_text() const { return text(4); }
  bool same_texts(const ChannelInfo& o) const { return texts_ == o.texts_ && ends_ == o.ends_; }

 private:
  std::string_view text(size_t k) const {
    const size_t from = k == 0 ? 0 : ends_[k - 1];
    return std::string_view(texts_).substr(from, ends_[k] - from);
  }
  std::string texts_;
  std::array<uint16_t, 5> ends_{};  // where each text ends in texts_
};

struct ChannelReading {
  int device = 0;
  std::string prefix;  // "AI"
  int channel = 0;     // 1-based
  uint32_t status = 0;
  float value = 0;
  uint64_t filetime = 0;       // time of the reading (FILETIME), 0 when unknown
  bool error_reading = false;  // the raw reading carries an IMP error code
  int error_code = 0;
  // The channel's configuration texts as read at its last configuration
  // change, shared by every reading until the next one: a value change
  // copies no text.
  std::shared_ptr<const ChannelInfo> conf;
  const ChannelInfo& info() const {
    static const ChannelInfo none;
    return conf ? *conf : none;
  }
  std::string id() const { return prefix + std::to_string(channel); }
};

// One number for a device's channel (device, table prefix, channel): the
// key of what the bridge keeps per channel.
uint64_t channel_key(int device, const std::string& prefix, int channel);

// The driver status rows of one device (ten channels a row; row 0 the
// device, row r IMP address r), for the health metrics.
struct StatusRows {
  int device = 0;
  std::vector<float> values;  // rows x 10
  std::vector<uint32_t> status;
};

class ChannelWatch {
 public:
  ~ChannelWatch();
  // Opens the device table and each device's channel tables and subscribes
  // to them. 0, or -1 with the reason in `error`.
  int attach(int pid, std::string* error);
  void detach();
  const std::vector<DeviceInfo>& devices() const { return devices_; }
  // Readings that changed since the last call; every enabled channel (and
  // every channel published before) when `all`.
  std::vector<ChannelReading> collect(bool all);
  // Device owning a channel table prefix, -1 when none.
  int device_of(const std::string& prefix) const;
  // The configuration texts of a channel, nullptr when it has none.
  const ChannelInfo* info(const std::string& prefix, int channel) const;
  // Active alarms and warnings of a device's channels at the last collect.
  int active_alarms(int device) const;
  int active_warnings(int device) const;
  std::vector<StatusRows> status_rows() const;
  // Time (FILETIME) of the newest reading in a device's tables, 0 when none.
  uint64_t newest_reading(int device) const;

 private:
  struct Table {
    int device = 0;
    std::string prefix;
    bool status_table = false;
    void* values = nullptr;
    void* conf = nullptr;
    int channels = 0;
    int bytes = 0;
    bool has_config = false;
    TimeStamp config_time{};
    std::vector<std::shared_ptr<const ChannelInfo>> info;
    std::vector<uint32_t> status;
    std::vector<float> value;
    std::vector<uint8_t> published;
    std::vector<uint8_t> info_changed;
    // Whether each channel is enabled and digital, beside its texts: a
    // look at a table reads them in a row, not through every channel's
    // texts.
    std::vector<uint8_t> flags;
    // The status and value arrays as the last look at the table found them,
    // byte for byte: a look that finds them the same, with the same
    // configuration, has nothing to compare channel by channel.
    std::vector<uint8_t> seen;
    bool seen_valid = false;
    int alarms = 0, warnings = 0;
    uint64_t newest = 0;
  };
  static constexpr uint8_t kEnabled = 1, kDigital = 2;
  void load_info(Table& t);
  void collect_table(Table& t, bool all, std::vector<ChannelReading>* out);
  std::vector<DeviceInfo> devices_;
  std::vector<Table> tables_;
  std::vector<void*> subscribed_;
  int pid_ = 0;
};

}  // namespace bridge
