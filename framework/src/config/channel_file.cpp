// The channel files of a device folder, binary and XML.
#include <limits.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "config_internal.h"
#include "dm/channels.h"
#include "dm/config.h"
#include "dm/kept_file.h"
#include "dm/lasterror.h"
#include "dm/timestamp.h"

namespace {

constexpr size_t kRecord = DM_CHAN_RECORD_SIZE;
// Header before the first record; dm_WriteChannels stores the write time at its offset 0. So
// channel index i starts at kHeader + i * kRecord.
constexpr int kHeader = 8;

// Entry points are looked up once per call from the folder's Extension. Every use tests for null
// before calling, either directly or, for the extra hooks in read_extra, through the caller's
// with_extra check.
struct Hooks {
  explicit Hooks(const Extension& ex)
      : hw_type(ex.get<Ex_Get_Channel_Hw_Type_fn>("Ex_Get_Channel_Hw_Type")),
        decorate_hw(ex.get<Ex_Decorate_Channel_Hw_fn>("Ex_Decorate_Channel_Hw")),
        undecorate_hw(ex.get<Ex_Undecorate_Channel_Hw_fn>("Ex_Undecorate_Channel_Hw")),
        extra_type(ex.get<Ex_Get_Channel_Extra_Type_fn>("Ex_Get_Channel_Extra_Type")),
        extra_size(ex.get<Ex_Get_Channel_Extra_Size_fn>("Ex_Get_Channel_Extra_Size")),
        extra_struct(ex.get<Ex_Get_Channel_Extra_Struct_fn>("Ex_Get_Channel_Extra_Struct")),
        decorate_extra(ex.get<Ex_Decorate_Channel_Extra_fn>("Ex_Decorate_Channel_Extra")),
        undecorate_extra(ex.get<Ex_Undecorate_Channel_Extra_fn>("Ex_Undecorate_Channel_Extra")),
        validate(ex.get<Ex_Validate_Chan_fn>("Ex_Validate_Chan")),
        validate_extra(ex.get<Ex_Validate_Chan_Extra_fn>("Ex_Validate_Chan_Extra")),
        mixed(ex.get<Ex_Get_Mixed_Channel_Type_fn>("Ex_Get_Mixed_Channel_Type")),
        xml(ex.has_xml()) {
    ex.get<void*>("Ex_Get_Channel_Extra_FileName");  // looked up, never called
    ex.get<void*>("Ex_Get_Channel_Extra_FileOffset");
  }
  Ex_Get_Channel_Hw_Type_fn hw_type;
  Ex_Decorate_Channel_Hw_fn decorate_hw;
  Ex_Undecorate_Channel_Hw_fn undecorate_hw;
  Ex_Get_Channel_Extra_Type_fn extra_type;
  Ex_Get_Channel_Extra_Size_fn extra_size;
  Ex_Get_Channel_Extra_Struct_fn extra_struct;
  Ex_Decorate_Channel_Extra_fn decorate_extra;
  Ex_Undecorate_Channel_Extra_fn undecorate_extra;
  Ex_Validate_Chan_fn validate;
  Ex_Validate_Chan_Extra_fn validate_extra;
  Ex_Get_Mixed_Channel_Type_fn mixed;
  // Whether the library supports XML at all. Without it, reads and writes use only the binary
  // files.
  bool xml;
};

// The field table of a channel: the layout's fields with the hardware area
// replaced by the library's structure type when it gives one.
class Layouts {
 public:
  // The result is cached per (kind, hardware type). The returned reference stays valid while this
  // Layouts lives, because map entries don't move and an entry's vector is never changed after it
  // is filled.
  const dm_StructType& get(bool digital, const dm_StructType* hw) {
    auto key = std::make_pair(digital, hw);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second.type;
    Entry& e = cache_[key];
    const dm_StructType* base = dm_ChanFields(digital);
    e.fields.assign(base->fields, base->fields + base->field_count);
    if (hw) {
      // Drops the base table's last field, the fixed Analogue or Digital block, and appends the
      // library's fields in its place. A negative field_count adds none.
      e.fields.pop_back();
      e.fields.insert(e.fields.end(), hw->fields, hw->fields + std::max(hw->field_count, 0));
    }
    e.type = {base->name, static_cast<int32_t>(e.fields.size()), e.fields.data()};
    return e.type;
  }

