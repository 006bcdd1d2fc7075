#pragma once
// Helpers shared by the tests: files, commands and the independent decoders used as oracles.
#include <cstdint>
#include <string>
#include <vector>

class TLvBitmap;

namespace lvtest {

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// A folder of this test process, removed at exit.
const std::string& TempDir();
std::string TempPath(const std::string& name);
std::string FixturePath(const std::string& name);
// Runs a shell command; answers its exit status. Output goes to the test log.
int Run(const std::string& command);
// Runs a command and answers what it printed on stdout.
std::string Capture(const std::string& command);
// True when the named program is on PATH.
bool HaveTool(const std::string& program);

// Pixels top row first, four bytes a pixel: red, green, blue, alpha.
struct RGBA {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> px;
  const uint8_t* at(int x, int y) const { return &px[(size_t(y) * width + x) * 4]; }
};

// Decodes a file with ImageMagick (frame `frame`), 8 bits a sample.
RGBA DecodeWithMagick(const std::string& path, int frame = 0);
// Makes an image with ImageMagick: `convert ARGS OUT`. Answers the output path.
std::string MagickMake(const std::string& args, const std::string& outName);
// Our container as shown (its display rule), with its alpha channel when it has one.
RGBA FromBitmap(TLvBitmap& bmp);
// Reads a PAM or binary PNM file (8 or 16 bits) into RGBA at 8 bits.
RGBA ReadPAM(const std::string& path);
// Largest difference of any sample; -1 when the sizes differ.
int MaxDiff(const RGBA& a, const RGBA& b, bool compareAlpha = true);

}  // namespace lvtest
