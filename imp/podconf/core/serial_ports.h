// The serial port list of the server machine: the USB interfaces' ports
// registered under HKEY_LOCAL_MACHINE "HARDWARE\DEVICEMAP\SERIALCOMM"
// (values "\Device\VCP<n>" = "COM<n>"), and the registry change
// notification that tells when to read it again.
#pragma once
#include <string>
#include <vector>

namespace podconf {

class SerialPortWatch {
 public:
  SerialPortWatch() = default;
  ~SerialPortWatch();
  SerialPortWatch(const SerialPortWatch&) = delete;
  SerialPortWatch& operator=(const SerialPortWatch&) = delete;

  // Opens (creating when absent) the key of this machine (`local`) or of
  // the server machine (connected as "\\server"). False when the
  // connection or the key cannot be had: the list then holds only the
  // configured port.
  bool open(const std::string& server, bool local);
  bool is_open() const { return key_ != nullptr; }
  // A descriptor that becomes readable when the registry changes (-1 when
  // there is none), and the test without waiting.
  int notify_fd() const { return notify_fd_; }
  bool changed();

  // The list: the taken values' data, plus `selected` when no value equals
  // it, sorted; *selection = the first item that begins with `selected`
  // (case ignored), -1 when none.
  std::vector<std::string> ports(const std::string& selected, int* selection) const;

 private:
  void* key_ = nullptr;
  int notify_fd_ = -1;
};

}  // namespace podconf
