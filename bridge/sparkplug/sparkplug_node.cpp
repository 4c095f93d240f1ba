/*
 * Encodes the bridge's Sparkplug B messages as protobuf Payloads and decodes the commands and host
 * states it receives. Every birth, data and device-death message takes its seq from next_seq, and
 * nbirth resets the sequence to 0. nbirth and ndeath carry the bdSeq last set by next_death, which
 * is 0 before any call, so next_death comes first in a session. alias_of hands out aliases as
 * dbirth and ddata name channels, and channel_of maps an incoming command's alias back to its
 * device and channel.
 */
#include "sparkplug_node.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "alarm_feed.h"
#include "dm/alarm_message.h"
#include "dm/timestamp.h"
#include "payload.h"
#include "sparkplug_b.pb.h"

namespace bridge {

namespace {

using Payload = ksp::sparkplug::Payload;
using Metric = ksp::sparkplug::Payload::Metric;

// Sparkplug B data types.
enum DataType : uint32_t {
  // The spec's datatype codes, of which only the ones used here are listed.
  kInt8 = 1,
  kInt16 = 2,
  kInt32 = 3,
  kInt64 = 4,
  kUInt8 = 5,
  kUInt16 = 6,
  kUInt32 = 7,
  kUInt64 = 8,
  kFloat = 9,
  kBoolean = 11,
  kString = 12,
  kDateTime = 13,
};

// The field an integer of each datatype goes in (Sparkplug B 3.0): the
// 8-, 16- and 32-bit signed types and the 8- and 16-bit unsigned ones in
// int_value, UInt32, the 64-bit types and DateTime in long_value. Metric
// and PropertyValue name their fields alike.
template <class Holder>
void set_integer(Holder* h, uint32_t type, uint64_t n) {
  switch (type) {
    case kInt8:
    case kInt16:
    case kInt32:
    case kUInt8:
    case kUInt16:
      // Only the low 32 bits are kept, so a negative signed value travels in two's complement.
      h->set_int_value(static_cast<uint32_t>(n));
      break;
    default:
      // UInt32, the 64-bit types, DateTime and any other code go here.
      h->set_long_value(n);
      break;
  }
}

void add_property(Payload::PropertySet* set, const std::string& key, const std::string& text) {
  // A property set pairs keys and values by index, so each key is added with exactly one value.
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
  // Quality, given as Int32, lands in int_value; Status, given as UInt32, lands in long_value.
  set_integer(v, type, n);
}

// The value of a reading: a digital channel's state as Boolean, every
// other as Float (the table's own type, so the value is exact).
void set_value(Metric* m, const ChannelReading& r) {
  if (r.info().digital) {
    // A digital channel's state is its status word's DM_ST_SIGCHANGE bit, not its value.
    m->set_boolean_value((r.status & DM_ST_SIGCHANGE) != 0);
  } else if (std::isfinite(r.value)) {
    m->set_float_value(r.value);
  } else {
    // A NaN or infinite analog value is sent as a null metric.
    m->set_is_null(true);
  }
}

// A reading with no time (filetime 0) takes the time of the pass.
uint64_t reading_ms(const ChannelReading& r, uint64_t now_ms) { return r.filetime ? unix_ms(r.filetime) : now_ms; }

std::string serialise(const Payload& p) {
  std::string out;
  p.SerializeToString(&out);
  return out;
}

}  // namespace

uint64_t unix_ms(uint64_t filetime) {
  // Nanoseconds are truncated: tv_sec 1 and tv_nsec 999999999 give 1999.
  if (!filetime) return 0;
  const timespec ts = dm_FileTimeToUnix(filetime);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

SparkplugNode::SparkplugNode(std::string group, std::string node, std::string bdseq_file)
    : group_(std::move(group)), node_(std::move(node)), bdseq_file_(std::move(bdseq_file)) {}

std::string SparkplugNode::next_death(std::string* error) {
  unsigned long long last = 255;  // none kept: the first session has 0
  std::ifstream in(bdseq_file_);
  // On a failed read, operator>> stores 0, so 255 is set again to make a missing or unreadable
  // file give bdSeq 0.
  if (!(in >> last)) last = 255;
  // Wraps from 255 to 0. A file holding 300 gives 45.
  bdseq_ = (last + 1) % 256;
  // The new number is on disk before its death certificate is handed out, so a later next_death
  // starts after it.
  if (write_file_durably(bdseq_file_, std::to_string(bdseq_) + "\n") != 0) {
    *error = "cannot keep the Sparkplug bdSeq in " + bdseq_file_ + ": " + strerror(errno);
    return "";
  }
  return ndeath();
}

std::string SparkplugNode::node_topic(const char* kind) const {
  // For example, group "G", node "N" and kind "NBIRTH" give "spBv1.0/G/NBIRTH/N".
  return "spBv1.0/" + group_ + "/" + kind + "/" + node_;
}

std::string SparkplugNode::device_topic(const char* kind, const std::string& device) const {
  return node_topic(kind) + "/" + device;
}

uint64_t SparkplugNode::next_seq() {
  const uint64_t s = seq_;
  // Returns the current value and wraps the next from 255 to 0.
  seq_ = (seq_ + 1) % 256;
  return s;
}

std::string SparkplugNode::nbirth(const NodeFigures& f, uint64_t now_ms) {
  // The sequence restarts, so NBIRTH has seq 0 and the next message has seq 1.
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
  auto integer = [&](const char* name, uint32_t type, uint64_t n) {
    set_integer(metric(name, type), type, n);
  };
  integer("bdSeq", kUInt64, bdseq_);
  metric("Node Control/Rebirth", kBoolean)->set_boolean_value(false);
  metric("Server/Running", kBoolean)->set_boolean_value(f.server_running);
  // devices is sent as Int32, so it goes in int_value.
  integer("Server/Devices", kInt32, static_cast<uint32_t>(f.devices));
  integer("Bridge/Values Published", kUInt64, f.values);
  integer("Bridge/Alarms Published", kUInt64, f.alarms);
  integer("Bridge/Writes Done", kUInt64, f.writes_done);
  integer("Bridge/Writes Refused", kUInt64, f.writes_refused);
  metric("Bridge/Last Write Error", kString)->set_string_value(f.last_write_error);
  return serialise(p);
}

std::string SparkplugNode::ndeath() const {
  Payload p;
  // Without a timestamp or seq, carrying only bdSeq, which is the same value as this session's
  // NBIRTH.
  Metric* m = p.add_metrics();
  m->set_name("bdSeq");
  m->set_datatype(kUInt64);
  set_integer(m, kUInt64, bdseq_);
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
// good, 0 bad: the invalid bit), whether an alarm is active (bit 11; bit 2
// is only its side, kept after the clear) and the status word.
void add_status(Payload::PropertySet* props, uint32_t status) {
  // The DM_ST_INVALID bit gives 0; otherwise the quality is 192.
  add_property(props, "Quality", static_cast<uint32_t>((status & DM_ST_INVALID) ? 0 : 192), kInt32);
  add_flag(props, "Alarm", (status & DM_ST_ALARM) != 0);
  add_property(props, "Status", status, kUInt32);
}

std::string SparkplugNode::dbirth(int device, const std::vector<ChannelReading>& channels, uint64_t now_ms) {
  Payload p;
  p.set_timestamp(now_ms);
  p.set_seq(next_seq());
  for (const ChannelReading& r : channels) {
    Metric* m = p.add_metrics();
    m->set_name(r.id());
    // The first DBIRTH to name a channel gives it its alias; later births reuse it.
    m->set_alias(alias_of(device, r.prefix, r.channel));
    m->set_timestamp(reading_ms(r, now_ms));
    // The datatype follows the same digital test as set_value.
    m->set_datatype(r.info().digital ? kBoolean : kFloat);
    set_value(m, r);
    Payload::PropertySet* props = m->mutable_properties();
    // Empty tag, description or units are left out.
    if (!r.info().tag().empty()) add_property(props, "Tag", std::string(r.info().tag()));
    if (!r.info().description().empty()) add_property(props, "Description", std::string(r.info().description()));
    if (!r.info().units().empty()) add_property(props, "engUnit", std::string(r.info().units()));
    add_status(props, r.status);
  }
  // The device's alarm messages come as this String metric.
  Metric* alarm = p.add_metrics();
  alarm->set_name("Alarm");
  alarm->set_timestamp(now_ms);
  alarm->set_datatype(kString);
  // Null until alarm() sends a message under this name.
  alarm->set_is_null(true);
  return serialise(p);
}

std::string SparkplugNode::ddata(int device, const std::vector<ChannelReading>& changed,
                                 const std::vector<bool>& status_changed, size_t from, size_t to, uint64_t now_ms,
                                 bool historical) {
  Payload p;
  // Only `to` is clamped; a `from` at or past it yields a payload with no metrics and the time
  // now_ms.
  to = std::min(to, changed.size());
  // The payload's time is the read time most of the readings share; a
  // metric carries its own only when it differs.
  uint64_t pass_ms = now_ms;
  {
    std::unordered_map<uint64_t, size_t> counts;
    size_t most = 0;
    for (size_t i = from; i < to; ++i) {
      const uint64_t ms = reading_ms(changed[i], now_ms);
      const size_t n = ++counts[ms];
      // Ties go to the earlier time. For example, times 5, 7, 7, 5 pick 5, then 7 when it reaches
      // a count of 2, then 5 again when it reaches 2 and is smaller.
      if (n > most || (n == most && ms < pass_ms)) {
        most = n;
        pass_ms = ms;
      }
    }
  }
  p.set_timestamp(pass_ms);
  p.set_seq(next_seq());
  for (size_t i = from; i < to; ++i) {
    const ChannelReading& r = changed[i];
    Metric* m = p.add_metrics();
    m->set_alias(alias_of(device, r.prefix, r.channel));
    // Historical metrics always carry their own time, even when it equals the payload's.
    if (historical || reading_ms(r, now_ms) != pass_ms) m->set_timestamp(reading_ms(r, now_ms));
    if (historical) m->set_is_historical(true);
    // The schema lets a DATA message leave the datatype out, but decoders
    // that pick the value by it (the npm one) then read none.
    m->set_datatype(r.info().digital ? kBoolean : kFloat);
    set_value(m, r);
    // A flag missing because status_changed is shorter than changed counts as unchanged.
    if (i < status_changed.size() && status_changed[i]) add_status(m->mutable_properties(), r.status);
  }
  return serialise(p);
}

std::string SparkplugNode::ddeath(uint64_t now_ms) {
  Payload p;
  p.set_timestamp(now_ms);
  p.set_seq(next_seq());
  // A DDEATH has no metrics but still uses up a seq.
  return serialise(p);
}

std::string SparkplugNode::alarm(const std::string& text, bool historical, uint64_t now_ms) {
  Payload p;
  p.set_timestamp(now_ms);
  p.set_seq(next_seq());
  Metric* m = p.add_metrics();
  // Sent by name, because alias_of never gives the Alarm metric an alias.
  m->set_name("Alarm");
  m->set_timestamp(now_ms);
  m->set_datatype(kString);
  m->set_string_value(text);
  if (historical) m->set_is_historical(true);
  return serialise(p);
}

uint64_t SparkplugNode::channel_key(int device, const std::string& prefix, int channel) {
  // Qualified so that it calls the free function rather than itself.
  return bridge::channel_key(device, prefix, channel);
}

uint64_t SparkplugNode::alias_of(int device, const std::string& prefix, int channel) {
  const uint64_t key = channel_key(device, prefix, channel);
  // A known channel keeps its alias, so aliases stay the same at every birth of the process.
  if (auto known = aliases_.find(key); known != aliases_.end()) return known->second;
  // The alias is the list's size after the push, so the first channel gets 1. Prefix "AI" and
  // channel 3 give the id "AI3".
  channels_.emplace_back(device, prefix + std::to_string(channel));
  return aliases_[key] = channels_.size();
}

bool SparkplugNode::channel_of(uint64_t alias, int* device, std::string* channel_id) const {
  // Alias 0, which is also the value when none was given, and aliases never handed out are
  // refused.
  if (alias < 1 || alias > channels_.size()) return false;
  *device = channels_[alias - 1].first;
  *channel_id = channels_[alias - 1].second;
  return true;
}

bool SparkplugNode::decode_commands(const std::string& payload, std::vector<SparkplugCommand>* out) {
  Payload p;
  if (!p.ParseFromString(payload)) return false;
  // On a parse failure, `out` keeps its earlier contents.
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
        // A boolean becomes "on" or "off", the text of a write request.
        c.value = m.boolean_value() ? "on" : "off";
        break;
      case Metric::kFloatValue:
        // Non-finite floats and doubles leave the value "".
        if (std::isfinite(m.float_value())) c.value = number_text(shortest_double(m.float_value()));
        break;
      case Metric::kDoubleValue:
        if (std::isfinite(m.double_value())) c.value = number_text(m.double_value());
        break;
      case Metric::kIntValue:
        // Unsigned types in it by older encoders (UInt32 before 3.0).
        c.value = m.datatype() == kUInt32 ? std::to_string(m.int_value())
                                          : std::to_string(static_cast<int32_t>(m.int_value()));
        break;
      case Metric::kLongValue:
        // The same for long_value: it reads as signed unless the datatype is UInt64 or UInt32.
        c.value = m.datatype() == kUInt64 || m.datatype() == kUInt32
                      ? std::to_string(m.long_value())
                      : std::to_string(static_cast<int64_t>(m.long_value()));
        break;
      case Metric::kStringValue:
        c.value = m.string_value();
        break;
      // Any other value case, such as a null, leaves the value "".
      default:
        break;
    }
    out->push_back(std::move(c));
  }
  return true;
}

bool SparkplugNode::parse_state(const std::string& payload, HostState* out, std::string* why) {
  // With exceptions turned off, malformed text yields a discarded value instead of throwing.
  const nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded()) {
    *why = payload.empty() ? "an empty message" : "not JSON";
    return false;
  }
  if (!j.is_object()) {
    *why = "not a JSON object";
    return false;
  }
  const auto online = j.find("online");
  if (online == j.end() || !online->is_boolean()) {
    *why = "\"online\" is missing or not true or false";
    return false;
  }
  const auto timestamp = j.find("timestamp");
  // A negative or fractional timestamp fails is_number_unsigned and is refused.
  if (timestamp == j.end() || !timestamp->is_number_unsigned()) {
    *why = "\"timestamp\" is missing or not a whole number of milliseconds";
    return false;
  }
  // `out` is written only once both fields pass.
  out->online = online->get<bool>();
  out->timestamp = timestamp->get<uint64_t>();
  return true;
}

}  // namespace bridge
