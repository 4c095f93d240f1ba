// Behaviour of one simulated IMP module.
#include "module.h"

#include <time.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace impsim {

namespace {

constexpr uint32_t kNotMeasured = 0xFFFF0000u;  // error code 0xFF
constexpr uint32_t kUnknownMode = 0xFF870000u;  // "Unknown mode/type/rng"

// Accepts modes 1 and 2, and any mode whose tens base is listed. For example, 357 has base 350 and
// passes, while 425 has base 420 and fails.
bool known_mode(int mode) {
  if (mode == 1 || mode == 2) return true;  // 35951D outputs
  const int base = mode - mode % 10;
  static const int kBases[] = {0,   100, 200, 210, 220, 310, 320, 330, 340, 350, 360, 370, 380, 390,
                               400, 410, 430, 500, 600, 610, 620, 630, 640, 650, 660, 670, 700, 740,
                               750, 760, 800, 810, 820, 830, 840, 850, 900, 910, 920};
  for (int b : kBases)
    if (b == base) return true;
  return false;
}

// Families by numeric range can overlap; 760 is both an event and a counter mode, and reading's
// default signal tests digital and event before counter.
bool temperature_mode(int mode) { return mode >= 310 && mode < 440; }
bool digital_mode(int mode) { return mode >= 700 && mode < 710; }
bool event_mode(int mode) { return mode >= 760 && mode <= 762; }
bool counter_mode(int mode) { return (mode >= 740 && mode < 770) || (mode >= 900 && mode < 930); }

// Gives -1 when fewer than two characters remain at pos or either is not a digit, so such a "CH"
// command is not taken as a channel command.
int two_digits(const std::string& s, size_t pos) {
  if (s.size() < pos + 2 || !std::isdigit(static_cast<unsigned char>(s[pos])) ||
      !std::isdigit(static_cast<unsigned char>(s[pos + 1])))
    return -1;
  return (s[pos] - '0') * 10 + (s[pos + 1] - '0');
}

// atoi reads the digits from pos and stops at the first other character, e.g. "MO357x" at 2 gives
// 357; fallback only when pos is past the end or not on a digit.
int number_at(const std::string& s, size_t pos, int fallback) {
  if (pos >= s.size() || !std::isdigit(static_cast<unsigned char>(s[pos]))) return fallback;
  return std::atoi(s.c_str() + pos);
}

// Packs the last two decimal digits into nibbles, e.g. 47 gives 0x47 and 123 gives 0x23; exact
// only for 0 to 99.
uint8_t bcd(int v) { return static_cast<uint8_t>(((v / 10) % 10) << 4 | (v % 10)); }

}  // namespace

// Appends the float's bit pattern most significant byte first whatever the host's byte order;
// get_be_float reverses it.
void put_be_float(std::vector<uint8_t>& out, float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(u >> shift));
}

float get_be_float(const uint8_t* p) {
  uint32_t u = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
               static_cast<uint32_t>(p[2]) << 8 | p[3];
  float v;
  std::memcpy(&v, &u, 4);
  return v;
}

// Signals are keyed by channel number from 1, stored at index n-1. The seed depends only on S-Net
// and address (S-Net 2, address 5 seeds 205), so a plant gives the same random sequence each run.
Module::Module(const ModuleConfig& config, int snet, int default_measure_ms)
    : config_(config), measure_ms_(config.measure_ms >= 0 ? config.measure_ms : default_measure_ms) {
  channels_.resize(static_cast<size_t>(config_.type->channels));
  for (auto& [n, sig] : config_.signals) {
    channels_[static_cast<size_t>(n - 1)].signal = sig;
    channels_[static_cast<size_t>(n - 1)].has_signal = true;
  }
  rng_.seed(static_cast<unsigned>(snet * 100 + config.address));
}

// An armed noreply fault swallows that many replies, counting down. Otherwise the reply falls due
// after the delay plus any late fault, e.g. now 1000, delay 50, late 200 gives 1250.
void Module::queue(int block, std::vector<uint8_t> data, Via via, int64_t now_ms, int delay_ms) {
  if (faults_.no_reply > 0) {
    --faults_.no_reply;
    return;
  }
  pending_.push_back({now_ms + delay_ms + faults_.late_ms, block, std::move(data), via});
}

