// Paths, files, documents, schemas and the change history shared by the
// driver configuration and channel files.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "config_internal.h"
#include "dm/config.h"
#include "dm/kept_file.h"
#include "dm/lasterror.h"
#include "dm/paths.h"
#include "dm/platform.h"

namespace {

const char kNamespaceBase[] = "http://velmarquist.example/";
const char kComment[] = "Created Automatically by Lumenfold.";
const char kXsd[] = "http://www.w3.org/2001/XMLSchema";
const char kXsi[] = "http://www.w3.org/2001/XMLSchema-instance";

bool is_sep(char c) { return c == '/' || c == '\\'; }

// No configuration, channel or extra file comes near this size.
constexpr long kKeptFileMax = 64L << 20;

// The whole content of a kept file; a missing one is empty. 0 or -1/errno.
int read_kept(const std::string& path, std::string* content) {
  content->clear();
  // A missing file counts as empty content, so dm_WriteAt can build a new file from zeros. Any
  // other open failure returns -1 with errno left as set.
  const int fd = dm_OpenRegularFile(path.c_str(), O_RDONLY);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  struct stat st;
  // A file larger than kKeptFileMax (64 MiB) is refused with EFBIG before any buffer is sized for
  // it.
  if (fstat(fd, &st) != 0 || st.st_size > kKeptFileMax) {
    const int e = errno;
    close(fd);
    errno = st.st_size > kKeptFileMax ? EFBIG : e;
    return -1;
  }
  content->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  // read may return fewer bytes than asked, so the loop continues until the stat size is filled,
  // and an EINTR is retried.
  while (done < content->size()) {
    const ssize_t r = read(fd, &(*content)[done], content->size() - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // shorter than it was: what was read
    done += static_cast<size_t>(r);
  }
  // Trimming to the bytes actually read means a file that shrank after fstat yields its shorter
  // content, not trailing zeros.
  content->resize(done);
  close(fd);
  return 0;
}

}  // namespace

// The result lives in a per-thread buffer that the next call on the same thread overwrites, so
// callers copy it at once, as the document builders do.
const char* dm_MakerNamespace(const char* name) {
  static thread_local std::string text;
  text = std::string(kNamespaceBase) + name;
  return text.c_str();
}

// Trailing separators are skipped first, so "a/b//" gives "b". A path with no separator comes back
// whole.
std::string dm_LastComponent(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && is_sep(path[end - 1])) --end;
  size_t begin = end;
  while (begin > 0 && !is_sep(path[begin - 1])) --begin;
  return path.substr(begin, end - begin);
}

// With "a/b/", end stops at 3 and sep at 2, so the parent is "a". "/x" leaves an empty prefix and
// gives "/". A bare name gives ".".
std::string dm_ParentFolder(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && is_sep(path[end - 1])) --end;
  size_t sep = end;
  while (sep > 0 && !is_sep(path[sep - 1])) --sep;
  if (sep == 0) return end == 0 ? ".." : ".";
  std::string parent = path.substr(0, sep - 1);
  return parent.empty() ? "/" : parent;
}

// A separator is added only when the folder does not already end in one. An empty folder yields
// the name alone.
std::string dm_JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return is_sep(folder.back()) ? folder + name : folder + "/" + name;
}

// True only for a regular file: a folder of that name counts as absent.
bool dm_FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reads exactly n bytes at offset. A file that ends first fails with EIO rather than giving a
// short count.
int dm_ReadAt(const std::string& path, long offset, void* data, size_t n) {
  int fd = dm_OpenRegularFile(path.c_str(), O_RDONLY);
  if (fd < 0) return dm::fail(errno);
  size_t done = 0;
  while (done < n) {
    // pread leaves the file position alone, so offset plus done resumes where the last chunk
    // stopped.
    ssize_t r = pread(fd, static_cast<char*>(data) + done, n - done, offset + static_cast<long>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      int err = r < 0 ? errno : EIO;
      close(fd);
      return dm::fail(err);
    }
    done += static_cast<size_t>(r);
  }
  close(fd);
  return 0;
}

