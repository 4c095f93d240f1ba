// The driver configuration file of a device folder, binary and XML.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "config_internal.h"
#include "dm/config.h"
#include "dm/kept_file.h"
#include "dm/lasterror.h"
#include "dm/log.h"
#include "dm/paths.h"

namespace {

// The smallest work buffer for a parsed record, used when record_size is smaller.
constexpr int kMinWorkSize = 704;
// The upper bound for any record, extra or decorated block size: 16 MiB.
constexpr int32_t kMaxBlock = 16 * 1024 * 1024;
const char kItem[] = "Dev/Proc Config";

// The generic settings as one small block, so that they share the field
// machinery with the device record.
#pragma pack(push, 1)
struct Generic {
  // Packing puts the four settings at offsets 0, 1, 2 and 3, as kGeneric declares them; the block
  // is 7 bytes.
  uint8_t AutoEnable;
  uint8_t SaveOutputs;
  uint8_t SaveByTag;
  uint32_t SaveRate;
};
#pragma pack(pop)

// The order matches the wanted and given arrays: index 0 is AutoEnable, through 3 for SaveRate.
const dm_Field kGeneric[] = {
    {"AutoEnable", DM_VT_BOOLEAN, 0, 1, 0, nullptr, 0, nullptr, 0},
    {"SaveOutputs", DM_VT_BOOLEAN, 1, 1, 0, nullptr, 0, nullptr, 0},
    {"SaveByTag", DM_VT_BOOLEAN, 2, 1, 0, nullptr, 0, nullptr, 0},
    {"SaveRate", DM_VT_UINT, 3, 4, 0, nullptr, 0, nullptr, 0},
};

std::string current_folder() {
  char buf[PATH_MAX];
  // If getcwd fails, the current folder falls back to ".".
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

// The configuration folder itself is always kept in binary form.
bool is_device_folder(const std::string& folder) {
  // Folders are compared by last component and parent text, so "a/b" and "a/b/" match.
  // CURRENT_CONFIG matches in any letter case.
  if (strcasecmp(dm_LastComponent(folder).c_str(), "CURRENT_CONFIG") == 0) return false;
  const char* config = dm_GetFolder("KSP_CURRENT_CONFIG");
  return !(config && dm_LastComponent(folder) == dm_LastComponent(config) &&
           dm_ParentFolder(folder) == dm_ParentFolder(config));
}

struct Hooks {
  // Entry points are looked up in the folder's extension. Any of them may be null, and each use
  // checks first.
  explicit Hooks(const Extension& ex)
      : get_type(ex.get<Ex_Get_Config_Type_fn>("Ex_Get_Config_Type")),
        decorate(ex.get<Ex_Decorate_Config_fn>("Ex_Decorate_Config")),
        undecorate(ex.get<Ex_Undecorate_Config_fn>("Ex_Undecorate_Config")),
        decorated_size(ex.get<Ex_Decorated_Config_Size_fn>("Ex_Decorated_Config_Size")),
        extra_offset(ex.get<Ex_Get_Config_Extra_FileOffset_fn>("Ex_Get_Config_Extra_FileOffset")),
        extra_type(ex.get<Ex_Get_Config_Extra_Type_fn>("Ex_Get_Config_Extra_Type")),
        decorate_extra(ex.get<Ex_Decorate_Config_Extra_fn>("Ex_Decorate_Config_Extra")),
        undecorate_extra(ex.get<Ex_Undecorate_Config_Extra_fn>("Ex_Undecorate_Config_Extra")),
        validate(ex.get<Ex_Validate_Device_fn>("Ex_Validate_Device")),
        validate_extra(ex.get<Ex_Validate_Device_Extra_fn>("Ex_Validate_Device_Extra")) {
    ex.get<void*>("Ex_Get_Config_Extra_FileName");  // looked up, never called
  }
  Ex_Get_Config_Type_fn get_type;
  Ex_Decorate_Config_fn decorate;
  Ex_Undecorate_Config_fn undecorate;
  Ex_Decorated_Config_Size_fn decorated_size;
  Ex_Get_Config_Extra_FileOffset_fn extra_offset;
  Ex_Get_Config_Extra_Type_fn extra_type;
  Ex_Decorate_Config_Extra_fn decorate_extra;
  Ex_Undecorate_Config_Extra_fn undecorate_extra;
  Ex_Validate_Device_fn validate;
  Ex_Validate_Device_Extra_fn validate_extra;
};

// What a read asks for. A null pointer means that value is not wanted and is left untouched.
struct Request {
  void* record;
  int record_size;
  void* extra;
  int extra_size;
  const char* extra_file;
  uint8_t* auto_enable;
  uint8_t* save_outputs;
  uint8_t* save_by_tag;
  uint32_t* save_rate;
};

// A library's block returned through a conversion form, copied into `out`.
void take_form(dm_ConvForm& form, uint8_t* out, size_t size) {
  // Copies at most size bytes, and skips the copy when the library worked in place.
  if (form.data && form.data != out && form.size > 0)
    std::memcpy(out, form.data, std::min(static_cast<size_t>(form.size), size));
  dm_ReleaseForm(form);
}

// Parses the wanted generic settings, then the record and extra blocks, into local buffers. Errors
// stay pending in the xml layer, so each stage runs only while none is pending.
int read_xml(const std::string& folder, const Hooks& h, const Request& r) {
  xml_doc doc = xml_LoadFile(dm_JoinPath(folder, "config.xml").c_str());
  xml_node root = nullptr, config = nullptr;
  Generic g{};
  std::vector<uint8_t> work, extra;
  if (doc) {
    root = xml_GetRoot(doc);
    if (!root) {
      xml_ResetError();
      xml_SetError(-1, "Root Element <Configs> not found");
    }
  }
  if (root) {
    config = xml_FindByName(root, "Config");
    if (!config) xml_SetError(-1, "<Config> tag not found");
  }
  if (config) {
    const void* wanted[4] = {r.auto_enable, r.save_outputs, r.save_by_tag, r.save_rate};
    // Each wanted setting must be present. A missing one is an error, not a default.
    for (int i = 0; i < 4 && !xml_Failed(); ++i) {
      if (!wanted[i]) continue;
      xml_node e = xml_FindByName(config, kGeneric[i].name);
      std::string error;
      if (!e)
        xml_SetError(-1, "<" + std::string(kGeneric[i].name) + "> tag not found");
      else if (dm_FieldFromText(kGeneric[i], &g, xml_getText(e).c_str(), error) < 0)
        xml_SetError(-1, "<" + std::string(kGeneric[i].name) + "> " + error);
    }
  }
  // names is bracketed by commas, as ",A,B,", so validators get a comma-delimited list of the
  // fields the file supplied.
  std::string names = ",";
  const dm_StructType* type = nullptr;
  if (config && !xml_Failed() && r.record && h.get_type && (type = h.get_type(r.record, r.record_size))) {
    // The buffer is zero-filled and at least 704 bytes. Fields absent from the file read as zero,
    // not as the caller's current values.
    work.assign(std::max(r.record_size, kMinWorkSize), 0);
    std::vector<uint8_t> separate;
    uint8_t* parse = work.data();
    size_t parse_size = work.size();
    // With a decorated-size hook, fields parse into a buffer of that size, and decorate converts
    // it into work. Otherwise they parse straight into work.
    if (h.decorated_size) {
      int32_t n = h.decorated_size(r.record_size);
      if (n <= 0 || n > kMaxBlock) {
        xml_SetError(-1, "invalid decorated size " + std::to_string(n));
      } else {
        separate.assign(n, 0);
        parse = separate.data();
        parse_size = separate.size();
      }
    }
    if (!xml_Failed() && dm_ParseFields(config, *type, parse, parse_size, names, "<", "> ", false) == 0) {
      if (h.decorate) {
        dm_ConvForm form{static_cast<int32_t>(parse_size), parse, 0};
        // decorate fills work from the parsed form. The release frees whatever the library
        // allocated in the form.
        h.decorate(&form, work.data());
        dm_ReleaseForm(form);
      }
      char message[256] = "";
      // A validator result of -1 fails the read with its message. strnlen keeps the copy inside
      // the buffer if the message is left unterminated.
      if (h.validate && h.validate(names.c_str(), work.data(), message, sizeof message) == -1)
        xml_SetError(-1, std::string(message, strnlen(message, sizeof message)));
    }
  }
  if (config && !xml_Failed() && r.extra && r.extra_size > 0 && h.extra_type) {
    extra.assign(r.extra_size, 0);
    // The extra type and hooks see the newly parsed record when one was parsed, and the caller's
    // record otherwise.
    const void* rec = work.empty() ? r.record : work.data();
    const dm_StructType* et = h.extra_type(rec, r.record_size, extra.data(), r.extra_size);
    if (et && dm_ParseFields(config, *et, extra.data(), extra.size(), names, "<", "> ", false) == 0) {
      if (h.decorate_extra) {
        dm_ConvForm form{r.extra_size, extra.data(), 0};
        h.decorate_extra(rec, r.record_size, &form);
        take_form(form, extra.data(), extra.size());
      }
      char message[256] = "";
      if (h.validate_extra &&
          h.validate_extra(names.c_str(), rec, extra.data(), r.extra_size, message, sizeof message) == -1)
        xml_SetError(-1, std::string(message, strnlen(message, sizeof message)));
    }
  }
  xml_FreeDocument(doc);
  // A pending error from any stage is reported here after the document is freed, and the caller's
  // buffers stay unchanged.
  if (xml_Failed()) return dm_ReportXmlFailure();
  // Only a complete read is handed to the caller.
  if (r.auto_enable) *r.auto_enable = g.AutoEnable;
  if (r.save_outputs) *r.save_outputs = g.SaveOutputs;
  if (r.save_by_tag) *r.save_by_tag = g.SaveByTag;
  if (r.save_rate) *r.save_rate = g.SaveRate;
  if (!work.empty()) std::memcpy(r.record, work.data(), r.record_size);
  if (!extra.empty()) std::memcpy(r.extra, extra.data(), r.extra_size);
  return 0;
}

// Binary layout: config byte 0 holds AutoEnable, and the record follows from byte 1. saveconfig
// holds SaveOutputs, SaveByTag and a 4-byte SaveRate in its first 6 bytes. A file is read only
// when something in it is wanted.
int read_binary(const std::string& folder, const Hooks& h, const Request& r) {
  std::string config = dm_JoinPath(folder, "config");
  uint8_t ae = 0;
  uint8_t save[6] = {};
  std::vector<uint8_t> record(r.record ? r.record_size : 0), extra;
  if (r.auto_enable && dm_ReadAt(config, 0, &ae, 1) < 0) return -1;
  if ((r.save_outputs || r.save_by_tag || r.save_rate) && dm_ReadAt(dm_JoinPath(folder, "saveconfig"), 0, save, 6) < 0)
    return -1;
  if (r.record && r.record_size > 0 && dm_ReadAt(config, 1, record.data(), record.size()) < 0) return -1;
  if (r.extra && r.extra_size > 0 && r.extra_file && *r.extra_file) {
    extra.assign(r.extra_size, 0);
    std::string path = dm_JoinPath(folder, r.extra_file);
    // A missing extra file leaves the block zero-filled. The offset comes from the library's hook,
    // else 0, and a negative offset is EINVAL.
    if (dm_FileExists(path)) {
      int32_t offset = h.extra_offset ? h.extra_offset(extra.data(), r.extra_size) : 0;
      if (offset < 0) return dm::fail(EINVAL);
      if (dm_ReadAt(path, offset, extra.data(), extra.size()) < 0) return -1;
    }
  }
  // Outputs are assigned only after every read has succeeded.
  if (r.auto_enable) *r.auto_enable = ae;
  if (r.save_outputs) *r.save_outputs = save[0];
  if (r.save_by_tag) *r.save_by_tag = save[1];
  // SaveRate sits at the unaligned bytes 2 to 5, so it is copied bytewise.
  if (r.save_rate) std::memcpy(r.save_rate, save + 2, 4);
  if (!record.empty()) std::memcpy(r.record, record.data(), record.size());
  if (!extra.empty()) std::memcpy(r.extra, extra.data(), extra.size());
  return 0;
}

// The text form of a flag in history lines.
std::string on_off(uint8_t v) { return v ? "ON" : "OFF"; }

// The form of a block that the XML file shows (the library's decorated
// form when it has one).
std::vector<uint8_t> undecorated(Ex_Undecorate_Config_fn undecorate, const void* record, int size) {
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(record), static_cast<const uint8_t*>(record) + size);
  // Without a hook, the XML form is the stored bytes. With one, the hook converts a copy. A result
  // that is empty or larger than 16 MiB gives an empty vector, which callers treat as unusable.
  if (!undecorate) return copy;
  dm_ConvForm form{size, copy.data(), 0};
  undecorate(&form);
  std::vector<uint8_t> out;
  if (form.data && form.size > 0 && form.size <= kMaxBlock)
    out.assign(static_cast<uint8_t*>(form.data), static_cast<uint8_t*>(form.data) + form.size);
  dm_ReleaseForm(form);
  return out;
}

std::vector<uint8_t> undecorated_extra(Ex_Undecorate_Config_Extra_fn undecorate, const void* record, int size,
                                       const void* extra, int extra_size) {
  // Works as undecorated does, but for the extra block, and the hook also sees the record.
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(extra), static_cast<const uint8_t*>(extra) + extra_size);
  if (!undecorate) return copy;
  dm_ConvForm form{extra_size, copy.data(), 0};
  undecorate(record, size, &form);
  std::vector<uint8_t> out;
  if (form.data && form.size > 0 && form.size <= kMaxBlock)
    out.assign(static_cast<uint8_t*>(form.data), static_cast<uint8_t*>(form.data) + form.size);
  dm_ReleaseForm(form);
  return out;
}

