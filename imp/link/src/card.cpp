// The PC S-Net card: its driver library, loaded by name, fills the table.
#include <dlfcn.h>

#include <cerrno>
#include <string>

#include "dm/paths.h"
#include "imp/transport.h"

// imp_bind_card looks these names up in this order and stores slot i into the i-th member of
// ImpTransport, so this list and the struct's member order must stay in step.
const char* const kImpTransportExports[12] = {
    "Imp_Init",    "Imp_Tx",         "Imp_Test",       "Imp_String",  "Imp_Numeric",  "Imp_ValToByte",
    "Imp_Connect", "Imp_Disconnect", "Imp_CardInUse", "Imp_DLLVersion", "Imp_DLLDelay", "Imp_PowerOff",
};

namespace {
constexpr const char* kLibrary = "libimpdrvr.so";
}

// The standard library search first, then the KSP_BIN folder. The library
// is loaded again at every opening and never unloaded (dlopen counts).
static void* load_card_library() {
  // RTLD_NOW resolves the library's symbols at load, so a missing dependency fails here rather
  // than at a later call; RTLD_LOCAL keeps its exports out of later loads' symbol lookup.
  void* h = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (h) return h;
  const char* bin = dm_GetFolder("KSP_BIN");
  // With KSP_BIN unset or empty there is no second attempt, and the null from the first dlopen is
  // returned.
  if (bin && *bin) {
    std::string p = std::string(bin) + "/" + kLibrary;
    h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  return h;
}

// The table is written only after all twelve lookups succeed, so a missing export leaves its
// earlier contents untouched.
int imp_bind_card(ImpTransport* table) {
  void* h = load_card_library();
  if (!h) {
    errno = ENOENT;
    return -1;
  }
  void* slots[12];
  for (int i = 0; i < 12; ++i) {
    slots[i] = dlsym(h, kImpTransportExports[i]);
    if (!slots[i]) {
      errno = ENOSYS;
      return -1;
    }
  }
  table->Imp_Init = reinterpret_cast<ImpInitFn>(slots[0]);
  table->Imp_Tx = reinterpret_cast<ImpTxFn>(slots[1]);
  table->Imp_Test = reinterpret_cast<ImpTestFn>(slots[2]);
  table->Imp_String = reinterpret_cast<ImpStringFn>(slots[3]);
  table->Imp_Numeric = reinterpret_cast<ImpNumericFn>(slots[4]);
  table->Imp_ValToByte = reinterpret_cast<ImpValToByteFn>(slots[5]);
  table->Imp_Connect = reinterpret_cast<ImpConnectFn>(slots[6]);
  table->Imp_Disconnect = reinterpret_cast<ImpDisconnectFn>(slots[7]);
  table->Imp_CardInUse = reinterpret_cast<ImpCardInUseFn>(slots[8]);
  table->Imp_DLLVersion = reinterpret_cast<ImpDLLVersionFn>(slots[9]);
  table->Imp_DLLDelay = reinterpret_cast<ImpDLLDelayFn>(slots[10]);
  table->Imp_PowerOff = reinterpret_cast<ImpPowerOffFn>(slots[11]);
  return 0;
}