int dm_WriteAt(const std::string& path, long offset, const void* data, size_t n) {
  // n is checked against the room left after offset, so offset plus n cannot overflow. For
  // example, offset 1 with n 20 passes.
  if (offset < 0 || offset > kKeptFileMax || n > static_cast<size_t>(kKeptFileMax - offset)) return dm::fail(EFBIG);
  // The file is replaced whole: its content with this region written over.
  std::string content;
  // Starts from the current content, read from the path that dm::kept_content_path gives for it
  // (empty when missing).
  if (read_kept(dm::kept_content_path(path), &content) != 0) return dm::fail(errno);
  const size_t end = static_cast<size_t>(offset) + n;
  // Writing past the end pads with zeros. A 10-byte file written at offset 1 with 20 bytes grows
  // to 21 bytes.
  if (content.size() < end) content.resize(end, '\0');
  // Nothing to copy for an empty region (whose data may be null).
  if (n > 0) std::memcpy(&content[static_cast<size_t>(offset)], data, n);
  // dm_KeepFile replaces the whole file with the merged content.
  if (dm_KeepFile(path.c_str(), content.data(), content.size()) != 0) return dm::fail(errno);
  return 0;
}

// Marks the config file in the folder's parent as changed without altering its content. Its first
// byte is read and written back, then its times are set to now. If the file cannot be opened,
// nothing happens.
void dm_TouchConfig(const std::string& folder) {
  std::string path = dm_JoinPath(dm_ParentFolder(folder), "config");
  int fd = dm_OpenRegularFile(path.c_str(), O_RDWR);
  if (fd < 0) return;
  unsigned char byte;
  if (pread(fd, &byte, 1, 0) == 1) {
    if (pwrite(fd, &byte, 1, 0) != 1) {
    }
  }
  futimens(fd, nullptr);
  close(fd);
}

void dm_ReleaseForm(dm_ConvForm& form) {
  // The block is freed only when the form says it was allocated. The pointer is cleared in every
  // case, so a second release does nothing.
  if (form.allocated) std::free(form.data);
  form.allocated = 0;
  form.data = nullptr;
}

// Fills block from the children of parent whose names match the type's fields. A field with no
// element keeps what block already holds. Each parsed field's name is appended to names, followed
// by a comma.
int dm_ParseFields(xml_node parent, const dm_StructType& type, void* block, size_t size, std::string& names,
                   const char* open, const char* close, bool remove) {
  std::string why;
  // The type is checked against size before any field is written into block.
  if (!dm_CheckStructType(type, size, why)) {
    xml_SetError(-1, why);
    return -1;
  }
  for (int32_t i = 0; i < type.field_count; ++i) {
    const dm_Field& f = type.fields[i];
    xml_node e = xml_FindByName(parent, f.name);
    if (!e) continue;
    std::string text = xml_getText(e);
    std::string error;
    if (dm_FieldFromText(f, block, text.c_str(), error) < 0) {
      // The message wraps the field name in open and close: "<" and "> " give "<Rate> " before the
      // conversion error.
      xml_SetError(-1, open + std::string(f.name) + close + error);
      return -1;
    }
    names += f.name;
    names += ',';
    // With remove set, each parsed element is taken out of parent.
    if (remove) xml_RemoveChild(parent, e);
  }
  // An error left pending by any earlier xml call also fails the parse.
  return xml_Failed() ? -1 : 0;
}

// Every field of the type becomes a child element holding its text form, after the same size check
// as parsing.
int dm_WriteFields(xml_doc doc, xml_node parent, const dm_StructType& type, const void* block, size_t size) {
  std::string why;
  if (!dm_CheckStructType(type, size, why)) {
    xml_SetError(-1, why);
    return -1;
  }
  for (int32_t i = 0; i < type.field_count; ++i) {
    const dm_Field& f = type.fields[i];
    xml_node e = xml_SetChildElement(doc, parent, f.name);
    xml_CreateAndAddTextNode(doc, e, dm_FieldToText(f, block).c_str());
  }
  return xml_Failed() ? -1 : 0;
}

// The root gets the maker namespace as its default and a schemaLocation of
// ../SCHEMA/<ns_name>.xsd. That is the file dm_SaveSchema writes beside the device folder; "dev"
// gives ../SCHEMA/dev.xsd.
xml_doc dm_NewConfigDocument(const char* root_name, const std::string& ns_name) {
  xml_doc doc = xml_CreateDocument();
  xml_CreateAndAddPINode(doc, "xml", "version='1.0' encoding='UTF-8'");
  xml_CreateAndAddCommentNode(doc, nullptr, kComment);
  xml_node root = xml_CreateElement(doc, root_name);
  if (root) xml_SetRoot(doc, root);
  std::string ns = dm_MakerNamespace(ns_name.c_str());
  xml_CreateAndAddAttributeNode(root, "xmlns:xsi", kXsi);
  xml_CreateAndAddAttributeNode(root, "xmlns", ns.c_str());
  xml_CreateAndAddAttributeNode(root, "xsi:schemaLocation", (ns + " ../SCHEMA/" + ns_name + ".xsd").c_str());
  return doc;
}