int write_schema(const std::string& folder, const Hooks& h, const void* record, int size, const void* extra,
                 int extra_size) {
  // Builds the schema from the same sources the XML write uses: the generic settings, the record
  // type and the extra type, under the folder's device prefix.
  std::string prefix = dm_DevicePrefix(folder.c_str());
  xml_SetErrorItem("Creating Schema");
  xml_node root = nullptr;
  xml_doc doc = dm_NewSchemaDocument(prefix, &root);
  xml_node configs = dm_SchemaChild(doc, root, "xs:element");
  xml_CreateAndAddAttributeNode(configs, "name", "Configs");
  xml_node seq = dm_SchemaChild(doc, dm_SchemaChild(doc, configs, "xs:complexType"), "xs:sequence");
  // Configs holds one or two Config elements.
  xml_CreateAndAddAttributeNode(seq, "minOccurs", "1");
  xml_CreateAndAddAttributeNode(seq, "maxOccurs", "2");
  xml_node config = dm_SchemaChild(doc, seq, "xs:element");
  xml_CreateAndAddAttributeNode(config, "name", "Config");
  xml_node fields = dm_SchemaChild(doc, dm_SchemaChild(doc, config, "xs:complexType"), "xs:sequence");
  // Generic settings are optional in the schema, since a write stores only those given.
  for (const dm_Field& f : kGeneric) dm_SchemaField(doc, fields, f, true);
  if (const dm_StructType* t = h.get_type ? h.get_type(record, size) : nullptr)
    for (int32_t i = 0; i < t->field_count && !xml_Failed(); ++i) dm_SchemaField(doc, fields, t->fields[i]);
  if (extra && h.extra_type)
    if (const dm_StructType* t = h.extra_type(record, size, extra, extra_size))
      for (int32_t i = 0; i < t->field_count && !xml_Failed(); ++i) dm_SchemaField(doc, fields, t->fields[i]);
  // Saved as ../SCHEMA/<prefix>.xsd, the file that config.xml's schemaLocation names.
  dm_SaveSchema(doc, folder, prefix);
  xml_FreeDocument(doc);
  return xml_Failed() ? dm_ReportXmlFailure() : 0;
}

