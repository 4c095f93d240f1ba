// Shared pieces of the configuration file readers and writers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "dm/file_io.h"

#include "dm/extension.h"
#include "dm/valuetypes.h"
#include "dm/xml.h"

// Last component of a path ('/' or '\' separated, trailing separators ignored).
std::string dm_LastComponent(const std::string& path);
// The folder above (".." appended when the path has no parent part).
std::string dm_ParentFolder(const std::string& path);
std::string dm_JoinPath(const std::string& folder, const std::string& name);
bool dm_FileExists(const std::string& path);

// Writes the XML error text to the event log, sets errno and the last error
// to 1465 and returns -1.
int dm_ReportXmlFailure();

// Moves the time of last change of <folder>/../config on (when it exists).
void dm_TouchConfig(const std::string& folder);

// A loaded extension library for one read or write, unloaded at the end.
class Extension {
 public:
  explicit Extension(const std::string& folder) : handle_(dm_LoadExtension(folder.c_str())) {}
  ~Extension() { dm_UnloadExtension(handle_); }
  Extension(const Extension&) = delete;
  Extension& operator=(const Extension&) = delete;
  template <class Fn>
  Fn get(const char* name) const {
    return reinterpret_cast<Fn>(dm_ExtensionSymbol(handle_, name));
  }
  bool has_xml() const { return get<void*>("Ex_DoXml") != nullptr; }

 private:
  void* handle_;
};

// Frees a conversion form's block when the library allocated it.
void dm_ReleaseForm(dm_ConvForm& form);

// Parses the fields of `type` present under `parent` into `block` (checked
// against `size` first). Each field read is appended to `names` followed by a
// comma. With remove, elements are removed once read. A parse error records
// "<prefix><name> <error>" (prefix "<" gives "<Name> error") and returns -1.
int dm_ParseFields(xml_node parent, const dm_StructType& type, void* block, size_t size, std::string& names,
                   const char* open, const char* close, bool remove);
// Writes every field of `type` as a child element of `parent`.
int dm_WriteFields(xml_doc doc, xml_node parent, const dm_StructType& type, const void* block, size_t size);

// A new configuration document: declaration, the comment, root element with
// the schema-instance namespace, the maker namespace of `ns_name` and its
// schema location ../SCHEMA/<ns_name>.xsd.
xml_doc dm_NewConfigDocument(const char* root_name, const std::string& ns_name);
// A new schema document with its xs:schema root for `ns_name`; *root gets it.
xml_doc dm_NewSchemaDocument(const std::string& ns_name, xml_node* root);
// Appends <xs:element name=...> with the simple type of the field.
int dm_SchemaField(xml_doc doc, xml_node parent, const dm_Field& f, bool optional = false);
xml_node dm_SchemaChild(xml_doc doc, xml_node parent, const char* name);
// Creates <parent of folder>/SCHEMA and saves the schema there; 0 or -1 (XML error recorded).
int dm_SaveSchema(xml_doc doc, const std::string& folder, const std::string& ns_name);

// The configuration change history of a configuration folder.
class History {
 public:
  History(const std::string& device_folder, const char* user);
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;
  // Whether the history is on (byte 1 of <configuration folder>/config).
  bool on() const { return on_; }
  void set_label(const std::string& label) { label_ = label; }
  // One line: channel 0 = none.
  void line(int channel, const std::string& field, const std::string& old_text, const std::string& new_text);
  // A line for every field of the type whose text differs (case-insensitive).
  void compare(int channel, const dm_StructType& type, const void* old_block, const void* new_block);

 private:
  std::string config_folder_;
  std::string user_;
  std::string label_;
  bool on_ = false;
  FILE* file_ = nullptr;
};