// The schema root is handed back through root, for callers to append declarations to. The
// namespace is bound both to the ns_name prefix and as targetNamespace.
xml_doc dm_NewSchemaDocument(const std::string& ns_name, xml_node* root) {
  xml_doc doc = xml_CreateDocument();
  xml_CreateAndAddPINode(doc, "xml", "version='1.0' encoding='UTF-8' standalone='yes'");
  xml_CreateAndAddCommentNode(doc, nullptr, kComment);
  xml_node r = xml_CreateElement(doc, "xs:schema");
  if (r) xml_SetRoot(doc, r);
  std::string ns = dm_MakerNamespace(ns_name.c_str());
  xml_CreateAndAddAttributeNode(r, "xmlns:xs", kXsd);
  xml_CreateAndAddAttributeNode(r, "xmlns:xsi", kXsi);
  xml_CreateAndAddAttributeNode(r, ("xmlns:" + ns_name).c_str(), ns.c_str());
  xml_CreateAndAddAttributeNode(r, "targetNamespace", ns.c_str());
  // The files put every element in the maker namespace (it is their default
  // namespace), so the local elements are qualified too.
  xml_CreateAndAddAttributeNode(r, "elementFormDefault", "qualified");
  *root = r;
  return doc;
}

xml_node dm_SchemaChild(xml_doc doc, xml_node parent, const char* name) {
  xml_node e = xml_CreateElement(doc, name);
  // Returns null when the append fails, and attributes are then added to nothing.
  if (!xml_AppendChildToParent(parent, e)) return nullptr;
  return e;
}

// Declares one field as an element whose simple type restricts the field's value type. optional
// adds minOccurs 0.
int dm_SchemaField(xml_doc doc, xml_node parent, const dm_Field& f, bool optional) {
  xml_node e = dm_SchemaChild(doc, parent, "xs:element");
  xml_CreateAndAddAttributeNode(e, "name", f.name);
  if (optional) xml_CreateAndAddAttributeNode(e, "minOccurs", "0");
  xml_node simple = dm_SchemaChild(doc, e, "xs:simpleType");
  auto restriction = [&](const char* base) {
    xml_node r = dm_SchemaChild(doc, simple, "xs:restriction");
    xml_CreateAndAddAttributeNode(r, "base", base);
    return r;
  };
  auto facet = [&](xml_node r, const char* name, const std::string& value) {
    xml_node x = dm_SchemaChild(doc, r, name);
    xml_CreateAndAddAttributeNode(x, "value", value.c_str());
  };
  static const char* const uints[] = {"xs:unsignedByte", "xs:unsignedShort", "xs:unsignedInt", "xs:unsignedLong"};
  static const char* const ints[] = {"xs:byte", "xs:short", "xs:int", "xs:long"};
  // The field width picks the XSD integer: sizes 1, 2 and 4 map to byte, short and int, and any
  // other size maps to long.
  auto by_width = [&](const char* const* names) { return names[f.size == 1 ? 0 : f.size == 2 ? 1 : f.size == 4 ? 2 : 3]; };
  switch (f.type) {
    case DM_VT_ID:
    case DM_VT_BITFIELD: {
      xml_node r = restriction("xs:string");
      // A bitfield always offers two names and an id offers name_count. Null names are skipped.
      int32_t n = f.type == DM_VT_BITFIELD ? 2 : f.name_count;
      for (int32_t v = 0; v < n; ++v)
        if (f.names[v]) facet(r, "xs:enumeration", f.names[v]);
      break;
    }
    case DM_VT_BOOLEAN: {
      xml_node r = restriction("xs:string");
      facet(r, "xs:enumeration", "Off");
      facet(r, "xs:enumeration", "On");
      break;
    }
    case DM_VT_CHANSTRING:
    case DM_VT_FIXEDSTRING:
      facet(restriction("xs:string"), "xs:maxLength", std::to_string(f.size));
      break;
    case DM_VT_FIXEDDATA:
      // The limit is twice the byte size, so a 16-byte field allows 32 characters.
      facet(restriction("xs:string"), "xs:maxLength", std::to_string(2 * f.size));
      break;
    case DM_VT_INT:
      restriction(by_width(ints));
      break;
    case DM_VT_UINT:
      restriction(by_width(uints));
      break;
    case DM_VT_FLOAT:
      restriction("xs:float");
      break;
    case DM_VT_DOUBLE:
      restriction("xs:double");
      break;
    default:
      break;
  }
  // A pending error is reset and set again with the field in front, as "<Rate> " followed by the
  // message.
  if (xml_Failed()) {
    std::string text = "<";
    text += f.name;
    text += "> ";
    text += xml_ErrorMessage();
    xml_ResetError();
    xml_SetError(-1, text);
    return -1;
  }
  return 0;
}