int write_xml(const std::string& folder, const Hooks& h, const void* record, int size, const void* extra,
              int extra_size, const Generic& g, const bool given[4]) {
  xml_SetErrorItem(kItem);
  xml_SetErrorFolder(folder);
  std::string path = dm_JoinPath(folder, "config.xml");
  // An existing file is updated in place, so elements not written here survive. Otherwise a new
  // document is started with root Configs.
  xml_doc doc = dm_FileExists(path) ? xml_LoadFile(path.c_str())
                                    : dm_NewConfigDocument("Configs", dm_DevicePrefix(folder.c_str()));
  xml_node root = xml_GetRoot(doc);
  xml_node config = xml_FindByName(root, "Config");
  // Config is created under the root when it is absent.
  if (!config && root) config = xml_AppendChildToParent(root, xml_CreateElement(doc, "Config"));
  // Only the settings given are written, and the others keep their stored text.
  for (int i = 0; i < 4; ++i) {
    if (!given[i]) continue;
    xml_node e = xml_SetChildElement(doc, config, kGeneric[i].name);
    xml_CreateAndAddTextNode(doc, e, dm_FieldToText(kGeneric[i], &g).c_str());
  }
  if (record && h.get_type && !xml_Failed()) {
    // The record is written in its undecorated form, the one read_xml parses before decorating.
    std::vector<uint8_t> form = undecorated(h.undecorate, record, size);
    if (const dm_StructType* t = h.get_type(record, size)) dm_WriteFields(doc, config, *t, form.data(), form.size());
  }
  if (extra && h.extra_type && !xml_Failed()) {
    std::vector<uint8_t> form = undecorated_extra(h.undecorate_extra, record, size, extra, extra_size);
    if (const dm_StructType* t = h.extra_type(record, size, extra, extra_size))
      dm_WriteFields(doc, config, *t, form.data(), form.size());
  }
  xml_Indent(doc);
  xml_SaveFile(doc, path.c_str());
  xml_FreeDocument(doc);
  if (xml_Failed()) return dm_ReportXmlFailure();
  // The schema is regenerated only when a record was written, since most of its fields come from
  // the record's type.
  if (record) return write_schema(folder, h, record, size, extra, extra_size);
  return 0;
}