 private:
  // type.fields points into this entry's own vector, so an Entry must stay where the map put it.
  struct Entry {
    std::vector<dm_Field> fields;
    dm_StructType type{};
  };
  std::map<std::pair<bool, const dm_StructType*>, Entry> cache_;
};

// Falls back to "." when the working directory can't be read, for example when its path is longer
// than PATH_MAX.
std::string current_folder() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// A channel id as XPath compares it: a number with optional white space.
bool id_number(const std::string& s, double& out) {
  // Accepts surrounding spaces, one leading minus, digits and at most one dot with more digits.
  // There must be at least one digit, and at most 64 characters between the first and last
  // non-space. " 7 " gives 7 and "-.5" gives -0.5, while "1e3" and "+1" are rejected.
  size_t i = 0, n = s.size();
  auto space = [&](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < n && space(s[i])) ++i;
  size_t start = i;
  if (i < n && s[i] == '-') ++i;
  size_t digits = 0;
  while (i < n && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  size_t end = i;
  while (i < n && space(s[i])) ++i;
  if (!digits || i != n || end - start > 64) return false;
  out = std::strtod(s.substr(start, end - start).c_str(), nullptr);
  return true;
}

// Channel elements by their numeric id; the first of equal ids wins.
std::map<double, xml_node> index_channels(xml_node root) {
  std::map<double, xml_node> index;
  for (xml_node c = xml_FirstChild(root); c; c = xml_NextSibling(c)) {
    if (std::strcmp(xml_NodeName(c), "Channel") != 0) continue;
    std::string id;
    double v;
    // emplace leaves an earlier entry in place. Ids such as "007" or "7.0" index as 7, so they
    // match channel 7 in the lookups by n.
    if (xml_GetAttribute(c, "id", id) && id_number(id, v)) index.emplace(v, c);
  }
  return index;
}

// The search wraps the field in commas so only a whole entry matches. For example, ",AlarmDelay,"
// is not found inside ",ErrorAlarmDelay,".
bool has(const std::string& names, const char* field) {
  return names.find("," + std::string(field) + ",") != std::string::npos;
}

// The fields a channel read from XML must have; records the first missing.
bool required_fields(const std::string& names, const ChanRecord& r) {
  auto need = [&](const char* field) {
    if (has(names, field)) return true;
    xml_SetError(-1, "<" + std::string(field) + "> Required");
    return false;
  };
  if (!need("Enable")) return false;
  // A disabled channel needs only Enable; everything below applies only to enabled channels.
  if (!(r.a.Flags & DM_AF_ENABLE)) return true;
  for (const char* f : {"Tag", "Description", "Type", "ErrorAlarmEnable"})
    if (!need(f)) return false;
  uint32_t flags = r.a.Flags;
  if (flags & DM_AF_ERROR_ALARM_ENABLE)
    for (const char* f : {"ErrorAlarmDriveCommon", "ErrorAlarmPriority", "ErrorAlarmDelay"})
      if (!need(f)) return false;
  if (dm_ChanIsDigital(r)) {
    if (!need("EventEnable")) return false;
    if ((flags & DM_DF_EVENT_ENABLE) && !need("EventState")) return false;
    for (const char* f : {"LowStateText", "HighStateText", "AlarmEnable"})
      if (!need(f)) return false;
    if (flags & DM_DF_ALARM_ENABLE)
      for (const char* f : {"AlarmDriveCommon", "AlarmState", "AlarmPriority", "AlarmDelay", "AlarmText"})
        if (!need(f)) return false;
    return true;
  }
  if (!need("EventEnable")) return false;
  if (flags & DM_AF_EVENT_ENABLE) {
    if (!need("LowEventLimit") || !need("HighEventLimit")) return false;
    // The limits are compared after parsing, so Low 10 with High 5 fails the channel even though
    // each field parsed.
    if (r.a.LowEventLimit > r.a.HighEventLimit) {
      xml_SetError(-1, "LowEventLimiit > HighEventLimit");
      return false;
    }
  }
  for (const char* f : {"Units", "MaximumUnits", "MinimumUnits", "ReferenceEnable", "SigChangeEnable"})
    if (!need(f)) return false;
  if ((flags & DM_AF_SIG_CHANGE_ENABLE) && !need("SigChangeValue")) return false;
  if (!need("ScalingEnable")) return false;
  if ((flags & DM_AF_SCALING_ENABLE) && (!need("Gain") || !need("Offset"))) return false;
  struct Side {
    const char* enable;
    uint32_t enable_bit, warning_bit, deadband_bit;
    const char* fields[9];
  };
  static const Side sides[] = {
      {"LowAlarmEnable", DM_AF_LOW_ALARM_ENABLE, DM_AF_LOW_WARNING_ENABLE, DM_AF_LOW_ALARM_DEADBAND_ENABLE,
       {"LowAlarmDriveCommon", "LowAlarmLimit", "LowWarningEnable", "LowWarningLimit", "LowAlarmDeadbandEnable",
        "LowAlarmDeadband", "LowAlarmPriority", "LowAlarmDelay", "LowAlarmText"}},
      {"HighAlarmEnable", DM_AF_HIGH_ALARM_ENABLE, DM_AF_HIGH_WARNING_ENABLE, DM_AF_HIGH_ALARM_DEADBAND_ENABLE,
       {"HighAlarmDriveCommon", "HighAlarmLimit", "HighWarningEnable", "HighWarningLimit", "HighAlarmDeadbandEnable",
        "HighAlarmDeadband", "HighAlarmPriority", "HighAlarmDelay", "HighAlarmText"}},
  };
  for (const Side& s : sides) {
    if (!need(s.enable)) return false;
    if (!(flags & s.enable_bit)) continue;
    for (int k = 0; k < 9; ++k) {
      // Entry 3 (the warning limit) is required only with the warning bit set, and entry 5 (the
      // deadband) only with the deadband bit. The two enable flags themselves, at entries 2 and 4,
      // are always required once the side is enabled.
      if (k == 3 && !(flags & s.warning_bit)) continue;
      if (k == 5 && !(flags & s.deadband_bit)) continue;
      if (!need(s.fields[k])) return false;
    }
  }
  return true;
}

void take_form(dm_ConvForm& form, uint8_t* out, size_t size) {
  // Copies back only when the hook returned a different non-empty buffer, truncating it to size.
  // An in-place conversion (data == out) needs no copy. The form is released in every case.
  if (form.data && form.data != out && form.size > 0)
    std::memcpy(out, form.data, std::min(static_cast<size_t>(form.size), size));
  dm_ReleaseForm(form);
}

// The kind a channel's Type text selects: AI, AO, CI analog, DI digital,
// any other text digital as DO.
int kind_of(const std::string& text) {
  static const char* const names[] = {"AI", "DI", "AO", "DO", "CI"};
  for (int t = 0; t < 5; ++t)
    if (text == names[t]) return t;
  return DM_CHAN_DO;
}

// Steps for one channel's extra data; returns the bytes it takes.
int read_extra(const Hooks& h, int type, int n, const ChanRecord& rec, xml_node node, std::string& names,
               std::vector<uint8_t>& extra, size_t& pos) {
  // pos is this channel's start in the working copy of the extra buffer. The library sizes the
  // channel's slice, and a negative size or one past the end stops the read.
  size_t remaining = extra.size() - pos;
  uint8_t* position = extra.data() + pos;
  int32_t size = h.extra_size(type, n - 1, &rec, position);
  if (size < 0 || static_cast<size_t>(size) > remaining) {
    xml_SetError(-1, "extra data of the channel does not fit the buffer");
    return -1;
  }
  const dm_StructType* t = h.extra_type(type, n - 1, &rec);
  void* own = h.extra_struct ? h.extra_struct(type) : nullptr;
  // With no node (a channel missing from the file), nothing is parsed. Decoration and validation
  // still run, and the slice is still consumed, so later channels keep their offsets.
  if (t && node) {
    // A library's own block is trusted to hold its type; the caller's block
    // is checked against the room left in it.
    void* target = own ? own : position;
    size_t room = own ? SIZE_MAX / 2 : remaining;
    if (dm_ParseFields(node, *t, target, room, names, "<", ">  ", true) < 0) return -1;
  }
  if (h.decorate_extra) {
    // The form starts at the channel's bytes with all the remaining room as its size. A hook that
    // hands back another buffer has it copied back by take_form.
    dm_ConvForm form{static_cast<int32_t>(remaining), position, 0};
    h.decorate_extra(type, n - 1, &rec, &form);
    take_form(form, position, remaining);
  }
  char message[256] = "";
  // The validator sees the names parsed so far for record and extra, and may fill message, which
  // becomes the XML error. strnlen keeps an unterminated message within its 256 bytes.
  if (h.validate_extra &&
      h.validate_extra(names.c_str(), &rec, position, static_cast<int32_t>(remaining), message, sizeof message) == -1) {
    xml_SetError(-1, std::string(message, strnlen(message, sizeof message)));
    return -1;
  }
  // Advances only on success, so the next channel starts right after this one's size.
  pos += static_cast<size_t>(size);
  return 0;
}

int read_xml(const std::string& folder, const Hooks& h, int type, ChanRecord* records, int first, int count,
             void* extra, int extra_size) {
  // The file is named from the type, as "ai.xml" for type 0.
  std::string path = dm_JoinPath(folder, std::string(dm_ChanTypeName(type)) + ".xml");
  xml_SetErrorItem("");
  xml_doc doc = xml_LoadFile(path.c_str());
  xml_node root = nullptr;
  if (doc) {
    root = xml_GetRoot(doc);
    if (!root) {
      xml_ResetError();
      xml_SetError(-1, "Root Element <Channels> not found");
    }
  }
  // Records go into a scratch vector and extra into a copy. The caller's buffers are written only
  // after the loop ends with no XML error, and when no root was found, records gets nothing.
  std::vector<ChanRecord> out(root ? count : 0);
  std::vector<uint8_t> ext;
  bool with_extra = extra && extra_size > 0 && h.extra_size && h.extra_type;
  if (with_extra) ext.assign(static_cast<uint8_t*>(extra), static_cast<uint8_t*>(extra) + extra_size);
  size_t pos = 0;
  Layouts layouts;
  std::map<double, xml_node> index;
  if (root) index = index_channels(root);
  for (int i = 0; root && i < count && !xml_Failed(); ++i) {
    // Channel ids are 1-based, so first=0 looks up id 1.
    int n = first + i + 1;
    ChanRecord rec{};
    std::string names = ",";
    xml_SetErrorItem("");
    auto it = index.find(n);
    if (it == index.end()) {
      // Only the first requested channel must exist. A later gap is stored as a zeroed record, and
      // its extra slice still passes through read_extra so the following slices stay aligned.
      if (i == 0) {
        xml_SetError(-1, "Channel id=" + std::to_string(n) + " Not Found");
        break;
      }
      out[i] = rec;
      if (with_extra) read_extra(h, type, n, rec, nullptr, names, ext, pos);
      continue;
    }
    xml_node node = it->second;
    int chosen = type;
    // A Type element overrides the file's type for this channel, so an AI file may hold digital
    // channels. The kind's low bit picks the digital layout.
    if (xml_node t = xml_FindByName(node, "Type")) chosen = kind_of(xml_getText(t));
    xml_SetErrorItem(std::string(dm_ChanTypeName(chosen)) + " Channel #" + std::to_string(n));
    bool digital = chosen & 1;
    rec.a.Type = static_cast<uint8_t>(chosen);
    // Type is set before the hook runs, so the hook can pick a hardware layout by kind. Its first
    // argument is still the file's type.
    const dm_StructType* hw = h.hw_type ? h.hw_type(type, n - 1, &rec) : nullptr;
    const dm_StructType& fields = layouts.get(digital, hw);
    // Parsed values land in rec, and each field's name is appended to names for required_fields
    // and the validators.
    if (dm_ParseFields(node, fields, &rec, kRecord, names, " <", "> ", true) < 0) break;
    if (h.decorate_hw) {
      // decorate_hw may convert the record in place or return a new buffer, which take_form copies
      // back up to kRecord bytes.
      dm_ConvForm form{static_cast<int32_t>(kRecord), &rec, 0};
      h.decorate_hw(type, n - 1, &form);
      take_form(form, rec.bytes, kRecord);
    }
    if (!required_fields(names, rec)) break;
    char message[256] = "";
    if (h.validate && h.validate(names.c_str(), &rec, message, sizeof message) == -1) {
      xml_SetError(-1, std::string(message, strnlen(message, sizeof message)));
      break;
    }
    out[i] = rec;
    if (with_extra && read_extra(h, type, n, rec, node, names, ext, pos) < 0) break;
  }
  xml_FreeDocument(doc);
  if (xml_Failed()) return dm_ReportXmlFailure();
  std::memcpy(static_cast<void*>(records), out.data(), out.size() * kRecord);
  if (with_extra) std::memcpy(extra, ext.data(), ext.size());
  return 0;
}

int read_binary(const std::string& folder, int type, ChanRecord* records, int first, int count, void* extra,
                int extra_size, const char* extra_file) {
  // Records are read from offset kHeader + kRecord * first; for example, first=2 starts at 8 +
  // 2*kRecord. The extra file is read from its start, and a missing file leaves zeros.
  std::vector<uint8_t> buf(static_cast<size_t>(count) * kRecord);
  std::string path = dm_JoinPath(folder, dm_ChanTypeName(type));
  if (count > 0 && dm_ReadAt(path, kHeader + static_cast<long>(kRecord) * first, buf.data(), buf.size()) < 0)
    return -1;
  std::vector<uint8_t> ext;
  if (extra && extra_size > 0 && extra_file && *extra_file) {
    ext.assign(extra_size, 0);
    std::string p = dm_JoinPath(folder, extra_file);
    if (dm_FileExists(p) && dm_ReadAt(p, 0, ext.data(), ext.size()) < 0) return -1;
  }
  // Nothing reaches the caller unless both reads succeeded.
  std::memcpy(static_cast<void*>(records), buf.data(), buf.size());
  if (!ext.empty()) std::memcpy(extra, ext.data(), ext.size());
  return 0;
}

bool bad_args(const char* folder, int type, const void* records, int first, int count, const void* extra,
              int extra_size) {
  // Rejects a null folder and types outside 0..6. It also rejects negative first or count, null
  // records for a nonzero count, a range past 1,000,000 (summed as long long so it can't overflow)
  // and a negative extra size with extra given.
  return !folder || type < 0 || type > 6 || first < 0 || count < 0 || (count > 0 && !records) ||
         static_cast<long long>(first) + count > 1000000 || (extra && extra_size < 0);
}

// Writes the channel schema for the file of `type` holding `channels` channels.
int write_schema(const std::string& folder, const Hooks& h, int type, int channels, int extra_size) {
  std::string prefix = dm_DevicePrefix(folder.c_str());
  // The namespace is the device prefix, "_" and the type's file name, as prefix_ai for type 0.
  std::string ns_name = prefix + "_" + dm_ChanTypeName(type);
  xml_SetErrorItem("Creating Schema");
  xml_node root = nullptr;
  xml_doc doc = dm_NewSchemaDocument(ns_name, &root);
  std::vector<int> kinds = {type};
  // An AI file whose library reports mixed type 1 also gets a digital group, so its channels may
  // follow either layout.
  if (type == DM_CHAN_AI && h.mixed && h.mixed() == 1) kinds.push_back(DM_CHAN_DI);
  Layouts layouts;
  std::vector<std::string> groups;
  for (int k : kinds) {
    ChanRecord probe{};
    probe.a.Type = static_cast<uint8_t>(k);
    // The layout comes from a zeroed record of each kind at channel index 0, and the schema uses
    // it for every channel.
    const dm_StructType* hw = h.hw_type ? h.hw_type(type, 0, &probe) : nullptr;
    const dm_StructType& fields = layouts.get(k & 1, hw);
    // The group name is the first letter of the type's file name, as Channel_a for ai and
    // Channel_d for di.
    std::string group = std::string("Channel_") + dm_ChanTypeName(k)[0];
    xml_node g = dm_SchemaChild(doc, root, "xs:group");
    xml_CreateAndAddAttributeNode(g, "name", group.c_str());
    xml_node seq = dm_SchemaChild(doc, g, "xs:sequence");
    // Groups hold each kind's fields from index 9 on. The first nine, named alike in both tables,
    // go straight into Channel below.
    for (int32_t i = 9; i < fields.field_count && !xml_Failed(); ++i) dm_SchemaField(doc, seq, fields.fields[i]);
    groups.push_back(group);
  }
  xml_node channels_el = dm_SchemaChild(doc, root, "xs:element");
  xml_CreateAndAddAttributeNode(channels_el, "name", "Channels");
  xml_node seq = dm_SchemaChild(doc, dm_SchemaChild(doc, channels_el, "xs:complexType"), "xs:sequence");
  xml_CreateAndAddAttributeNode(seq, "minOccurs", "1");
  // maxOccurs is the count of Channel elements in the written file, at least 1.
  xml_CreateAndAddAttributeNode(seq, "maxOccurs", std::to_string(std::max(channels, 1)).c_str());
  xml_node channel = dm_SchemaChild(doc, seq, "xs:element");
  xml_CreateAndAddAttributeNode(channel, "name", "Channel");
  xml_node type_el = dm_SchemaChild(doc, channel, "xs:complexType");
  xml_node fields_seq = dm_SchemaChild(doc, type_el, "xs:sequence");
  const dm_StructType* head = dm_ChanFields(type & 1);
  for (int32_t i = 0; i < 9 && !xml_Failed(); ++i) dm_SchemaField(doc, fields_seq, head->fields[i]);
  // One group per kind; with both kinds a channel holds either of them.
  xml_node refs = dm_SchemaChild(doc, fields_seq, groups.size() > 1 ? "xs:choice" : "xs:sequence");
  for (const std::string& g : groups) {
    xml_node ref = dm_SchemaChild(doc, refs, "xs:group");
    xml_CreateAndAddAttributeNode(ref, "ref", (ns_name + ":" + g).c_str());
  }
  if (extra_size > 0 && h.extra_type) {
    ChanRecord probe{};
    probe.a.Type = static_cast<uint8_t>(type);
    // Extra fields follow the group references in Channel's sequence, again taken from a probe of
    // channel 0.
    if (const dm_StructType* t = h.extra_type(type, 0, &probe))
      for (int32_t i = 0; i < t->field_count && !xml_Failed(); ++i) dm_SchemaField(doc, fields_seq, t->fields[i]);
  }
  xml_node id = dm_SchemaChild(doc, type_el, "xs:attribute");
  xml_CreateAndAddAttributeNode(id, "name", "id");
  xml_CreateAndAddAttributeNode(id, "type", "xs:integer");
  xml_CreateAndAddAttributeNode(id, "use", "required");
  dm_SaveSchema(doc, folder, ns_name);
  xml_FreeDocument(doc);
  return xml_Failed() ? dm_ReportXmlFailure() : 0;
}

std::vector<uint8_t> undecorated_hw(const Hooks& h, int type, int index, const ChanRecord& rec) {
  // Returns the record as the library presents it for XML: a raw copy without the hook, otherwise
  // the hook's output. A null, empty or over 1 << 24 byte result gives an empty vector.
  std::vector<uint8_t> copy(rec.bytes, rec.bytes + kRecord);
  if (!h.undecorate_hw) return copy;
  dm_ConvForm form{static_cast<int32_t>(kRecord), copy.data(), 0};
  h.undecorate_hw(type, index, &form);
  std::vector<uint8_t> out;
  if (form.data && form.size > 0 && form.size <= (1 << 24))
    out.assign(static_cast<uint8_t*>(form.data), static_cast<uint8_t*>(form.data) + form.size);
  dm_ReleaseForm(form);
  return out;
}

int write_xml(const std::string& folder, const Hooks& h, int type, const ChanRecord* records, int first, int count,
              const void* extra, int extra_size) {
  std::string name = dm_ChanTypeName(type);
  std::string path = dm_JoinPath(folder, name + ".xml");
  xml_SetErrorFolder(folder);
  xml_SetErrorItem("");
  // An existing file is updated, so channels outside the written range keep their elements. A
  // missing file starts as a new Channels document.
  xml_doc doc = dm_FileExists(path) ? xml_LoadFile(path.c_str())
                                    : dm_NewConfigDocument("Channels", dm_DevicePrefix(folder.c_str()) + "_" + name);
  xml_node root = xml_GetRoot(doc);
  std::map<double, xml_node> index;
  if (root) index = index_channels(root);
  Layouts layouts;
  size_t pos = 0;
  const uint8_t* ext = static_cast<const uint8_t*>(extra);
  for (int i = 0; root && i < count && !xml_Failed(); ++i) {
    int n = first + i + 1;
    const ChanRecord& rec = records[i];
    xml_SetErrorItem(std::string(dm_ChanTypeName(rec.a.Type)) + " Channel #" + std::to_string(n));
    const dm_StructType* hw = h.hw_type ? h.hw_type(type, n - 1, &rec) : nullptr;
    const dm_StructType& fields = layouts.get(dm_ChanIsDigital(rec), hw);
    // Fields are written from the undecorated bytes with their own length, which may differ from
    // kRecord.
    std::vector<uint8_t> form = undecorated_hw(h, type, n - 1, rec);
    xml_node channel;
    auto it = index.find(n);
    // An existing element for id n is rewritten. Otherwise a new Channel with id n is appended and
    // indexed, so a repeated n within this call reuses it.
    if (it != index.end()) {
      channel = it->second;
    } else {
      channel = xml_AppendChildToParent(root, xml_CreateElement(doc, "Channel"));
      xml_CreateAndAddAttributeNode(channel, "id", std::to_string(n).c_str());
      index.emplace(n, channel);
    }
    if (dm_WriteFields(doc, channel, fields, form.data(), form.size()) < 0) break;
    // Slices are walked as in read_extra. pos advances even for a channel with no extra type,
    // keeping later slices aligned.
    if (ext && extra_size > 0 && h.extra_size && h.extra_type) {
      size_t remaining = static_cast<size_t>(extra_size) - pos;
      int32_t size = h.extra_size(type, n - 1, &rec, ext + pos);
      if (size < 0 || static_cast<size_t>(size) > remaining) {
        xml_SetError(-1, "extra data of the channel does not fit the buffer");
        break;
      }
      if (const dm_StructType* t = h.extra_type(type, n - 1, &rec)) {
        // The hook works on a copy, so the caller's extra buffer is not passed to it.
        std::vector<uint8_t> copy(ext + pos, ext + pos + size);
        dm_ConvForm cf{size, copy.data(), 0};
        if (h.undecorate_extra) h.undecorate_extra(type, n - 1, &rec, &cf);
        std::vector<uint8_t> shown;
        if (cf.data && cf.size > 0 && cf.size <= (1 << 24))
          shown.assign(static_cast<uint8_t*>(cf.data), static_cast<uint8_t*>(cf.data) + cf.size);
        dm_ReleaseForm(cf);
        if (dm_WriteFields(doc, channel, *t, shown.data(), shown.size()) < 0) break;
      }
      pos += static_cast<size_t>(size);
    }
  }
  // The count includes elements outside the written range; it becomes the schema's maxOccurs.
  int channels = 0;
  for (xml_node c = xml_FirstChild(root); c; c = xml_NextSibling(c))
    if (std::strcmp(xml_NodeName(c), "Channel") == 0) ++channels;
  xml_Indent(doc);
  xml_SaveFile(doc, path.c_str());
  xml_FreeDocument(doc);
  if (xml_Failed()) return dm_ReportXmlFailure();
  // A single-channel write leaves the schema file as it is.
  if (count > 1) return write_schema(folder, h, type, channels, extra_size);
  return 0;
}

// "IMP_1", "IMP_1.AI.Channels" or "IMP_1.Channels".
std::string history_label(const std::string& folder, int type, bool xml_read) {
  std::string label = dm_LastComponent(folder);
  // A folder name without an underscore is the whole label.
  if (label.find('_') == std::string::npos) return label;
  // The type is named only when another type's file exists in the folder: binary, or .xml when
  // reads use XML. Names are compared, so types 5 and 6, both "dc", count as one.
  for (int t = 0; t < 7; ++t) {
    if (std::strcmp(dm_ChanTypeName(t), dm_ChanTypeName(type)) == 0) continue;
    std::string other = dm_JoinPath(folder, std::string(dm_ChanTypeName(t)) + (xml_read ? ".xml" : ""));
    if (dm_FileExists(other)) return label + "." + upper(dm_ChanTypeName(type)) + ".Channels";
  }
  return label + ".Channels";
}

}  // namespace

int dm_ReadChannels(const char* folder, int type, ChanRecord* records, int first, int count, void* extra,
                    int extra_size, const char* extra_file) {
  // Invalid arguments fail with EINVAL before any file is opened.
  if (bad_args(folder, type, records, first, count, extra, extra_size)) return dm::fail(EINVAL);
  std::string f = folder;
  xml_SetErrorFolder(f);
  Extension ex(f);
  Hooks h(ex);
  // XML is read only when three things hold: the library supports it, the folder opts in for
  // reading and the type's .xml file exists. extra_file is used only on the binary path.
  if (h.xml && dm_UseXmlForRead(folder) &&
      dm_FileExists(dm_JoinPath(f, std::string(dm_ChanTypeName(type)) + ".xml")))
    return read_xml(f, h, type, records, first, count, extra, extra_size);
  return read_binary(f, type, records, first, count, extra, extra_size, extra_file);
}

int dm_ReadChannelsHere(int type, ChanRecord* records, int first, int count) {
  // Reads records only, with no extra data, from the working directory.
  return dm_ReadChannels(current_folder().c_str(), type, records, first, count, nullptr, 0, nullptr);
}

int dm_WriteChannels(const char* user, const char* folder, int type, const ChanRecord* records, int first, int count,
                     const void* extra, int extra_size, const char* extra_file) {
  if (bad_args(folder, type, records, first, count, extra, extra_size)) return dm::fail(EINVAL);
  std::string f = folder;
  Extension ex(f);
  Hooks h(ex);
  // 0 writes binary only and 2 writes XML only. Any other positive value writes both. Without XML
  // support the choice is 0.
  int choice = h.xml ? dm_UseXmlForWrite(folder) : 0;

  History history(f, user);
  std::vector<ChanRecord> old(count);
  bool with_extra = extra && extra_size > 0 && h.extra_size && h.extra_type;
  std::vector<uint8_t> old_extra(with_extra ? extra_size : 0);
  bool have_old = false;
  if (history.on()) {
    // The records and extra data currently stored for the same range are read first for the
    // history diff. An XML parse error aborts the write, while any other read failure only skips
    // the diff.
    int rc = dm_ReadChannels(folder, type, old.data(), first, count, with_extra ? old_extra.data() : nullptr,
                             extra_size, extra_file);
    if (rc < 0 && errno == DM_ERROR_XML_PARSE) return -1;
    have_old = rc == 0;
    history.set_label(history_label(f, type, h.xml && dm_UseXmlForRead(folder)));
  }

  // The binary and XML forms are replaced together, so that a reader never
  // finds one new and the other old.
  dm::KeepTogether together;
  if (!(h.xml && choice == 2)) {
    std::string path = dm_JoinPath(f, dm_ChanTypeName(type));
    TimeStamp now = dm_Now();
    // The binary header gets the current time. The records go at their offsets, and the extra file
    // is written whole from offset 0.
    if (dm_WriteAt(path, 0, &now, sizeof now) < 0) return -1;
    if (count > 0 &&
        dm_WriteAt(path, kHeader + static_cast<long>(kRecord) * first, records, static_cast<size_t>(count) * kRecord) < 0)
      return -1;
    if (extra && extra_size > 0 && extra_file && *extra_file &&
        dm_WriteAt(dm_JoinPath(f, extra_file), 0, extra, extra_size) < 0)
      return -1;
  }
  // The XML is written inside the same KeepTogether scope, before commit.
  if (h.xml && choice >= 1 && write_xml(f, h, type, records, first, count, extra, extra_size) < 0) return -1;
  // A failed commit is reported with its errno.
  if (together.commit() != 0) return dm::fail(errno);
  // Once, after the new files are in place: a watcher of ../config that
  // reloads at its change must find them.
  if (!(h.xml && choice == 2)) dm_TouchConfig(f);

  // Runs only after a successful write and when the old records were read.
  if (have_old) {
    Layouts layouts;
    for (int i = 0; i < count; ++i) {
      ChanRecord before = old[i];
      const ChanRecord& after = records[i];
      if (std::memcmp(&before, &after, kRecord) == 0) continue;
      if (dm_ChanIsDigital(before) != dm_ChanIsDigital(after)) {
        // A change of kind: compare with an empty record of the new kind so
        // that every field set in the new record is listed.
        uint32_t enable = before.a.Flags & DM_AF_ENABLE;
        // Bytes from 28 on are zeroed, keeping only the old Enable bit and taking the new Type;
        // bytes below 28 keep their old values. So an AI turned DI lists every nonzero digital
        // field as changed.
        std::memset(before.bytes + 28, 0, kRecord - 28);
        before.a.Flags = enable;
        before.a.Type = after.a.Type;
      }
      int n = first + i + 1;
      const dm_StructType* hw = h.hw_type ? h.hw_type(type, n - 1, &after) : nullptr;
      const dm_StructType& fields = layouts.get(dm_ChanIsDigital(after), hw);
      std::vector<uint8_t> a = undecorated_hw(h, type, n - 1, before);
      std::vector<uint8_t> b = undecorated_hw(h, type, n - 1, after);
      std::string why;
      // A channel is compared only when both undecorated forms have the same length and
      // dm_CheckStructType accepts the table for it. Otherwise it stays out of the history.
      if (a.size() == b.size() && dm_CheckStructType(fields, a.size(), why)) history.compare(n, fields, a.data(), b.data());
    }
    // The fields of the extra data, channel by channel, as the new records lay it out.
    const uint8_t* now = static_cast<const uint8_t*>(extra);
    size_t pos = 0;
    // Stops at the first size that is negative or runs past extra_size. Channels with no extra
    // type or unchanged bytes are skipped, but pos still advances.
    for (int i = 0; with_extra && i < count; ++i) {
      int n = first + i + 1;
      int32_t size = h.extra_size(type, n - 1, &records[i], now + pos);
      if (size < 0 || static_cast<size_t>(size) > static_cast<size_t>(extra_size) - pos) break;
      const dm_StructType* t = h.extra_type(type, n - 1, &records[i]);
      std::string why;
      if (t && size > 0 && std::memcmp(old_extra.data() + pos, now + pos, size) != 0 &&
          dm_CheckStructType(*t, static_cast<size_t>(size), why))
        history.compare(n, *t, old_extra.data() + pos, now + pos);
      pos += static_cast<size_t>(size);
    }
  }
  return 0;
}

int dm_WriteChannelsHere(const char* user, int type, const ChanRecord* records, int first, int count,
                         const void* extra, int extra_size, const char* extra_file) {
  // Writes into the working directory, with the same rules as dm_WriteChannels.
  return dm_WriteChannels(user, current_folder().c_str(), type, records, first, count, extra, extra_size, extra_file);
}
