// Fuzz entry point: an MQTT write request, its topic and its payload. The
// input is the topic, a line feed, then the payload. Checks that a topic
// taken splits back into the topic it came from, that a payload taken gives
// a value within the request's bounds, and that the allow list refuses what
// it does not hold without writing anything.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "write_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string topic = input.substr(0, nl);
  const std::string payload = nl == std::string::npos ? std::string() : input.substr(nl + 1);

  bridge::WriteRequest r;
  r.device = "unchanged";
  if (bridge::parse_set_topic("kestrelpoint", topic, &r)) {
    if (r.device.empty() || r.channel.empty() || r.device.find('/') != std::string::npos ||
        r.channel.find('/') != std::string::npos || "kestrelpoint/" + r.device + "/" + r.channel + "/set" != topic)
      std::abort();  // a taken topic is exactly base/device/channel/set
  } else if (r.device != "unchanged") {
    std::abort();  // a refused topic stores nothing
  }

  std::string value = "unchanged", reason;
  if (bridge::parse_set_payload(payload, &value, &reason)) {
    if (value.empty() || value.size() > 128 || !reason.empty()) std::abort();
  } else if (reason.empty() || value != "unchanged") {
    std::abort();  // a refusal says why and stores no value
  }

  // Nothing is written: either writes are off, the channel is not allowed,
  // or the device does not own it.
  r.value = value;
  std::string message;
  const bridge::WriteGate off({});
  const bridge::WriteGate gate({"ao3", "do4"});
  if (off.perform(r, true, &message) != -1 || message.empty()) std::abort();
  if (gate.perform(r, false, &message) != -1 || message.empty()) std::abort();
  return 0;
}
