// The S-Net interfaces behind one table of twelve operations. The names,
// argument lists and status conventions are those of the PC S-Net card's
// driver library (libimpdrvr.so), whose exports fill the table for the card;
// the USB and Ethernet interfaces get implementations of our own that turn
// each operation into the interface's text commands.
//
// Every argument is passed by pointer except the ticks of Imp_DLLDelay; all
// integers are 16-bit signed. A "path" is the transport's handle number for
// one opened interface.
#pragma once
#include <cstdint>

enum InterfaceType : int32_t {
  IMP_INTERFACE_USB = 0,       // "3595 4U USB Interface": serial port
  IMP_INTERFACE_CARD = 1,      // "3595 4A/4B/4C PC SNet Card": libimpdrvr.so
  IMP_INTERFACE_ETHERNET = 2,  // "3595 9A/9B/9D Ethernet Interface": TCP 1234
};

// Number of IMP addresses on one S-Net and reply blocks per address.
#ifndef IMP_MAX_ADDRESS_DEFINED
#define IMP_MAX_ADDRESS_DEFINED
constexpr int IMP_MAX_ADDRESS = 50;
#endif
constexpr int IMP_REPLY_BLOCKS = 4;

extern "C" {
// present: 50 flags, one per address 1..50. status 0 = interface ready,
// otherwise an error (negative: minus the system error).
typedef void (*ImpInitFn)(int16_t* present, int16_t* status, int16_t* path);
// status 0 = sent, 1 = failed.
typedef void (*ImpTxFn)(int16_t* address, const char* data, int16_t* status, int16_t* length, int16_t* path);
// result 1 = a reply waits in the block, 0 = none, negative = error.
typedef void (*ImpTestFn)(int16_t* address, int16_t* block, int16_t* result, int16_t* path);
// status 0 = `length` bytes of the waiting reply copied to buffer.
typedef void (*ImpStringFn)(int16_t* address, int16_t* block, char* buffer, int16_t* length, int16_t* status,
                            int16_t* path);
// As Imp_String for count big-endian floats; value status 5 valid, 255 NaN.
typedef void (*ImpNumericFn)(int16_t* address, int16_t* block, int16_t* count, int16_t* status, float* values,
                             int16_t* value_status, int16_t* path);
typedef void (*ImpValToByteFn)(void* a, void* b);
// name: the port name (USB) or host name (Ethernet) as text, or a pointer to
// the 16-bit card I/O address (card). path >= 0, or -1 when none was claimed.
// Ethernet: *path carries the S-Net number in; a null or empty name asks for
// the kept S-Net number instead.
typedef void (*ImpConnectFn)(const void* name, int16_t* path);
typedef void (*ImpDisconnectFn)(int16_t* path);
typedef int16_t (*ImpCardInUseFn)(void);
typedef void (*ImpDLLVersionFn)(void* version);
// Waits ticks x 10 milliseconds. The Ethernet interface's wait ends early,
// as soon as the reply block that Imp_Test looked at last holds a reply.
typedef void (*ImpDLLDelayFn)(int16_t ticks);
typedef void (*ImpPowerOffFn)(int16_t* path);
}

// The process-wide table; the slots in the order in which the card
// library's exports are looked up.
struct ImpTransport {
  ImpInitFn Imp_Init;
  ImpTxFn Imp_Tx;
  ImpTestFn Imp_Test;
  ImpStringFn Imp_String;
  ImpNumericFn Imp_Numeric;
  ImpValToByteFn Imp_ValToByte;
  ImpConnectFn Imp_Connect;
  ImpDisconnectFn Imp_Disconnect;
  ImpCardInUseFn Imp_CardInUse;
  ImpDLLVersionFn Imp_DLLVersion;
  ImpDLLDelayFn Imp_DLLDelay;
  ImpPowerOffFn Imp_PowerOff;
};

// The export names, in table order.
extern const char* const kImpTransportExports[12];

// The implementations of the two interfaces this project drives itself.
extern const ImpTransport imp_usb_transport;
extern const ImpTransport imp_ethernet_transport;

// Binds the table for an interface type. The card loads libimpdrvr.so (the
// standard library search, then the KSP_BIN folder) and looks up all twelve
// exports. 0, or -1 with errno (ENOENT: no library, ENOSYS: an export is
// missing; EINVAL: unknown type).
int imp_bind_transport(int type, ImpTransport* table);

// The process-wide table that imp_open_path binds.
ImpTransport* imp_transport();

// Identifier that the USB interface reported on the path, or nullptr when the
// path is not an open USB port.
const char* imp_usb_interface_id(int path);

// Whether the Ethernet transport's connection is up: connected, and the
// peer has not closed it (a close that nobody has read yet is read now).
bool imp_ethernet_connected();

// The USB transport's exchanges (a request and its reply) and the system
// calls it made for them (writes, reads, waits), process-wide since the
// start: what an exchange costs, for tests and benchmarks.
struct ImpUsbCallCounts {
  uint64_t exchanges;
  uint64_t system_calls;
};
ImpUsbCallCounts imp_usb_call_counts();
