// Replays every file of the corpus folders (or the single files) given on the command line
// through the target.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Gives a fuzz target an ordinary main: it is initialised once, then each regular file is read
// whole and passed on in turn. A crash stops the run, so the count is printed only when every file
// went through.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Weak, so that a target without an initialiser still links; its address is then null.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  int files = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path dir(argv[i]);
    if (!std::filesystem::exists(dir)) continue;
    auto replay = [&files](const std::filesystem::path& path) {
      std::ifstream f(path, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++files;
    };
    if (std::filesystem::is_regular_file(dir)) {  // one input, as a crash is replayed
      replay(dir);
      continue;
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
      if (e.is_regular_file()) replay(e.path());
  }
  std::printf("replayed %d inputs\n", files);
  return 0;
}