bool bad_sizes(const void* record, int size, const void* extra, int extra_size) {
  // A block that is given must be 1 byte to 16 MiB. The size of a null block is ignored.
  return (record && (size <= 0 || size > kMaxBlock)) || (extra && (extra_size <= 0 || extra_size > kMaxBlock));
}

// Where both forms are written, the XML form read into `r` is compared with
// the binary one: a writer that was killed between the two renames leaves
// them apart, and the reader says so (the XML form is used).
void warn_if_forms_disagree(const std::string& folder, const Hooks& h, const Request& r) {
  // With no binary config there is nothing to compare. Only the record and generic settings are
  // compared, not the extra block.
  if (!dm_FileExists(dm_JoinPath(folder, "config"))) return;
  const int saved = errno;
  std::vector<uint8_t> record(r.record ? r.record_size : 0);
  uint8_t ae = 0, so = 0, sbt = 0;
  uint32_t rate = 0;
  Request binary{r.record ? record.data() : nullptr, r.record_size, nullptr, 0, nullptr,
                 r.auto_enable ? &ae : nullptr, r.save_outputs ? &so : nullptr, r.save_by_tag ? &sbt : nullptr,
                 r.save_rate ? &rate : nullptr};
  if (read_binary(folder, h, binary) == 0) {
    const bool apart = (r.record && memcmp(record.data(), r.record, record.size()) != 0) ||
                       (r.auto_enable && ae != *r.auto_enable) || (r.save_outputs && so != *r.save_outputs) ||
                       (r.save_by_tag && sbt != *r.save_by_tag) || (r.save_rate && rate != *r.save_rate);
    if (apart)
      dm_Log(DM_LOG_WARNING, "config", "%s/config.xml and %s/config disagree: the XML form is used", folder.c_str(),
             folder.c_str());
  }
  // A failed binary read is silent. errno is restored so the caller's read result is unaffected.
  errno = saved;
}

}  // namespace