// Checked in order: unprogrammed or mode -1 or 0 reads not measured, an unlisted mode reads
// unknown mode, 800 and 801 read 0 and 1, and modes 1 and 2 echo the last written output. Any
// other mode samples its signal, or a default chosen by mode family.
uint32_t Module::reading(Channel& c, double t) {
  if (!programmed_ || c.mode < 0 || c.mode == 0) return kNotMeasured;
  if (!known_mode(c.mode)) return kUnknownMode;
  double v;
  if (c.mode >= 800 && c.mode <= 801) {
    v = c.mode - 800;
  } else if (c.mode == 1 || c.mode == 2) {
    v = c.output;
  } else {
    Signal s = c.signal;
    if (!c.has_signal) {  // a plausible reading for the mode
      if (temperature_mode(c.mode))
        s = parse_signal({{"signal", "thermocouple"}});
      else if (digital_mode(c.mode) || event_mode(c.mode))
        s = parse_signal({{"signal", "digital"}, {"pattern", "0011"}});
      else if (counter_mode(c.mode))
        s = parse_signal({{"signal", "counter"}, {"rate", 1}});
    }
    // A signal set to an error yields its code in the second byte under a 0xFF top byte, e.g. code
    // 0x12 gives 0xFF120000.
    if (s.is_error()) return 0xFF000000u | static_cast<uint32_t>(s.error_code) << 16;
    v = s.sample(t, triggers_, rng_);
    // Units 1 turns a temperature to Fahrenheit (100 becomes 212), and any user scaling below
    // applies to the converted value.
    if (temperature_mode(c.mode) && units_ == 1) v = v * 9.0 / 5.0 + 32.0;
    if (config_.type->code == 30 && c.scaling) v = v * c.gain + c.offset;
  }
  // The raw float bits are returned, so the error patterns above and real readings share one
  // 32-bit form.
  float f = static_cast<float>(v);
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// One 4-byte big-endian reading per channel, in channel order, sampled at seconds since the
// module's first command; 8 channels give 32 bytes.
std::vector<uint8_t> Module::results(int64_t now_ms) {
  double t = static_cast<double>(now_ms - start_ms_) / 1000.0;
  std::vector<uint8_t> out;
  out.reserve(channels_.size() * 4);
  for (auto& c : channels_) {
    uint32_t u = reading(c, t);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(u >> shift));
  }
  return out;
}

// Changes of the digital inputs since the last trigger become event records
// behind a bookmark of the current minute (UTC).
void Module::capture_events(int64_t now_ms) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  gmtime_r(&ts.tv_sec, &tm);
  const int ms = static_cast<int>(ts.tv_nsec / 1000000);
  // The buffer takes at most 27 records from here; further ones are only counted, and take later
  // reports the count in one lost-events record.
  auto add = [&](std::array<uint8_t, 4> r) {
    if (events_buffer_.size() < 27) {
      events_buffer_.push_back(r);
    } else {
      ++lost_events_;
    }
  };
  const double t = static_cast<double>(now_ms - start_ms_) / 1000.0;
  // A bookmark precedes the first change whose minute differs from the last bookmarked minute, and
  // is written at most once per call.
  bool bookmark_done = tm.tm_min == last_bookmark_minute_;
  for (size_t i = 0; i < channels_.size(); ++i) {
    Channel& c = channels_[i];
    if (!(digital_mode(c.mode) || event_mode(c.mode))) continue;
    uint32_t u = reading(c, t);
    float f;
    std::memcpy(&f, &u, 4);
    // A reading of 0.5 or more counts as on; only a change from the channel's last state makes a
    // record.
    bool state = f >= 0.5f;
    if (state == c.last_state) continue;
    c.last_state = state;
    if (!bookmark_done) {
      int month = tm.tm_mon + 1;
      // The bookmark is BCD month, day, hour and minute, e.g. 3 March 14:07 gives 03 03 14 07.
      add({static_cast<uint8_t>((month / 10) << 4 | (month % 10)), bcd(tm.tm_mday), bcd(tm.tm_hour), bcd(tm.tm_min)});
      last_bookmark_minute_ = tm.tm_min;
      bookmark_done = true;
    }
    // The top bit is set, which a BCD month byte never has; 0x20 is the new on state and the low
    // five bits the channel index from 0. BCD seconds follow, then milliseconds as three BCD
    // digits: 457 ms gives 0x45 and 0x70.
    add({static_cast<uint8_t>(0x80 | (state ? 0x20 : 0) | (i & 0x1F)), bcd(tm.tm_sec),
         static_cast<uint8_t>((ms / 100) << 4 | ((ms / 10) % 10)), static_cast<uint8_t>((ms % 10) << 4)});
  }
}

