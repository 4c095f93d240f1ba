// Opening and closing the S-Net path of the device.
#include <poll.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "acquisition.h"
#include "debug_output.h"
#include "dm/signals.h"
#include "imp/link.h"
#include "imp/transport.h"
#include "imp_device.h"
#include "imp_state.h"
#include "scanner.h"

ImpState& imp_state() {
  static ImpState state;
  return state;
}

namespace {

// A fixed-size text field as a terminated string.
template <size_t N>
void field_text(const char (&field)[N], char (&out)[N + 1]) {
  memcpy(out, field, N);
  out[N] = 0;
}

// An empty port name stands for "COM<device number>" at 9600 baud.
void default_port(const Scanner& s, ImpDeviceSettings& set) {
  if (set.PortName[0] != 0) return;
  snprintf(set.PortName, sizeof set.PortName, "COM%d", s.device_number % 100000);
  set.SerialSpeed = 9600;
  const uint8_t serial[4] = {0, 1, 0, 8};
  memcpy(set.SerialParameters, serial, 4);
}

void take_signals() { dm_SignalTake(); }

// Over Ethernet the thread that runs the passes takes the signals itself
// and watches the socket between passes (no reader or receiver thread
// between it and a pass); the USB and card interfaces keep the reader
// thread, whose signals reach the handler during their waits.
void take_own_signals(bool own) {
  if (own && dm_SignalOwn(1) == 0) {
    pollfd fds[2];
    imp_set_signal_watch(fds, dm_SignalPollFds(fds), take_signals);
    return;
  }
  imp_set_signal_watch(nullptr, 0, nullptr);
  dm_SignalOwn(0);
}

}  // namespace

bool path_settings_changed(const Scanner& s, const ImpDeviceSettings& open, const ImpDeviceSettings& next) {
  if (imp_state().path == -1) return true;
  ImpDeviceSettings n = next;
  default_port(s, n);
  return open.InterfaceType != n.InterfaceType || memcmp(open.PortName, n.PortName, sizeof n.PortName) != 0 ||
         memcmp(open.HostName, n.HostName, sizeof n.HostName) != 0 || open.SnetNumber != n.SnetNumber ||
         open.CheckInterfaceId != n.CheckInterfaceId ||
         (n.CheckInterfaceId && memcmp(open.InterfaceId, n.InterfaceId, sizeof n.InterfaceId) != 0);
}

bool keep_device_path(Scanner& s, const ImpDeviceSettings& open) {
  Acquisition& a = acquisition(s);
  ImpState& st = imp_state();
  if (path_settings_changed(s, open, a.settings) || !imp_path_answers(st.path)) return false;
  a.scan_status_text[0] = 0;
  debug_print("kept path\r\n");
  return true;
}

int open_device_path(Scanner& s) {
  Acquisition& a = acquisition(s);
  ImpState& st = imp_state();
  ImpDeviceSettings& set = a.settings;
  const KindState& ai = a.kinds[KIND_AI];
  if (s.device) memcpy(st.prefix, s.device->TablePrefixes, 2);
  imp_set_running_flag(&s.running);
  if (st.path != -1) {
    imp_close_path(st.path);
    st.path = -1;
  }
  take_own_signals(set.InterfaceType == IMP_INTERFACE_ETHERNET);
  default_port(s, set);
  imp_set_imp_count(imp_address_count(ai.count));
  char port[sizeof set.PortName + 1];
  char host[sizeof set.HostName + 1];
  field_text(set.PortName, port);
  field_text(set.HostName, host);
  int path = imp_open_path(set.InterfaceType, port, host, set.SnetNumber);
  a.scan_status_text[0] = 0;
  if (path == -1) {
    snprintf(a.scan_status_text, sizeof a.scan_status_text, "CAN'T INITIALISE DEVICE -%04d", errno & 0xfff);
    debug_print("Cant open\r\n");
    return -1;
  }
  debug_print("opened path\r\n");
  st.path = path;
  if (set.InterfaceType == 0 && set.CheckInterfaceId) {
    const char* connected = imp_interface_id(path);
    char configured[sizeof set.InterfaceId + 1];
    field_text(set.InterfaceId, configured);
    if (connected && strncasecmp(connected, configured, 9) != 0) {
      imp_close_path(path);
      st.path = -1;
      snprintf(a.scan_status_text, sizeof a.scan_status_text, "Interface IDs do not match");
      debug_print("Connected Interface Id %s does not match Configured Interface Id %s\r\n", connected, configured);
      errno = EACCES;
      return -1;
    }
  }
  return path;
}

void close_device_path(Scanner&) {
  ImpState& st = imp_state();
  if (st.path != -1) imp_close_path(st.path);
  st.path = -1;
}
