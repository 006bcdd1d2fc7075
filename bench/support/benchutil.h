#pragma once
// Helpers for the benchmarks: inputs are made once per run in a temporary folder.
#include <cstdint>
#include <string>
#include <vector>

namespace lvbench {

std::vector<uint8_t> ReadFileBytes(const std::string& path);
// A folder of this run, removed at exit.
std::string TempPath(const std::string& name);
// Runs `convert ARGS OUT` once (cached by name); answers the output path.
std::string MagickMake(const std::string& args, const std::string& outName);

}  // namespace lvbench