// Not limited by the 27-record cap that capture_events keeps.
void Module::inject_event(const std::array<uint8_t, 4>& record) { events_buffer_.push_back(record); }

// The caller guarantees "CHnn" plus at least a two-letter operation. MO "3A" followed by a number
// selects 395 plus that number (CH01MO3A2 gives 397). Any other MO takes its number, or -1 when
// none follows.
int Module::channel_command(int n, const std::string& cmd, Via via, int64_t now_ms) {
  Channel* c = channel(n);
  const std::string op = cmd.substr(4, 2);
  const uint8_t* payload = reinterpret_cast<const uint8_t*>(cmd.data()) + 6;
  const size_t plen = cmd.size() - 6;
  if (!c) return 0;  // a channel the module does not have: ignored
  if (op == "MO") {
    if (cmd.compare(6, 2, "3A") == 0)
      c->mode = 395 + number_at(cmd, 8, 0);
    else
      c->mode = number_at(cmd, 6, -1);
  } else if (op == "TI") {
    c->time_base = number_at(cmd, 6, 0);
  } else if (op == "RA") {
    c->range = number_at(cmd, 6, 0);
  } else if (op == "PL") {
    c->law = number_at(cmd, 6, 0);
  } else if (op == "UC" && plen >= 9) {
    c->gain = get_be_float(payload);
    c->offset = get_be_float(payload + 4);
    c->scaling = payload[8] == '1';
  } else if (op == "LL" && plen >= 8) {
    c->low[0] = get_be_float(payload);
    c->low[1] = get_be_float(payload + 4);
  } else if (op == "HL" && plen >= 8) {
    c->high[0] = get_be_float(payload);
    c->high[1] = get_be_float(payload + 4);
  } else if (op == "GA" && plen >= 4) {
    std::memcpy(c->gauge, payload, 4);
  } else if (op == "OF" && plen >= 8) {
    std::memcpy(c->reference, payload, 8);
  } else if ((op == "IO" || op == "VO") && plen >= 4) {
    c->output = get_be_float(payload);
    c->output_written = true;
  } else if (op == "LR") {
    // Block 3 gets the command's first six characters and then the loop resistance plus 0.1 per
    // channel after the first, e.g. channel 3 of 50.0 gives 50.2.
    std::vector<uint8_t> r(cmd.begin(), cmd.begin() + 6);
    put_be_float(r, static_cast<float>(config_.loop_resistance + 0.1 * (n - 1)));
    queue(3, std::move(r), via, now_ms, 0);
  }
  return 0;  // GO, and anything else addressed to a channel, is taken as it is
}

