#include "sparkplug_node.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include "alarm_feed.h"
#include "dm/timestamp.h"
#include "payload.h"
#include "sparkplug_b.pb.h"

namespace bridge {

namespace {

using Payload = ksp::sparkplug::Payload;
using Metric = ksp::sparkplug::Payload::Metric;

// Sparkplug B data types.
enum DataType : uint32_t { kInt32 = 3, kUInt32 = 7, kUInt64 = 8, kFloat = 9, kBoolean = 11, kString = 12 };

constexpr uint32_t kValidBit = 1u << 5;  // set: the reading is not valid
constexpr uint32_t kStateBit = 1u << 0;  // a digital channel's state
constexpr uint32_t kAlarmBits = (1u << 11) | (1u << 2);  // an alarm high or low

void add_property(Payload::PropertySet* set, const std::string& key, const std::string& text) {
  set->add_keys(key);
  auto* v = set->add_values();
  v->set_type(kString);
  v->set_string_value(text);
}

void add_flag(Payload::PropertySet* set, const std::string& key, bool flag) {
  set->add_keys(key);
  auto* v = set->add_values();
  v->set_type(kBoolean);
  v->set_boolean_value(flag);
}

// Quality (Int32): 192 good, 0 bad; Status (UInt32): the status word.
void add_property(Payload::PropertySet* set, const std::string& key, uint32_t n, uint32_t type) {
  set->add_keys(key);
  auto* v = set->add_values();
  v->set_type(type);
  v->set_int_value(n);
}

// The value of a reading: a digital channel's state as Boolean, every
// other as Float (the table's own type, so the value is exact).
void set_value(Metric* m, const ChannelReading& r) {
  if (r.info.digital) {
    m->set_boolean_value((r.status & kStateBit) != 0);
  } else if (std::isfinite(r.value)) {
    m->set_float_value(r.value);
  } else {
    m->set_is_null(true);
  }
}

uint64_t reading_ms(const ChannelReading& r, uint64_t now_ms) { return r.filetime ? unix_ms(r.filetime) : now_ms; }

std::string serialise(const Payload& p) {
  std::string out;
  p.SerializeToString(&out);
  return out;
}

}  // namespace

uint64_t unix_ms(uint64_t filetime) {
  if (!filetime) return 0;
  const timespec ts = dm_FileTimeToUnix(filetime);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

SparkplugNode::SparkplugNode(std::string group, std::string node, std::string bdseq_file)
    : group_(std::move(group)), node_(std::move(node)), bdseq_file_(std::move(bdseq_file)) {}

std::string SparkplugNode::next_death(std::string* error) {
  unsigned long long last = 255;  // none kept: the first session has 0
  std::ifstream in(bdseq_file_);
  if (!(in >> last)) last = 255;
  bdseq_ = (last + 1) % 256;
  if (write_file_durably(bdseq_file_, std::to_string(bdseq_) + "\n") != 0) {
    *error = "cannot keep the Sparkplug bdSeq in " + bdseq_file_ + ": " + strerror(errno);
    return "";
  }
  return ndeath();
}

std::string SparkplugNode::node_topic(const char* kind) const {
  return "spBv1.0/" + group_ + "/" + kind + "/" + node_;
}

std::string SparkplugNode::device_topic(const char* kind, const std::string& device) const {
  return node_topic(kind) + "/" + device;
}

uint64_t SparkplugNode::next_seq() {
  const uint64_t s = seq_;
  seq_ = (seq_ + 1) % 256;
  return s;
}

std::string SparkplugNode::nbirth(const NodeFigures& f, uint64_t now_ms) {
  seq_ = 0;
  Payload p;
  p.set_timestamp(now_ms);
  p.set_seq(next_seq());
  auto metric = [&](const char* name, uint32_t type) {
    Metric* m = p.add_metrics();
    m->set_name(name);
    m->set_timestamp(now_ms);
    m->set_datatype(type);
    return m;
  };
  metric("bdSeq", kUInt64)->set_long_value(bdseq_);
  metric("Node Control/Rebirth", kBoolean)->set_boolean_value(false);
  metric("Server/Running", kBoolean)->set_boolean_value(f.server_running);
  metric("Server/Devices", kInt32)->set_int_value(static_cast<uint32_t>(f.devices));
  metric("Bridge/Values Published", kUInt64)->set_long_value(f.values);
  metric("Bridge/Alarms Published", kUInt64)->set_long_value(f.alarms);
  metric("Bridge/Writes Done", kUInt64)->set_long_value(f.writes_done);
  metric("Bridge/Writes Refused", kUInt64)->set_long_value(f.writes_refused);
  metric("Bridge/Last Write Error", kString)->set_string_value(f.last_write_error);
  return serialise(p);
}

std::string SparkplugNode::ndeath() const {
  Payload p;
  Metric* m = p.add_metrics();
  m->set_name("bdSeq");
  m->set_datatype(kUInt64);
  m->set_long_value(bdseq_);
  return serialise(p);
}

std::string SparkplugNode::ndata_write_error(const std::string& reason, uint64_t now_ms) {
  Payload p;
  p.set_timestamp(now_ms);
  p.set_seq(next_seq());
  Metric* m = p.add_metrics();
  m->set_name("Bridge/Last Write Error");
  m->set_timestamp(now_ms);
  m->set_datatype(kString);
  m->set_string_value(reason);
  return serialise(p);
}

// What a host shows beside a value and whether it is good: Quality (192
// good, 0 bad), the alarm state and the status word.
void add_status(Payload::PropertySet* props, uint32_t status) {
  add_property(props, "Quality", static_cast<uint32_t>((status & kValidBit) ? 0 : 192), kInt32);
  add_flag(props, "Alarm", (status & kAlarmBits) != 0);
  add_property(props, "Status", status, kUInt32);
}

std::string SparkplugNode::dbirth(int device, const std::vector<ChannelReading>& channels, uint64_t now_ms) {
  Payload p;
  p.set_timestamp(now_ms);
  p.set_seq(next_seq());
  for (const ChannelReading& r : channels) {
    Metric* m = p.add_metrics();
    m->set_name(r.id());
    m->set_alias(alias_of(device, r.prefix, r.channel));
    m->set_timestamp(reading_ms(r, now_ms));
    m->set_datatype(r.info.digital ? kBoolean : kFloat);
    set_value(m, r);
    Payload::PropertySet* props = m->mutable_properties();
    if (!r.info.tag.empty()) add_property(props, "Tag", r.info.tag);
    if (!r.info.description.empty()) add_property(props, "Description", r.info.description);
    if (!r.info.units.empty()) add_property(props, "engUnit", r.info.units);
    add_status(props, r.status);
  }
  // The device's alarm messages come as this String metric.
  Metric* alarm = p.add_metrics();
  alarm->set_name("Alarm");
  alarm->set_timestamp(now_ms);
  alarm->set_datatype(kString);
  alarm->set_is_null(true);
  return serialise(p);
}

std::string SparkplugNode::ddata(int device, const std::vector<ChannelReading>& changed,
                                 const std::vector<bool>& status_changed, size_t from, size_t to, uint64_t now_ms) {
  Payload p;
  to = std::min(to, changed.size());
  // The readings of one pass share their read time: it is the payload's,
  // and a metric carries its own only when it differs.
  const uint64_t pass_ms = from < to ? reading_ms(changed[from], now_ms) : now_ms;
  p.set_timestamp(pass_ms);
  p.set_seq(next_seq());
  for (size_t i = from; i < to; ++i) {
    const ChannelReading& r = changed[i];
    Metric* m = p.add_metrics();
    m->set_alias(alias_of(device, r.prefix, r.channel));
    if (reading_ms(r, now_ms) != pass_ms) m->set_timestamp(reading_ms(r, now_ms));
    // The schema lets a DATA message leave the datatype out, but decoders
    // that pick the value by it (the npm one) then read none.
    m->set_datatype(r.info.digital ? kBoolean : kFloat);
    set_value(m, r);
    if (i < status_changed.size() && status_changed[i]) add_status(m->mutable_properties(), r.status);
  }
  return serialise(p);
}

std::string SparkplugNode::ddeath(uint64_t now_ms) {
  Payload p;
  p.set_timestamp(now_ms);
  p.set_seq(next_seq());
  return serialise(p);
}

std::string SparkplugNode::alarm(const std::string& text, bool historical, uint64_t now_ms) {
  Payload p;
  p.set_timestamp(now_ms);
  p.set_seq(next_seq());
  Metric* m = p.add_metrics();
  m->set_name("Alarm");
  m->set_timestamp(now_ms);
  m->set_datatype(kString);
  m->set_string_value(text);
  if (historical) m->set_is_historical(true);
  return serialise(p);
}

uint64_t SparkplugNode::channel_key(int device, const std::string& prefix, int channel) {
  const auto p0 = static_cast<unsigned char>(prefix.size() > 0 ? prefix[0] : 0);
  const auto p1 = static_cast<unsigned char>(prefix.size() > 1 ? prefix[1] : 0);
  return (static_cast<uint64_t>(static_cast<uint32_t>(device)) << 40) | (static_cast<uint64_t>(p0) << 32) |
         (static_cast<uint64_t>(p1) << 24) | (static_cast<uint64_t>(channel) & 0xFFFFFF);
}

uint64_t SparkplugNode::alias_of(int device, const std::string& prefix, int channel) {
  const uint64_t key = channel_key(device, prefix, channel);
  if (auto known = aliases_.find(key); known != aliases_.end()) return known->second;
  channels_.emplace_back(device, prefix + std::to_string(channel));
  return aliases_[key] = channels_.size();
}

bool SparkplugNode::channel_of(uint64_t alias, int* device, std::string* channel_id) const {
  if (alias < 1 || alias > channels_.size()) return false;
  *device = channels_[alias - 1].first;
  *channel_id = channels_[alias - 1].second;
  return true;
}

bool SparkplugNode::decode_commands(const std::string& payload, std::vector<SparkplugCommand>* out) {
  Payload p;
  if (!p.ParseFromString(payload)) return false;
  out->clear();
  for (const Metric& m : p.metrics()) {
    SparkplugCommand c;
    c.name = m.name();
    c.has_alias = m.has_alias();
    c.alias = m.alias();
    switch (m.value_case()) {
      case Metric::kBooleanValue:
        c.boolean = true;
        c.boolean_value = m.boolean_value();
        c.value = m.boolean_value() ? "on" : "off";
        break;
      case Metric::kFloatValue:
        if (std::isfinite(m.float_value())) c.value = number_text(shortest_double(m.float_value()));
        break;
      case Metric::kDoubleValue:
        if (std::isfinite(m.double_value())) c.value = number_text(m.double_value());
        break;
      case Metric::kIntValue:
        c.value = std::to_string(static_cast<int32_t>(m.int_value()));
        break;
      case Metric::kLongValue:
        c.value = std::to_string(static_cast<int64_t>(m.long_value()));
        break;
      case Metric::kStringValue:
        c.value = m.string_value();
        break;
      default:
        break;
    }
    out->push_back(std::move(c));
  }
  return true;
}

}  // namespace bridge