// XML is read only when the extension supports it, the folder is a device folder, dm_UseXmlForRead
// agrees and config.xml exists. Every other case reads binary.
int dm_ReadConfig(const char* folder, void* record, int record_size, void* extra, int extra_size,
                  const char* extra_file, uint8_t* auto_enable, uint8_t* save_outputs, uint8_t* save_by_tag,
                  uint32_t* save_rate) {
  if (!folder || bad_sizes(record, record_size, extra, extra_size)) return dm::fail(EINVAL);
  std::string f = folder;
  xml_SetErrorItem(kItem);
  xml_SetErrorFolder(f);
  Extension ex(f);
  Hooks h(ex);
  Request r{record, record_size, extra, extra_size, extra_file, auto_enable, save_outputs, save_by_tag, save_rate};
  if (ex.has_xml() && is_device_folder(f) && dm_UseXmlForRead(f.c_str()) &&
      dm_FileExists(dm_JoinPath(f, "config.xml"))) {
    const int rc = read_xml(f, h, r);
    // Write choice 1 stores both forms (2 stores XML only), so only then is a current binary form
    // there to compare.
    if (rc == 0 && dm_UseXmlForWrite(f.c_str()) == 1) warn_if_forms_disagree(f, h, r);
    return rc;
  }
  return read_binary(f, h, r);
}

