// The IMP extension library: field tables of the IMP device settings block
// and of the IMP hardware areas of the channel record, and the port text.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dm/extension.h"
#include "imp/chan_hw.h"
#include "imp/device_settings.h"

// Exported entry points keep unmangled C names and default visibility so they can be found by name
// in the library.
#define IMP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Only name, type, offset and size are set; the five remaining dm_Field members are zero or null.
dm_Field field(const char* name, int32_t type, size_t offset, size_t size) {
  return {name, type, static_cast<int32_t>(offset), static_cast<int32_t>(size), 0, nullptr, 0, nullptr, 0};
}

// A table whose per-address field names ("ModuleWord1" ...) live beside it.
struct Table {
  // Owns the per-address name strings that the nameless fields point into once finish has run.
  std::vector<std::string> names;
  std::vector<dm_Field> fields;
  dm_StructType type{};

  void add(const char* name, int32_t t, size_t offset, size_t size) { fields.push_back(field(name, t, offset, size)); }
  // One field per address, named <stem><address>.
  void per_address(const char* stem, int32_t t, size_t offset, size_t size) {
    // Address a sits (a - 1) * size past offset: with size 4, address 3 is at offset + 8.
    for (int a = 1; a <= IMP_ADDRESSES; ++a) {
      names.push_back(stem + std::to_string(a));
      // Left nameless here: a c_str() taken now could move when names grows, since short strings
      // live inside the string object.
      fields.push_back(field(nullptr, t, offset + (a - 1) * size, size));
    }
  }
  // Names are attached once the vector no longer moves.
  void finish(const char* type_name) {
    // The nameless fields take names in order, which matches because per_address adds one name for
    // each nameless field it appends.
    size_t k = 0;
    for (dm_Field& f : fields)
      if (!f.name) f.name = names[k++].c_str();
    // The type points at fields.data(), so a copy of the Table would still point at the original's
    // fields.
    type = {type_name, static_cast<int32_t>(fields.size()), fields.data()};
  }
};

Table make_settings() {
  using S = ImpDeviceSettings;
  Table t;
  // Room for the four per-address groups added below.
  t.names.reserve(4 * IMP_ADDRESSES);
  t.add("FastScanRate", DM_VT_UINT, offsetof(S, FastScanRate), 4);
  t.add("SlowScanRate", DM_VT_UINT, offsetof(S, SlowScanRate), 4);
  t.per_address("ModuleWord", DM_VT_UINT, offsetof(S, ModuleWord), 4);
  t.add("Unused208", DM_VT_FIXEDDATA, offsetof(S, unused208), 4);
  t.add("TemperatureUnits", DM_VT_UINT, offsetof(S, TemperatureUnits), 1);
  t.add("IntegrationTime", DM_VT_UINT, offsetof(S, IntegrationTime), 1);
  t.add("PortName", DM_VT_FIXEDSTRING, offsetof(S, PortName), sizeof(S::PortName));
  t.add("SerialSpeed", DM_VT_UINT, offsetof(S, SerialSpeed), 4);
  t.add("SerialParameters", DM_VT_FIXEDDATA, offsetof(S, SerialParameters), 4);
  t.add("InterfaceType", DM_VT_UINT, offsetof(S, InterfaceType), 4);
  t.add("LoopResistanceScanRate", DM_VT_UINT, offsetof(S, LoopResistanceScanRate), 4);
  t.add("HostName", DM_VT_FIXEDSTRING, offsetof(S, HostName), sizeof(S::HostName));
  t.add("SnetNumber", DM_VT_UINT, offsetof(S, SnetNumber), 4);
  t.per_address("ContinuousInterval", DM_VT_UINT, offsetof(S, ContinuousInterval), 4);
  t.add("InterfaceId", DM_VT_FIXEDSTRING, offsetof(S, InterfaceId), sizeof(S::InterfaceId));
  t.add("CheckInterfaceId", DM_VT_UINT, offsetof(S, CheckInterfaceId), 1);
  t.add("ContinuousScanning", DM_VT_UINT, offsetof(S, ContinuousScanning), 1);
  t.per_address("AddressIntegrationTime", DM_VT_UINT, offsetof(S, AddressIntegrationTime), 1);
  t.per_address("DialogByte", DM_VT_UINT, offsetof(S, DialogByte), 1);
  t.add("Unused572", DM_VT_FIXEDDATA, offsetof(S, unused572), sizeof(S::unused572));
  t.finish("ImpDeviceSettings");
  return t;
}