// Returns 0 except when an armed s63 fault is pending; that fault fails exactly one command with
// 63 and clears itself.
int Module::command(const std::string& cmd, Via via, int64_t now_ms) {
  // The first command fixes the time origin that signals are sampled against.
  if (start_ms_ < 0) start_ms_ = now_ms;
  if (faults_.s63) {
    faults_.s63 = false;
    return 63;
  }
  // Digital output states come as one line of "CH%02dMO%03d" joined by ';'.
  if (cmd.find(';') != std::string::npos) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at; (at = cmd.find(';', from)) != std::string::npos; from = at + 1) parts.push_back(cmd.substr(from, at - from));
    parts.push_back(cmd.substr(from));
    bool all_modes = true;
    for (const auto& p : parts) all_modes = all_modes && p.size() >= 7 && p.compare(0, 2, "CH") == 0 && p.compare(4, 2, "MO") == 0;
    if (all_modes) {
      for (const auto& p : parts) command(p, via, now_ms);
      return 0;
    }
  }
  if (cmd.size() >= 6 && cmd[0] == 'C' && cmd[1] == 'H') {
    int n = two_digits(cmd, 2);
    if (n >= 0) return channel_command(n, cmd, via, now_ms);
  }
  auto is = [&](const char* p) { return cmd.compare(0, std::strlen(p), p) == 0; };
  // Block 3 gets twelve bytes: the type code as two digits (type 40 as "3Q"), then the module's
  // configured identity fields.
  if (cmd == "ST") {
    std::vector<uint8_t> st(12);
    int code = config_.type->code;
    if (code == 40) {
      st[0] = '3';
      st[1] = 'Q';
    } else {
      st[0] = static_cast<uint8_t>('0' + code / 10);
      st[1] = static_cast<uint8_t>('0' + code % 10);
    }
    st[2] = static_cast<uint8_t>(config_.block_code[0]);
    st[3] = static_cast<uint8_t>(config_.bit_function[0]);
    st[4] = static_cast<uint8_t>(config_.bit_function[1]);
    st[5] = static_cast<uint8_t>(config_.retries);
    st[6] = static_cast<uint8_t>(config_.fr_char[0]);
    st[7] = static_cast<uint8_t>(config_.fr_value);
    st[8] = static_cast<uint8_t>(config_.switch_no[0]);
    st[9] = static_cast<uint8_t>(config_.switch_no[1]);
    st[10] = static_cast<uint8_t>(config_.firmware[0]);
    st[11] = static_cast<uint8_t>(config_.firmware[1]);
    queue(3, std::move(st), via, now_ms, 0);
  } else if (cmd == "DI") {
    programmed_ = false;
    continuous_ = false;
  } else if (cmd == "RE") {
    programmed_ = false;
    continuous_ = false;
    for (auto& c : channels_) c.mode = -1;
  } else if (cmd == "AR") {
    programmed_ = true;
    if (!faults_.after_program.empty()) {
      const std::string name = faults_.after_program;
      faults_.after_program.clear();
      arm_fault(faults_, name, faults_.after_program_value);
    }
  } else if (cmd == "TR") {
    ++triggers_;
    if (events_) capture_events(now_ms);
    queue(via == Via::Ethernet ? directed_block_ : 0, results(now_ms), via, now_ms, measure_ms_);
  } else if (cmd == "CO") {
    continuous_ = true;
    continuous_via_ = via;
    next_push_ms_ = now_ms + std::max(measure_ms_, 20);
  } else if (is("UN")) {
    units_ = number_at(cmd, 2, 0);
  } else if (is("FR")) {
    integration_ = number_at(cmd, 2, 0);
  } else if (is("TC")) {
    tc_check_ = number_at(cmd, 2, 0);
  } else if (is("TE")) {
    external_reference_ = true;
    reference_temperature_ = std::atof(cmd.c_str() + 2);
  } else if (cmd == "AM") {
    external_reference_ = false;
  } else if (is("EV")) {
    // Events stay off for any type whose klass is not 1.
    events_ = number_at(cmd, 2, 0) != 0 && config_.type->klass == 1;
  } else if (is("PL") && cmd.size() >= 3 + 24) {
    int n = cmd[2] - '0';
    if (n >= 1 && n <= 2)
      for (int i = 0; i < 6; ++i) laws_[n - 1][i] = get_be_float(reinterpret_cast<const uint8_t*>(cmd.data()) + 3 + 4 * i);
  } else if (is("IN")) {
    Channel* c = channel(two_digits(cmd, 2));
    std::vector<uint8_t> r;
    uint32_t u = c ? reading(*c, static_cast<double>(now_ms - start_ms_) / 1000.0) : kNotMeasured;
    for (int shift = 24; shift >= 0; shift -= 8) r.push_back(static_cast<uint8_t>(u >> shift));
    put_be_float(r, 0.0f);
    queue(1, std::move(r), via, now_ms, measure_ms_);
  } else if (is("CA")) {
    int range = number_at(cmd, 2, 0);
    int code = config_.type->code;
    int ranges = code == 2 ? 8 : (code == 1 || code == 3 || code == 25) ? 5 : 0;
    char result = range >= 1 && range <= ranges ? config_.calibration_result : 'D';
    queue(3, {'C', 'A', static_cast<uint8_t>(result)}, via, now_ms, measure_ms_);
  }
  // RM0, SW n, HW0/HW1 and unknown commands are taken without a reply.
  return 0;
}

