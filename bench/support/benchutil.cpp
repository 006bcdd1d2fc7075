/*
 * Supplies benchmark inputs and keeps them for the run. FileBytes holds what ReadFileBytes read,
 * while MagickMake puts pictures made by ImageMagick into the folder that TempPath creates at its
 * first call. Missing files, a failed mkdtemp and a failing convert all end in std::runtime_error.
 */
#include "support/benchutil.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

namespace lvbench {

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

const std::vector<uint8_t>& FileBytes(const std::string& path) {
  static std::map<std::string, std::vector<uint8_t>> kept;
  auto at = kept.find(path);
  if (at == kept.end()) at = kept.emplace(path, ReadFileBytes(path)).first;
  // Map nodes never move, so references handed out earlier survive later insertions.
  return at->second;
}

namespace {
struct Folder {
  std::string path;
  Folder() {
    // mkdtemp overwrites the six X's in place, so it needs this writable copy.
    std::string t = (std::filesystem::temp_directory_path() / "lorvane-bench-XXXXXX").string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
    path = t;
  }
  ~Folder() {
    // With an error code, remove_all reports filesystem errors without throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};
}  // namespace

std::string TempPath(const std::string& name) {
  static Folder folder;
  return folder.path + "/" + name;
}

std::string MagickMake(const std::string& args, const std::string& outName) {
  std::string out = TempPath(outName);
  // The name alone is the key: other args with a used outName get the earlier picture.
  if (std::filesystem::exists(out)) return out;
  std::string cmd = "convert " + args + " '" + out + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ImageMagick failed: " + cmd);
  return out;
}

}  // namespace lvbench