int dm_ReadConfigHere(void* record, int record_size) {
  // Reads just the record from the current folder.
  return dm_ReadConfig(current_folder().c_str(), record, record_size, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                       nullptr);
}

int dm_ReadSaveSettings(uint8_t* save_outputs, uint8_t* save_by_tag, uint32_t* save_rate) {
  // Reads just the three save settings from the current folder.
  return dm_ReadConfig(current_folder().c_str(), nullptr, 0, nullptr, 0, nullptr, nullptr, save_outputs, save_by_tag,
                       save_rate);
}

// Writes the given values to binary, XML or both. It replaces the files as one set, touches
// ../config, then logs each changed value to the history.
int dm_WriteConfig(const char* user, const char* folder, const void* record, int record_size, const void* extra,
                   int extra_size, const char* extra_file, const uint8_t* auto_enable, const uint8_t* save_outputs,
                   const uint8_t* save_by_tag, const uint32_t* save_rate) {
  if (!folder || bad_sizes(record, record_size, extra, extra_size)) return dm::fail(EINVAL);
  std::string f = folder;
  Extension ex(f);
  Hooks h(ex);
  bool xml = ex.has_xml() && is_device_folder(f);
  // choice is used as: 0 binary only, 1 both, 2 XML only. A non-device folder, or an extension
  // without XML, gets 0.
  int choice = xml ? dm_UseXmlForWrite(f.c_str()) : 0;

  Generic g{};
  if (auto_enable) g.AutoEnable = *auto_enable;
  if (save_outputs) g.SaveOutputs = *save_outputs;
  if (save_by_tag) g.SaveByTag = *save_by_tag;
  if (save_rate) g.SaveRate = *save_rate;
  const bool given[4] = {auto_enable != nullptr, save_outputs != nullptr, save_by_tag != nullptr,
                         save_rate != nullptr};

  // The values before the change, for the history.
  History history(f, user);
  Generic old{};
  std::vector<uint8_t> old_record(record ? record_size : 0), old_extra(extra ? extra_size : 0);
  bool have_old = false;
  if (history.on()) {
    uint8_t ae = 0, so = 0, sbt = 0;
    uint32_t rate = 0;
    // Old values come through dm_ReadConfig, so they come from whichever form reads use.
    int rc = dm_ReadConfig(folder, record ? old_record.data() : nullptr, record_size,
                           extra ? old_extra.data() : nullptr, extra_size, extra_file, auto_enable ? &ae : nullptr,
                           save_outputs ? &so : nullptr, save_by_tag ? &sbt : nullptr, save_rate ? &rate : nullptr);
    old = Generic{ae, so, sbt, rate};
    // A config.xml that fails to parse stops the write with -1. Other read failures leave no old
    // values and so no history lines.
    if (rc < 0 && errno == DM_ERROR_XML_PARSE) return -1;
    have_old = rc == 0;
  }

  // The binary and XML forms are replaced together, so that a reader never
  // finds one new and the other old.
  dm::KeepTogether together;
  if (!(xml && choice == 2)) {
    std::string config = dm_JoinPath(f, "config");
    if (auto_enable && dm_WriteAt(config, 0, auto_enable, 1) < 0) return -1;
    if (save_outputs || save_by_tag || save_rate) {
      uint8_t save[6] = {};
      // Settings not given keep their stored values.
      if (!(save_outputs && save_by_tag && save_rate)) dm_ReadAt(dm_JoinPath(f, "saveconfig"), 0, save, 6);
      if (save_outputs) save[0] = *save_outputs;
      if (save_by_tag) save[1] = *save_by_tag;
      if (save_rate) std::memcpy(save + 2, save_rate, 4);
      if (dm_WriteAt(dm_JoinPath(f, "saveconfig"), 0, save, 6) < 0) return -1;
    }
    // The record goes from byte 1, after the AutoEnable byte, matching read_binary.
    if (record && dm_WriteAt(config, 1, record, record_size) < 0) return -1;
    if (extra && extra_file && *extra_file) {
      // The extra block is written at the offset the library's hook gives, else 0, in the named
      // extra file.
      int32_t offset = h.extra_offset ? h.extra_offset(extra, extra_size) : 0;
      if (offset < 0) return dm::fail(EINVAL);
      if (dm_WriteAt(dm_JoinPath(f, extra_file), offset, extra, extra_size) < 0) return -1;
    }
  }
  if (xml && choice >= 1 && write_xml(f, h, record, record_size, extra, extra_size, g, given) < 0) return -1;
  // commit puts all the kept files in place. A failure returns with its errno, and no history is
  // written.
  if (together.commit() != 0) return dm::fail(errno);
  // Only now that the new files are in place: a watcher of ../config that
  // reloads at its change must find them.
  dm_TouchConfig(f);

  if (have_old) {
    static const char* const names[4] = {"AutoEnable", "SaveOutputs", "SaveByTag", "SaveRate"};
    // The three flags are logged as ON or OFF and SaveRate as a number. Channel 0 leaves no
    // channel in the line.
    const uint8_t olds[3] = {old.AutoEnable, old.SaveOutputs, old.SaveByTag};
    const uint8_t news[3] = {g.AutoEnable, g.SaveOutputs, g.SaveByTag};
    for (int i = 0; i < 3; ++i)
      if (given[i] && olds[i] != news[i]) history.line(0, names[i], on_off(olds[i]), on_off(news[i]));
    if (given[3] && old.SaveRate != g.SaveRate)
      history.line(0, names[3], std::to_string(old.SaveRate), std::to_string(g.SaveRate));
    if (record && h.get_type)
      if (const dm_StructType* t = h.get_type(record, record_size)) {
        // Both records are compared in undecorated form, the text the XML shows. If the sizes
        // differ or the type does not fit, the comparison is skipped.
        std::vector<uint8_t> a = undecorated(h.undecorate, old_record.data(), record_size);
        std::vector<uint8_t> b = undecorated(h.undecorate, record, record_size);
        std::string why;
        if (a.size() == b.size() && dm_CheckStructType(*t, a.size(), why)) history.compare(0, *t, a.data(), b.data());
      }
    if (extra && h.extra_type)
      if (const dm_StructType* t = h.extra_type(record, record_size, extra, extra_size)) {
        // The old extra block is undecorated against the new record, as the extra type is taken
        // from it.
        std::vector<uint8_t> a = undecorated_extra(h.undecorate_extra, record, record_size, old_extra.data(), extra_size);
        std::vector<uint8_t> b = undecorated_extra(h.undecorate_extra, record, record_size, extra, extra_size);
        std::string why;
        if (a.size() == b.size() && dm_CheckStructType(*t, a.size(), why)) history.compare(0, *t, a.data(), b.data());
      }
  }
  return 0;
}

int dm_WriteConfigHere(const void* record, int record_size) {
  // Writes just the record in the current folder, with no user, so history falls back to the login
  // name.
  return dm_WriteConfig(nullptr, current_folder().c_str(), record, record_size, nullptr, 0, nullptr, nullptr, nullptr,
                        nullptr, nullptr);
}

int dm_WriteConfigHere(const uint8_t* save_outputs, const uint8_t* save_by_tag, const uint32_t* save_rate) {
  // Writes just the save settings that are given, in the current folder.
  return dm_WriteConfig(nullptr, current_folder().c_str(), nullptr, 0, nullptr, 0, nullptr, nullptr, save_outputs,
                        save_by_tag, save_rate);
}

int dm_WriteConfigHere(const uint8_t* auto_enable) {
  // Writes just AutoEnable, to byte 0 of the current folder's config.
  return dm_WriteConfig(nullptr, current_folder().c_str(), nullptr, 0, nullptr, 0, nullptr, auto_enable, nullptr,
                        nullptr, nullptr);
}
