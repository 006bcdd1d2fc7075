#pragma once
// Helpers for the benchmarks: inputs are made once per run in a temporary folder.
#include <cstdint>
#include <string>
#include <vector>

#include "imageio/progress.h"

namespace lvbench {

std::vector<uint8_t> ReadFileBytes(const std::string& path);
// A file's bytes, read once a run and kept by path, so that no timed loop reads the disk.
const std::vector<uint8_t>& FileBytes(const std::string& path);
// A folder of this run, removed at exit.
std::string TempPath(const std::string& name);
// Runs `convert ARGS OUT` once (cached by name); answers the output path.
std::string MagickMake(const std::string& args, const std::string& outName);

// A progress record for a reader called directly; Aborting tells whether it stopped.
struct TReadProgress {
  bool Aborting = false;
  TProgressRec Rec;
  TReadProgress() { InitProgress(Rec, nullptr, &Aborting, nullptr); }
  TReadProgress(const TReadProgress&) = delete;  // Rec points into this object
  TReadProgress& operator=(const TReadProgress&) = delete;
};

}  // namespace lvbench
