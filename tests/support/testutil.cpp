/*
 * Gives tests their files, shell commands and comparison pictures. ImageMagick decodes a picture
 * into a PAM file in the temporary folder, ReadPAM turns that into RGBA, FromBitmap makes the same
 * form from a bitmap in memory, and MaxDiff compares two of them. The temporary folder is made at
 * its first use and shared by all paths built on it. Failed file access and decoding throw, while
 * Run and Capture leave it to the caller to judge the result.
 */
#include "testutil.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "imageio/bitmap.h"

namespace lvtest {

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

namespace {
struct TempFolder {
  std::string path;
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lorvane-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer, and `path`
    // is set afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    // With the error code, a failed removal does not throw out of the destructor.
    std::filesystem::remove_all(path, ec);
  }
};
}  // namespace

const std::string& TempDir() {
  static TempFolder folder;
  return folder.path;
}

std::string TempPath(const std::string& name) { return TempDir() + "/" + name; }

std::string FixturePath(const std::string& name) { return std::string(LORVANE_FIXTURES) + "/" + name; }

int Run(const std::string& command) {
  int rc = std::system(command.c_str());
  // A shell ended by a signal gives -1, so a test against 0 counts it as a failure.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  // A failed start gives the same empty string as a command that prints nothing. The exit status
  // is dropped as well.
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

bool HaveTool(const std::string& program) {
  return Run("command -v " + program + " >/dev/null 2>&1") == 0;
}

// Makes one shell word of the string. A single quote closes the word, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
static std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

RGBA ReadPAM(const std::string& path) {
  std::vector<uint8_t> b = ReadFileBytes(path);
  size_t i = 0;
  // Skips blanks and # comments, then takes one word and leaves i on the blank behind it. At the
  // end of the data the word is empty.
  auto token = [&]() {
    while (i < b.size()) {
      if (b[i] == '#') {
        while (i < b.size() && b[i] != '\n') ++i;
      } else if (std::isspace(b[i])) {
        ++i;
      } else {
        break;
      }
    }
    std::string t;
    while (i < b.size() && !std::isspace(b[i])) t += static_cast<char>(b[i++]);
    return t;
  };
  std::string magic = token();
  int w = 0, h = 0, depth = 0, maxval = 0;
  std::string tupl;
  if (magic == "P7") {
    // Fields may come in any order. Unknown words are passed over, and an empty word ends the loop
    // when ENDHDR is absent.
    for (;;) {
      std::string t = token();
      if (t == "WIDTH") w = std::stoi(token());
      else if (t == "HEIGHT") h = std::stoi(token());
      else if (t == "DEPTH") depth = std::stoi(token());
      else if (t == "MAXVAL") maxval = std::stoi(token());
      else if (t == "TUPLTYPE") tupl = token();
      else if (t == "ENDHDR" || t.empty()) break;
    }
    ++i;  // the newline after ENDHDR
  } else if (magic == "P5" || magic == "P6") {
    w = std::stoi(token());
    h = std::stoi(token());
    maxval = std::stoi(token());
    depth = magic == "P5" ? 1 : 3;
    // One blank separates the header from the samples; skipping more could eat sample bytes that
    // look like blanks.
    ++i;
  } else {
    throw std::runtime_error("not a PAM/PNM file: " + path);
  }
  int bps = maxval > 255 ? 2 : 1;
  RGBA img;
  img.width = w;
  img.height = h;
  img.px.resize(size_t(w) * h * 4);
  for (size_t p = 0; p < size_t(w) * h; ++p) {
    int s[4] = {0, 0, 0, 255};
    for (int c = 0; c < depth; ++c) {
      size_t off = i + (p * depth + c) * bps;
      if (off + bps > b.size()) throw std::runtime_error("short PAM data: " + path);
      int v = bps == 2 ? (b[off] << 8 | b[off + 1]) : b[off];
      // Scales to 0..255 with rounding: 7 of 15 gives (1785 + 7) / 15 = 119.
      s[c] = static_cast<int>((int64_t(v) * 255 + maxval / 2) / maxval);
    }
    uint8_t* d = &img.px[p * 4];
    // One or two samples mean grey, spread over red, green and blue; the second is alpha.
    if (depth <= 2) {
      d[0] = d[1] = d[2] = static_cast<uint8_t>(s[0]);
      d[3] = depth == 2 ? static_cast<uint8_t>(s[1]) : 255;
    } else {
      d[0] = static_cast<uint8_t>(s[0]);
      d[1] = static_cast<uint8_t>(s[1]);
      d[2] = static_cast<uint8_t>(s[2]);
      d[3] = depth == 4 ? static_cast<uint8_t>(s[3]) : 255;
    }
  }
  return img;
}

RGBA DecodeWithMagick(const std::string& path, int frame) {
  std::string out = TempPath("oracle-" + std::to_string(::getpid()) + ".pam");
  // The frame index is quoted together with the path, which keeps the shell from reading the
  // brackets as a pattern.
  std::string cmd = "convert " + Quote(path + "[" + std::to_string(frame) + "]") +
                    " -depth 8 -alpha set " + Quote("pam:" + out) + " 2>/dev/null";
  if (Run(cmd) != 0) throw std::runtime_error("ImageMagick could not decode " + path);
  return ReadPAM(out);
}

std::string MagickMake(const std::string& args, const std::string& outName) {
  std::string out = TempPath(outName);
  // `args` reaches the shell as it is, so the caller does any quoting inside it. ImageMagick picks
  // the format from the ending of outName.
  std::string cmd = "convert " + args + " " + Quote(out);
  if (Run(cmd) != 0) throw std::runtime_error("ImageMagick failed: " + cmd);
  return out;
}

RGBA FromBitmap(TLvBitmap& bmp) {
  RGBA img;
  img.width = bmp.Width();
  img.height = bmp.Height();
  img.px.resize(size_t(img.width) * img.height * 4);
  bool alpha = bmp.HasAlphaChannel();
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      TRGB c = bmp.PixelRGB(x, y);
      uint8_t* d = &img.px[(size_t(y) * img.width + x) * 4];
      d[0] = c.r;
      d[1] = c.g;
      d[2] = c.b;
      d[3] = 255;
    }
    if (alpha) {
      const uint8_t* a = bmp.AlphaChannel()->GetScanline(y);
      for (int x = 0; x < img.width; ++x) img.px[(size_t(y) * img.width + x) * 4 + 3] = a[x];
    }
  }
  return img;
}

int MaxDiff(const RGBA& a, const RGBA& b, bool compareAlpha) {
  // -1 lies below any tolerance, so a caller with an upper limit has to rule it out as well.
  if (a.width != b.width || a.height != b.height) return -1;
  int m = 0;
  for (size_t i = 0; i < a.px.size(); ++i) {
    if (!compareAlpha && i % 4 == 3) continue;
    m = std::max(m, std::abs(int(a.px[i]) - int(b.px[i])));
  }
  return m;
}

}  // namespace lvtest
