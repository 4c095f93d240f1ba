// Runs a fuzz entry point over seed files (or folders of them) as an
// ordinary test, for builds without libFuzzer. A path that does not exist
// or a run without a single seed fails: a wrong corpus path must not pass.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static int run_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 1;
}

int main(int argc, char** argv) {
  int runs = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p = argv[i];
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p))
        if (e.is_regular_file()) runs += run_file(e.path());
    } else if (std::filesystem::is_regular_file(p, ec)) {
      runs += run_file(p);
    } else {
      std::fprintf(stderr, "%s: no such seed file or folder\n", argv[i]);
      return 1;
    }
  }
  // Empty input is always a case worth running.
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::printf("ran %d seed inputs\n", runs);
  if (runs == 0) {
    std::fprintf(stderr, "no seed input ran: the corpus is empty or its path is wrong\n");
    return 1;
  }
  return 0;
}