const Table& settings() {
  // Built on the first call, the language making concurrent first calls wait; the type and its
  // names then stay in place for the process.
  static const Table t = make_settings();
  return t;
}

// Offsets in the whole channel record.
const dm_Field kAnalogueHw[] = {
    field("Mode", DM_VT_UINT, IMP_ANALOGUE_HW_OFFSET + offsetof(ImpAnalogueHw, Mode), 4),
    field("ExternalReference", DM_VT_FLOAT, IMP_ANALOGUE_HW_OFFSET + offsetof(ImpAnalogueHw, ExternalReference), 4),
    field("LawName", DM_VT_FIXEDSTRING, IMP_ANALOGUE_HW_OFFSET + offsetof(ImpAnalogueHw, LawName), 4),
    field("LoopResPrefix", DM_VT_FIXEDSTRING, IMP_ANALOGUE_HW_OFFSET + offsetof(ImpAnalogueHw, LoopResPrefix), 2),
    field("LoopResChannel", DM_VT_UINT, IMP_ANALOGUE_HW_OFFSET + offsetof(ImpAnalogueHw, LoopResChannel), 2),
};
const dm_Field kDigitalHw[] = {
    field("DigitalMode", DM_VT_UINT, IMP_DIGITAL_HW_OFFSET + offsetof(ImpDigitalHw, DigitalMode), 4),
    field("DigitalUnused", DM_VT_FIXEDDATA, IMP_DIGITAL_HW_OFFSET + offsetof(ImpDigitalHw, unused), 20),
};
// The counts 5 and 2 must match the lengths of the arrays above.
const dm_StructType kAnalogueHwType = {"ImpAnalogueHw", 5, kAnalogueHw};
const dm_StructType kDigitalHwType = {"ImpDigitalHw", 2, kDigitalHw};

}  // namespace

IMP_EXPORT void Ex_DoXml(void) {}

IMP_EXPORT const dm_StructType* Ex_Get_Config_Type(const void* record, int32_t size) {
  (void)record;
  // The settings layout is given only for a record at least as large as ImpDeviceSettings; the
  // record's bytes are not read here.
  return size >= static_cast<int32_t>(sizeof(ImpDeviceSettings)) ? &settings().type : nullptr;
}

IMP_EXPORT const dm_StructType* Ex_Get_Channel_Hw_Type(int32_t type, int32_t index, const ChanRecord* record) {
  (void)type;
  (void)index;
  // A null record counts as analogue.
  return record && dm_ChanIsDigital(*record) ? &kDigitalHwType : &kAnalogueHwType;
}

// The AI table of an IMP device holds digital channels too.
IMP_EXPORT int32_t Ex_Get_Mixed_Channel_Type(void) { return 1; }

IMP_EXPORT void Ex_Get_Config_Port(const void* record, int32_t buffer_size, char* buffer) {
  // Nothing is written to a missing or empty buffer.
  if (!buffer || buffer_size <= 0) return;
  ImpDeviceSettings s;
  // Copies the whole settings block, so record must hold at least sizeof(ImpDeviceSettings) bytes.
  std::memcpy(&s, record, sizeof s);
  std::string text;
  // InterfaceType 0 gives the port name, 2 the host name, any other value the text CARD; strnlen
  // stops at the field's end when the name has no terminator.
  if (s.InterfaceType == 0)
    text.assign(s.PortName, strnlen(s.PortName, sizeof s.PortName));
  else if (s.InterfaceType == 2)
    text.assign(s.HostName, strnlen(s.HostName, sizeof s.HostName));
  else
    text = "CARD";
  // snprintf cuts the text to buffer_size - 1 characters and terminates it: a 4-byte buffer
  // receives "CAR".
  std::snprintf(buffer, static_cast<size_t>(buffer_size), "%s", text.c_str());
}
