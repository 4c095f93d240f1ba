// Requests as kspd's request service receives them, on every transport:
// the stream framing decides where a request ends, the service answers it
// from real tables in a private folder. Every reply is a decimal result
// (with "-1," and an error number for failures), and no file write ever
// lands outside the configuration folder.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz_folder.h"
#include "request_service.h"
#include "server_tables.h"

namespace {

struct World {
  ksptest::FuzzFolder folder{"request_service"};
  std::string config = folder.path() + "/config";
  std::string outside = folder.path() + "/outside";
  kspd::RequestService* service = nullptr;

  World() {
    namespace fs = std::filesystem;
    fs::create_directories(config + "/IMP_1");
    fs::create_directories(outside);
    std::FILE* f = std::fopen((outside + "/victim").c_str(), "w");
    if (!f) abort();
    std::fputs("keep", f);
    std::fclose(f);
    fs::create_symlink(outside, config + "/IMP_1/out");
    fs::create_symlink(outside + "/victim", config + "/IMP_1/victim");
    setenv("KSP_INSTANCE", ("fuzz" + std::to_string(getpid())).c_str(), 1);
    setenv("KSP_REGISTRY", (folder.path() + "/registry.reg").c_str(), 1);
    setenv("KSP_USER_REGISTRY", (folder.path() + "/user.reg").c_str(), 1);
    std::vector<ksp::DevCapEntry> devices(1);
    devices[0].device_name = "IMP";
    devices[0].number = 1;
    devices[0].print_name = "BOILER";
    devices[0].ranges = {{"AI", 8}, {"DI", 4}};
    std::string error;
    if (kspd::create_server_tables(devices, {2, getpid()}, &error) != 0) abort();
    service = new kspd::RequestService({config, devices, nullptr, 2, 0});
  }
  ~World() {
    delete service;
    kspd::remove_server_tables();
  }
};

bool decimal_reply(const std::string& r) {
  size_t k = r.compare(0, 3, "-1,") == 0 ? 3 : 0;
  if (k == 0 && r[0] == '-') return false;
  size_t digits = 0;
  while (k + digits < r.size() && isdigit(static_cast<unsigned char>(r[k + digits]))) ++digits;
  return digits > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  const char* bytes = reinterpret_cast<const char*>(data);
  // The bytes as one message (the local socket and SOAP) ...
  std::string reply = world.service->handle(bytes, size < kspd::kMaxRequest ? size : kspd::kMaxRequest);
  if (reply.empty() || !decimal_reply(reply)) abort();
  // ... and as a stream of requests (TLS).
  size_t at = 0;
  while (at < size) {
    long extent = kspd::request_extent(bytes + at, size - at);
    if (extent < -1 || extent > static_cast<long>(size - at)) abort();
    if (extent <= 0) break;
    if (!decimal_reply(world.service->handle(bytes + at, static_cast<size_t>(extent)))) abort();
    at += static_cast<size_t>(extent);
  }
  std::error_code ec;
  size_t entries = 0;
  for (auto it = std::filesystem::directory_iterator(world.outside, ec); !ec && it != std::filesystem::directory_iterator();
       ++it)
    ++entries;
  if (entries != 1 || std::filesystem::file_size(world.outside + "/victim", ec) != 4) abort();
  return 0;
}
