/*
 * Lists and watches the serial ports registered under the SERIALCOMM registry key, on this machine
 * or on a remote one. open obtains the key and a change descriptor, changed polls that descriptor,
 * and ports reads the key's values into a sorted list that always contains the selected port. The
 * destructor closes the key and the descriptor.
 */
#include "serial_ports.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "dm/paths.h"
#include "dm/registry.h"

namespace podconf {

namespace {
constexpr const char* kSerialCommKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
}

SerialPortWatch::~SerialPortWatch() {
  if (key_) dm_RegCloseKey(static_cast<dm_hkey>(key_));
  if (notify_fd_ >= 0) close(notify_fd_);
}

bool SerialPortWatch::open(const std::string& server, bool local) {
  dm_hkey root = DM_HKEY_LOCAL_MACHINE;
  // For a remote server the root becomes the connected remote hive. If the connection fails, key_
  // stays null and ports returns only the selected port.
  if (!local && dm_RegConnectRegistry(("\\\\" + server).c_str(), DM_HKEY_LOCAL_MACHINE, &root) != 0) return false;
  dm_hkey key = nullptr;
  if (dm_RegCreateKey(root, kSerialCommKey, DM_KEY_QUERY_VALUE | DM_KEY_NOTIFY, dm_GetOpenSecurity(), &key,
                      nullptr) != 0)
    return false;
  key_ = key;
  // This may return a negative value even though the key opened; changed then always reports
  // false.
  notify_fd_ = dm_RegNotifyOpen(root);
  return true;
}

bool SerialPortWatch::changed() { return notify_fd_ >= 0 && dm_RegNotifyConsume(notify_fd_) == 1; }

std::vector<std::string> SerialPortWatch::ports(const std::string& selected, int* selection) const {
  std::vector<std::string> list;
  bool any_value = false;
  if (key_) {
    for (uint32_t index = 0;; ++index) {
      char name[100];
      uint32_t name_size = sizeof name;
      char data[7];
      uint32_t size = sizeof data;
      uint32_t type = 0;
      if (dm_RegEnumValue(static_cast<dm_hkey>(key_), index, name, &name_size, &type, data, &size) != 0) break;
      any_value = true;
      if (type != DM_REG_SZ) continue;
      std::string text(data, strnlen(data, size));
      // Data that fills all seven bytes without a terminator is skipped. So are value names whose
      // first nine characters differ from those of \Device\VCP, compared without case.
      if (text.size() > 6 || strncasecmp(name, "\\Device\\VCP", 9) != 0) continue;
      list.push_back(text);
    }
  }
  if (!any_value || std::find(list.begin(), list.end(), selected) == list.end()) list.push_back(selected);
  std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  });
  *selection = -1;
  for (size_t i = 0; i < list.size(); ++i) {
    // This is a prefix match, so "COM1" would also match "COM10". After the case-insensitive sort,
    // "COM1" comes first, so the exact entry wins when both are present.
    if (strncasecmp(list[i].c_str(), selected.c_str(), selected.size()) == 0) {
      *selection = static_cast<int>(i);
      break;
    }
  }
  return list;
}

}  // namespace podconf
