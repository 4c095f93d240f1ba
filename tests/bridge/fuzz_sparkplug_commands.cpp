// Fuzz entry point: the payload of a Sparkplug NCMD/DCMD (protobuf) as the
// node decodes it into write requests, and a primary host's STATE message
// (JSON). Checks that a payload that decodes gives the same commands once
// encoded again, that every command's value is a text a write request can
// carry, and that a refused STATE says why.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sparkplug_b.pb.h"
#include "sparkplug_node.h"

namespace {

bool same(const std::vector<bridge::SparkplugCommand>& a, const std::vector<bridge::SparkplugCommand>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].alias != b[i].alias || a[i].has_alias != b[i].has_alias ||
        a[i].value != b[i].value || a[i].boolean != b[i].boolean || a[i].boolean_value != b[i].boolean_value)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string payload(reinterpret_cast<const char*>(data), size);
  std::vector<bridge::SparkplugCommand> commands(1), again;
  commands[0].name = "unchanged";
  if (bridge::SparkplugNode::decode_commands(payload, &commands)) {
    for (const bridge::SparkplugCommand& c : commands) {
      if (c.boolean && c.value != (c.boolean_value ? "on" : "off")) std::abort();
      if (!c.has_alias && c.alias != 0) std::abort();
    }
    ksp::sparkplug::Payload p;
    if (!p.ParseFromString(payload)) std::abort();
    if (!bridge::SparkplugNode::decode_commands(p.SerializeAsString(), &again) || !same(commands, again))
      std::abort();  // the commands survive an encode and decode
  } else if (commands.size() != 1 || commands[0].name != "unchanged") {
    std::abort();  // a payload that does not decode stores nothing
  }

  bridge::HostState state;
  state.timestamp = 7;
  std::string why;
  if (bridge::SparkplugNode::parse_state(payload, &state, &why)) {
    if (!why.empty()) std::abort();
  } else if (why.empty()) {
    std::abort();
  }
  return 0;
}