int dm_SaveSchema(xml_doc doc, const std::string& folder, const std::string& ns_name) {
  std::string dir = dm_JoinPath(dm_ParentFolder(folder), "SCHEMA");
  // A folder-creation failure is recorded only if no error is pending, so an earlier message stays
  // first. The save is still attempted.
  if (dm_MakeFolders(dir.c_str()) != 0 && !xml_Failed())
    xml_SetError(errno, "Save XML File (" + dir + ") failed, Error " + std::to_string(errno));
  xml_Indent(doc);
  return xml_SaveFile(doc, dm_JoinPath(dir, ns_name + ".xsd").c_str());
}

// --- change history -------------------------------------------------------

namespace {

// Guards g_history_on, which caches whether history is on for each config folder for the life of
// the process.
std::mutex g_history_mutex;
std::map<std::string, bool> g_history_on;

bool history_on(const std::string& config_folder) {
  std::lock_guard<std::mutex> lock(g_history_mutex);
  auto it = g_history_on.find(config_folder);
  if (it != g_history_on.end()) return it->second;
  unsigned char bytes[2] = {0, 0};
  // A nonzero second byte of the config file turns history on. An unreadable or short file means
  // off, and that answer is cached too.
  bool on = dm_ReadAt(dm_JoinPath(config_folder, "config"), 0, bytes, 2) == 0 && bytes[1] != 0;
  g_history_on[config_folder] = on;
  return on;
}

}  // namespace

// The config folder is the device folder's parent and the label is its last component. A null or
// empty user falls back to dm_GetUserName.
History::History(const std::string& device_folder, const char* user)
    : config_folder_(dm_ParentFolder(device_folder)),
      user_(user && *user ? user : dm_GetUserName()),
      label_(dm_LastComponent(device_folder)) {
  // history_on may change errno through dm_ReadAt, so the caller's value is restored.
  int saved = errno;
  on_ = history_on(config_folder_);
  errno = saved;
}

History::~History() {
  if (file_) std::fclose(file_);
}

// Writes "date\ttime\tuser\tlabel.channel.field old -> new" with CRLF. Label "dev1", channel 3 and
// field "Rate" give "dev1.3.Rate 10 -> 20". A channel of 0 or less is left out.
void History::line(int channel, const std::string& field, const std::string& old_text, const std::string& new_text) {
  if (!on_) return;
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  char head[64];
  std::snprintf(head, sizeof head, "%04d/%02d/%02d\t%02d:%02d:%02d\t", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  std::string text = head + user_ + "\t" + label_ + (label_.empty() ? "" : ".");
  if (channel > 0) text += std::to_string(channel) + ".";
  text += field + " " + old_text + " -> " + new_text + "\r\n";
  // Lines of 5000 characters or more are dropped.
  if (text.size() >= 5000) return;
  // The file is opened once, on the first line written, for appending, and the destructor closes
  // it.
  if (!file_) {
    std::string path = dm_JoinPath(config_folder_, "recent_history.txt");
    int fd = dm_OpenCreate(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    file_ = fdopen(fd, "ab");
    if (!file_) {
      close(fd);
      return;
    }
  }
  std::fwrite(text.data(), 1, text.size(), file_);
  // Flushing after each line puts every entry in the file before the next one.
  std::fflush(file_);
}

// Logs each field whose text form differs. The comparison ignores letter case, so a change of case
// alone is not logged.
void History::compare(int channel, const dm_StructType& type, const void* old_block, const void* new_block) {
  if (!on_) return;
  for (int32_t i = 0; i < type.field_count; ++i) {
    std::string a = dm_FieldToText(type.fields[i], old_block);
    std::string b = dm_FieldToText(type.fields[i], new_block);
    if (strcasecmp(a.c_str(), b.c_str()) != 0) line(channel, type.fields[i].name, a, b);
  }
}