// Delivers every due reply, earliest first. Ethernet replies go out through push; others replace
// what waits in block 0 to 3, and any other block is dropped. Then at most one continuous Ethernet
// push is made if due.
void Module::advance(int64_t now_ms, const std::function<void(int, const std::vector<uint8_t>&)>& push) {
  while (!pending_.empty()) {
    auto it = std::min_element(pending_.begin(), pending_.end(),
                               [](const PendingReply& a, const PendingReply& b) { return a.due_ms < b.due_ms; });
    if (it->due_ms > now_ms) break;
    PendingReply r = std::move(*it);
    pending_.erase(it);
    if (r.via == Via::Ethernet) {
      push(r.block, r.data);
    } else if (r.block >= 0 && r.block <= 3) {
      blocks_[static_cast<size_t>(r.block)] = std::move(r.data);
    }
  }
  if (continuous_ && continuous_via_ == Via::Ethernet && programmed_ && now_ms >= next_push_ms_) {
    push(directed_block_, results(now_ms));
    next_push_ms_ = now_ms + std::max(measure_ms_, 20);
  }
}

// The earliest time advance has work to do, or INT64_MAX when nothing is pending.
int64_t Module::next_due() const {
  int64_t due = INT64_MAX;
  for (const auto& r : pending_) due = std::min(due, r.due_ms);
  if (continuous_ && continuous_via_ == Via::Ethernet && programmed_) due = std::min(due, next_push_ms_);
  return due;
}

// Block 0 is always ready while continuous and programmed, block 2 with any event or lost count,
// and other blocks only with a stored reply.
bool Module::has_reply(int block) const {
  if (block < 0 || block > 3) return false;
  if (block == 0 && continuous_ && programmed_) return true;
  if (block == 2 && (!events_buffer_.empty() || lost_events_)) return true;
  return !blocks_[static_cast<size_t>(block)].empty();
}

// Continuous block 0 is measured afresh now, events are drained, and a stored reply is consumed;
// the result is cut or zero-padded to length.
std::vector<uint8_t> Module::take(int block, size_t length) {
  std::vector<uint8_t> data;
  if (block == 0 && continuous_ && programmed_) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    data = results(static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
  } else if (block == 2 && (!events_buffer_.empty() || lost_events_)) {
    // At most 28 records per read; what is left waits for the next one.
    const size_t n = std::min<size_t>(events_buffer_.size(), 28);
    for (size_t k = 0; k < n; ++k) data.insert(data.end(), events_buffer_[k].begin(), events_buffer_[k].end());
    events_buffer_.erase(events_buffer_.begin(), events_buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    // The lost-events record goes in only if a slot remains among the 28; with 28 buffered it
    // waits for the next read. Counts above 65535 are sent as 65535.
    if (lost_events_ && n < 28) {
      unsigned lost = std::min(lost_events_, 0xFFFFu);
      data.insert(data.end(), {0xC0, 0x00, static_cast<uint8_t>(lost >> 8), static_cast<uint8_t>(lost)});
      lost_events_ = 0;
    }
    // An event read is always 112 bytes (28 records of 4), zero-filled, before being fitted to
    // length.
    data.resize(112, 0);
  } else if (block >= 0 && block <= 3) {
    // Clearing after the move leaves the block empty, so has_reply stays false until a new reply
    // lands.
    data = std::move(blocks_[static_cast<size_t>(block)]);
    blocks_[static_cast<size_t>(block)].clear();
  }
  data.resize(length, 0);
  return data;
}

// An unknown name returns false and changes nothing. Only noreply, late and stray read value, and
// clear resets every fault, including one held for after programming.
bool arm_fault(Faults& fa, const std::string& f, int value) {
  if (f == "noreply") fa.no_reply = value;
  else if (f == "late") fa.late_ms = value;
  else if (f == "s63") fa.s63 = true;
  else if (f == "s51") fa.s51 = true;
  else if (f == "badsum") fa.bad_checksum = true;
  else if (f == "stray") fa.stray = value;
  else if (f == "partial") fa.partial = true;
  else if (f == "extraline") fa.extra_line = true;
  else if (f == "absent") fa.absent = true;
  else if (f == "present") fa.absent = false;
  else if (f == "clear") fa = Faults{};
  else return false;
  return true;
}

}  // namespace impsim
