// The XML error text and its reporting, and the choice between the binary
// and XML forms of the configuration files.
#include <strings.h>

#include <cerrno>
#include <string>

#include "config_internal.h"
#include "dm/config.h"
#include "dm/lasterror.h"
#include "dm/paths.h"
#include "dm/platform.h"
#include "dm/registry.h"
#include "dm/xml.h"

namespace {

thread_local std::string g_folder;
thread_local std::string g_item;
thread_local std::string g_text;
// A text recorded whole by dm_SetXmlErrorText; it stands while the XML error
// state still holds the failure recorded with it.
thread_local std::string g_received;
thread_local bool g_has_received = false;

const char* const kServerKey = "SOFTWARE\\Velmarquist\\Kestrelpoint";

// A folder on another machine: "\\server\..." or "//server/..." whose server
// is not this one.
bool remote_folder(const char* folder) {
  std::string f = folder ? folder : "";
  if (f.size() < 3 || !((f[0] == '\\' && f[1] == '\\') || (f[0] == '/' && f[1] == '/'))) return false;
  std::string server = f.substr(2, f.find_first_of("\\/", 2) - 2);
  for (const char* local : {".", "localhost", "127.0.0.1", dm_GetComputerName()})
    if (strcasecmp(server.c_str(), local) == 0) return false;
  return true;
}

// The registry text of the value, or "" when it cannot be read (a remote
// registry is not reachable from here, so its default stands).
std::string setting(const char* folder, const char* name) {
  if (remote_folder(folder)) {
    dm_hkey remote = nullptr;
    std::string f = folder;
    std::string server = f.substr(2, f.find_first_of("\\/", 2) - 2);
    if (dm_RegConnectRegistry(server.c_str(), DM_HKEY_LOCAL_MACHINE, &remote) != 0) return "";
    dm_RegCloseKey(remote);
  }
  return dm_RegGetText(kServerKey, name, "");
}

bool tolvane() { return strcasecmp(dm_GetProductName(), "Tolvane") == 0; }

}  // namespace

void xml_SetErrorFolder(const std::string& folder_path) { g_folder = dm_LastComponent(folder_path); }
void xml_SetErrorItem(const std::string& item) { g_item = item; }

void dm_SetXmlErrorText(const char* text) {
  g_received = text ? text : "";
  g_has_received = true;
  xml_ResetError();
  xml_SetError(DM_ERROR_XML_PARSE, g_received);
}

const char* dm_GetXmlErrorText() {
  if (g_has_received && xml_ErrorCode() == DM_ERROR_XML_PARSE && xml_ErrorMessage() == g_received) {
    g_text = g_received;
    return g_text.c_str();
  }
  g_has_received = false;
  g_text = g_folder + g_item + " - " + xml_ErrorMessage();
  return g_text.c_str();
}

int dm_ReportXmlFailure() {
  dm_ReportEvent(DM_EVENT_XML_ERROR, dm_GetXmlErrorText());
  return dm::fail(DM_ERROR_XML_PARSE);
}

bool dm_UseXmlForRead(const char* folder) {
  bool use = tolvane();
  std::string v = setting(folder, "ReadXML");
  if (strcasecmp(v.c_str(), "ON") == 0) use = true;
  if (strcasecmp(v.c_str(), "OFF") == 0) use = false;
  return use;
}

int dm_UseXmlForWrite(const char* folder) {
  std::string v = setting(folder, "WriteXML");
  if (v.empty()) return tolvane() ? 2 : 0;
  if (strcasecmp(v.c_str(), "XML") == 0) return 2;
  if (strcasecmp(v.c_str(), "BOTH") == 0) return 1;
  return 0;
}
