// A private folder tree for a fuzz entry point: a registry that asks for the
// XML forms (or, with `binary`, for the binary forms only), KSP_BIN with
// imp_ex.so and a device folder IMP_1.
#pragma once
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace fuzzenv {

struct Env {
  std::string dir, config, device, saved;
  explicit Env(bool binary) {
    char tmpl[] = "/tmp/kspfuzz.XXXXXX";
    dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    config = dir + "/CURRENT_CONFIG";
    device = config + "/IMP_1";
    saved = dir + "/SAVED";
    std::string cmd = "mkdir -p '" + device + "' '" + saved + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    write(dir + "/registry.reg", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n\"Root:\"=\"" +
                                     dir + "\"\n" +
                                     (binary ? "\"ReadXML\"=\"OFF\"\n\"WriteXML\"=\"BIN\"\n"
                                             : "\"ReadXML\"=\"ON\"\n\"WriteXML\"=\"BOTH\"\n"));
    setenv("KSP_REGISTRY", (dir + "/registry.reg").c_str(), 1);
    setenv("KSP_USER_REGISTRY", (dir + "/user.reg").c_str(), 1);
    setenv("KSP_CURRENT_CONFIG", config.c_str(), 1);
    setenv("KSP_SAVED_VALUES", saved.c_str(), 1);
    setenv("KSP_BIN", KSP_IMP_EX_DIR, 1);
    // The framework loads and unloads the library on every read; libFuzzer
    // keeps the coverage counters of an instrumented library it saw once,
    // so the library stays mapped for the process's life.
    if (!dlopen(KSP_IMP_EX_DIR "/imp_ex.so", RTLD_NOW | RTLD_NODELETE)) std::abort();
  }
  ~Env() {
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  static void write(const std::string& path, const std::string& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
};

inline Env& env(bool binary = false) {
  static Env e(binary);
  return e;
}

}  // namespace fuzzenv
