// A private world for one test process: its own temporary folder, registry
// files, root folder and shared-object instance, so tests run in parallel.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ksptest {

class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the machine registry file (REGEDIT4 text after the header).
  void write_registry(const std::string& body);
  std::string path(const std::string& relative) const { return dir_ + "/" + relative; }
  // A second server of the test (one root, one server): the environment
  // (`KSP_INSTANCE=`, `KSP_REGISTRY=`) that gives it an instance, a root
  // `<root>-<tag>` and a registry of its own, the machine registry's
  // settings kept; `*root` receives that root.
  std::vector<std::string> second_server_env(const std::string& tag, std::string* root) const;

  std::string dir_;
  std::string root_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

}  // namespace ksptest

namespace ksptest {

// Writes a device folder as the configuration program would: the driver
// configuration with the 704-byte settings block and AutoEnable, and an
// "ai" channel file of `channels` records (all zero unless given).
// Returns false with a reason on failure.
bool make_device_folder(const std::string& folder, const void* settings, int channels, bool enabled,
                        std::string* error, const void* records = nullptr);

}  // namespace ksptest
