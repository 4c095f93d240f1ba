// The 704-byte IMP device settings block: stored as the device record of the
// driver configuration and copied into the server's DeviceRecord.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int IMP_ADDRESSES = 50;
constexpr int IMP_CHANNELS_PER_ADDRESS = 20;

// Bits of a module word.
enum : uint32_t {
  IMP_MODULE_FAST = 1u << 0,          // on the fast list (0 = slow list)
  IMP_MODULE_CODE_SHIFT = 1,          // bits 1..6: configured module code
  IMP_MODULE_CODE_MASK = 0x3Fu << 1,
  IMP_MODULE_TC_CHECK = 1u << 7,      // thermocouple check ("TC%d")
};

#pragma pack(push, 1)
struct ImpDeviceSettings {
  int32_t FastScanRate;  // ms
  int32_t SlowScanRate;  // ms
  uint32_t ModuleWord[IMP_ADDRESSES];  // index = address - 1
  uint8_t unused208[4];
  uint8_t TemperatureUnits;  // 0 Centigrade, 1 Fahrenheit
  uint8_t IntegrationTime;   // default index 0..5
  char PortName[10];         // serial port of the USB interface
  int32_t SerialSpeed;       // default 9600; not used by the IMP transports
  uint8_t SerialParameters[4];  // defaults 0, 1, 0, 8; not used
  int32_t InterfaceType;     // 0 USB interface, 1 PC S-Net card, 2 Ethernet interface
  int32_t LoopResistanceScanRate;  // ms
  char HostName[16];         // Ethernet interface; "." = this machine
  int32_t SnetNumber;        // 0..3
  uint32_t ContinuousInterval[IMP_ADDRESSES];  // ms; 0 = the list's period
  char InterfaceId[10];      // the first 9 characters are compared
  uint8_t CheckInterfaceId;
  uint8_t ContinuousScanning;
  uint8_t AddressIntegrationTime[IMP_ADDRESSES];  // 0 = IntegrationTime; n = index n - 1
  uint8_t DialogByte[IMP_ADDRESSES];  // kept for the module dialog
  uint8_t unused572[132];
};
#pragma pack(pop)

static_assert(sizeof(ImpDeviceSettings) == 704);
static_assert(offsetof(ImpDeviceSettings, SlowScanRate) == 4);
static_assert(offsetof(ImpDeviceSettings, ModuleWord) == 8);
static_assert(offsetof(ImpDeviceSettings, unused208) == 208);
static_assert(offsetof(ImpDeviceSettings, TemperatureUnits) == 212);
static_assert(offsetof(ImpDeviceSettings, IntegrationTime) == 213);
static_assert(offsetof(ImpDeviceSettings, PortName) == 214);
static_assert(offsetof(ImpDeviceSettings, SerialSpeed) == 224);
static_assert(offsetof(ImpDeviceSettings, SerialParameters) == 228);
static_assert(offsetof(ImpDeviceSettings, InterfaceType) == 232);
static_assert(offsetof(ImpDeviceSettings, LoopResistanceScanRate) == 236);
static_assert(offsetof(ImpDeviceSettings, HostName) == 240);
static_assert(offsetof(ImpDeviceSettings, SnetNumber) == 256);
static_assert(offsetof(ImpDeviceSettings, ContinuousInterval) == 260);
static_assert(offsetof(ImpDeviceSettings, InterfaceId) == 460);
static_assert(offsetof(ImpDeviceSettings, CheckInterfaceId) == 470);
static_assert(offsetof(ImpDeviceSettings, ContinuousScanning) == 471);
static_assert(offsetof(ImpDeviceSettings, AddressIntegrationTime) == 472);
static_assert(offsetof(ImpDeviceSettings, DialogByte) == 522);
static_assert(offsetof(ImpDeviceSettings, unused572) == 572);
