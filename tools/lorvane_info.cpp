// lorvane-info: loads a picture the way the Open command does and prints what was read as
// one JSON object; optionally writes the pixels as a PAM file.
//
//   lorvane-info [--params] [--index N] [--pam OUT] [--depth 16] [--legacy] FILE
//
// Exit status: 0 when the load answered true, 1 when it answered false or raised an error
// (the reason on stderr), 2 on a usage error. A load that delivered part of a picture still
// prints the object and writes the pixels, with its "Status" and "Reason"; one that survived
// warnings lists them.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "imageio/bitmap.h"
#include "imageio/imageio.h"
#include "imageio/layerlist.h"
#include "imageio/params.h"
#include "imageio/formats.h"
#include "imageio/registry.h"

namespace {

const char* kUsage = "usage: lorvane-info [--params] [--index N] [--pam OUT] [--depth 16] [--legacy] FILE\n";

// ---- JSON text

void AppendCodePoint(std::string& out, uint32_t cp) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", cp);
  out += buf;
}

// Text from files may be any bytes: valid UTF-8 passes, other bytes are taken as Latin-1.
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  // No increment here, because each branch advances i by the bytes it used: one for an escape or
  // plain character, two to four for a whole UTF-8 sequence.
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\t') {
      out += "\\t";
      ++i;
    } else if (c == '\r') {
      out += "\\r";
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      AppendCodePoint(out, c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start one,
      // such as a stray continuation byte.
      int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      // A sequence cut off by the end of the string fails here, before the loop below could read
      // past the data.
      bool ok = len > 0 && i + len <= n;
      uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      for (int k = 1; ok && k < len; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) ok = false;
        else cp = (cp << 6) | (p[i + k] & 0x3F);
      }
      // Well-formed bits are not enough: overlong forms, surrogates and values above 0x10FFFF are
      // refused too. C0 80, for example, decodes to 0, which is below 0x80 and so did not need two
      // bytes.
      if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                 (cp >= 0xD800 && cp <= 0xDFFF)))
        ok = false;
      if (ok) {
        out.append(s, i, static_cast<size_t>(len));
        i += static_cast<size_t>(len);
      } else {
        AppendCodePoint(out, c);
        ++i;
      }
    }
  }
  return out + "\"";
}

std::string JsonNumber(double v) {
  // JSON has no notation for infinity or NaN, so both become null.
  if (!std::isfinite(v)) return "null";
  char buf[32];
  // Seventeen significant digits let a reader recover the exact double; the price is that 0.1
  // prints as 0.10000000000000001.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Collects every field of the record's groups as JSON text, by name.
class Collector : public TLvFieldVisitor {
 public:
  // Pairs of field name and finished JSON value, in visiting order. ParamsObject compares two such
  // lists by position and by text, and appends the values without further quoting.
  std::vector<std::pair<std::string, std::string>> fields;
  void Field(const char* name, int64_t value) override { fields.emplace_back(name, std::to_string(value)); }
  void Field(const char* name, double value) override { fields.emplace_back(name, JsonNumber(value)); }
  void Field(const char* name, bool value) override { fields.emplace_back(name, value ? "true" : "false"); }
  void Field(const char* name, const std::string& value) override { fields.emplace_back(name, JsonString(value)); }
  void Field(const char* name, const std::vector<std::string>& value) override {
    std::string a = "[";
    for (size_t i = 0; i < value.size(); ++i) a += (i ? "," : "") + JsonString(value[i]);
    fields.emplace_back(name, a + "]");
  }
  void Enum(const char* name, int, const char* enumeratorName) override {
    // A value without an enumerator name arrives as null and is written as an empty string, since
    // std::string cannot be built from null.
    fields.emplace_back(name, JsonString(enumeratorName ? enumeratorName : ""));
  }
};

// The file's own group in full, and any other field the read changed from its default.
std::string ParamsObject(const TIOParams& p) {
  // Both records go through the same visitor, so the freshly constructed one supplies the default
  // text to compare with at each position.
  Collector now, base;
  p.VisitFields(now);
  TIOParams fresh;
  fresh.VisitFields(base);
  std::vector<std::string> own = LvParamsGroupPrefixes(p.FileType);
  std::string out = "{";
  bool first = true;
  for (size_t i = 0; i < now.fields.size(); ++i) {
    const auto& [name, value] = now.fields[i];
    bool mine = false;
    for (const auto& pre : own)
      if (name.compare(0, pre.size(), pre) == 0) mine = true;
    // A position past the end of the defaults, or one holding another name, counts as changed, so
    // a mismatch between the lists prints a field rather than hiding it. Comparing text also makes
    // two NaN values equal, as both read null.
    bool changed = i >= base.fields.size() || base.fields[i].first != name || base.fields[i].second != value;
    if (!mine && !changed) continue;
    out += (first ? "" : ", ") + JsonString(name) + ": " + value;
    first = false;
  }
  return out + "}";
}

// The layers a layered file describes: name, place, size, blend and cover.
std::string LayersArray(const std::vector<TLvLayerInfo>& layers) {
  std::string out = "[";
  for (size_t i = 0; i < layers.size(); ++i) {
    const TLvLayerInfo& l = layers[i];
    out += i ? ", " : "";
    out += "{\"Name\": " + JsonString(l.Name) + ", \"PosX\": " + std::to_string(l.PosX) +
           ", \"PosY\": " + std::to_string(l.PosY) + ", \"Width\": " + std::to_string(l.Width) +
           ", \"Height\": " + std::to_string(l.Height) + ", \"Operation\": " +
           JsonString(RenderOperationName(TLvRenderOperation(l.Operation))) + ", \"Opacity\": " +
           JsonNumber(l.Opacity) + ", \"Visible\": " + (l.Visible ? "true" : "false") +
           (l.IsMask ? ", \"IsMask\": true" : "") + "}";
  }
  return out + "]";
}

// ---- PAM output, one row at a time

bool WritePAM(TLvBitmap& bmp, const std::string& path, bool deep) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const int w = bmp.Width(), h = bmp.Height();
  const TLvPixelFormat fmt = bmp.PixelFormat();
  const bool alpha = bmp.HasAlphaChannel();
  TLvBitmap* a = alpha ? bmp.AlphaChannel() : nullptr;
  // Two-byte samples are written just for these two pixel formats. With any other format the file
  // has 8-bit samples even when deep is set.
  const bool grey16 = deep && fmt == lv16g;
  const bool rgb16 = deep && fmt == lv48RGB;
  // Grey keeps a single channel in the 16-bit case alone; 8-bit output is always written as RGB,
  // with alpha as an optional fourth channel.
  const int colour = grey16 ? 1 : 3;
  const int depth = colour + (alpha ? 1 : 0);
  const int bytes = (grey16 || rgb16) ? 2 : 1;
  const char* tuple = grey16 ? (alpha ? "GRAYSCALE_ALPHA" : "GRAYSCALE") : (alpha ? "RGB_ALPHA" : "RGB");
  std::fprintf(f, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n", w, h, depth,
               bytes == 2 ? 65535 : 255, tuple);
  // One row is reused for the whole picture. A 100-pixel-wide lv48RGB picture with alpha needs 100
  // * 4 * 2 = 800 bytes; the cast makes the multiplication run in size_t.
  std::vector<uint8_t> row(static_cast<size_t>(w) * depth * bytes);
  std::vector<uint8_t> alphaRow;
  bool ok = true;
  for (int y = 0; y < h && ok; ++y) {
    if (a) {
      const uint8_t* ar = a->GetScanline(y);
      alphaRow.assign(ar, ar + w);
    }
    uint8_t* d = row.data();
    if (bytes == 2) {
      const uint8_t* s = bmp.GetScanline(y);  // 16-bit samples, low byte first
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < colour; ++c) {
          // PAM stores the high byte first, so the two bytes are swapped on the way out. For x =
          // 2, c = 1 in RGB the sample starts at byte (2 * 3 + 1) * 2 = 14.
          const uint8_t* v = s + (static_cast<size_t>(x) * colour + c) * 2;
          *d++ = v[1];
          *d++ = v[0];
        }
        // Alpha has 8 bits, and writing the byte twice scales it to the full 16-bit range: 0x80
        // becomes 0x8080 and 255 becomes 65535.
        if (a) {
          *d++ = alphaRow[x];
          *d++ = alphaRow[x];
        }
      }
    } else if (fmt == lv24RGB || fmt == lv32RGB) {
      const uint8_t* s = bmp.GetScanline(y);
      // Pixels are stored blue first, hence the reversed copy below. The fourth byte of lv32RGB is
      // skipped, as alpha comes from the separate channel.
      const int step = fmt == lv24RGB ? 3 : 4;
      for (int x = 0; x < w; ++x, s += step) {
        *d++ = s[2];
        *d++ = s[1];
        *d++ = s[0];
        if (a) *d++ = alphaRow[x];
      }
    } else {
      for (int x = 0; x < w; ++x) {
        // Remaining formats are converted pixel by pixel, including lv16g and lv48RGB when 16-bit
        // output was not asked for.
        TRGB c = bmp.PixelRGB(x, y);
        *d++ = c.r;
        *d++ = c.g;
        *d++ = c.b;
        if (a) *d++ = alphaRow[x];
      }
    }
    ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
  }
  // fclose comes first so the file is closed even after a failed row, and so that an error in
  // flushing buffered data also makes the result false.
  return std::fclose(f) == 0 && ok;
}

// Accepts a whole decimal string from 0 to 1000000000, which fits an int; "", "12x" and "-1" fail
// and leave out untouched. A number too large for long is clamped by strtol and then fails the
// upper limit.
bool ParseInt(const char* s, int& out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (!*s || *end || v < 0 || v > 1000000000L) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool paramsOnly = false, legacy = false, deep = false, haveIndex = false;
  int index = 0;
  std::string pam, file;
  // An option whose value is missing or invalid matches none of the value branches and falls
  // through to the leading-dash test, ending in the usage error. A lone "-" passes as a file name,
  // and a second file name is refused.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--params") paramsOnly = true;
    else if (a == "--legacy") legacy = true;
    else if (a == "--index" && i + 1 < argc && ParseInt(argv[i + 1], index)) {
      haveIndex = true;
      ++i;
    } else if (a == "--pam" && i + 1 < argc) pam = argv[++i];
    else if (a == "--depth" && i + 1 < argc && (std::strcmp(argv[i + 1], "16") == 0 || std::strcmp(argv[i + 1], "8") == 0)) {
      deep = std::strcmp(argv[++i], "16") == 0;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      std::fputs(kUsage, stderr);
      return 2;
    } else if (file.empty()) file = a;
    else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  // Reading parameters alone produces no pixels, so it cannot be combined with a PAM file.
  if (file.empty() || (paramsOnly && !pam.empty())) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  TLvBitmap bmp;
  bmp.SetLocation(legacy ? lvTBitmap : lvMemory);
  TImageIO io(&bmp);
  // An explicit index of 0 still counts as given; without the option the record keeps its own
  // default.
  if (haveIndex) io.Params.SetImageIndex(index);
  // Sixteen-bit samples reach the container only in the file's own pixel format.
  if (deep) io.Params.NativePixelFormat = true;
  bool ok = false;
  try {
    ok = paramsOnly ? io.ParamsFromFile(file) : io.LoadFromFile(file, true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lorvane-info: %s: %s\n", file.c_str(), e.what());
    return 1;
  }
  const TLvLoadStatus& status = io.LoadStatus();
  bool pixels = !paramsOnly && !bmp.IsEmpty();
  // Partial delivery counts only if the bitmap really holds something; otherwise the failure is
  // treated as complete.
  const bool partial = !ok && status.Partial() && pixels;
  if (!ok) {
    std::string why;
    if (status.Failed()) {
      why = std::string(LvLoadResultName(status.Result)) + ": " + status.Text();
    } else {
      // Without a recorded failure the message depends on whether the extension or the detection
      // recognises the format; either one is enough.
      bool known = FormatFromExtension(file) != 0 || DetectFileFormat(file, 0) != 0;
      why = known ? "the file could not be read" : "unknown file format";
    }
    std::fprintf(stderr, "lorvane-info: %s: %s\n", file.c_str(), why.c_str());
    // A complete failure stops before any JSON is printed. A partial one carries on, and the last
    // line still turns it into exit status 1.
    if (!partial) return 1;
  }

  const TIOParams& p = io.Params;
  std::string json = "{";
  json += "\"FileType\": " + std::to_string(p.FileType);
  json += ", \"Filename\": " + JsonString(p.Filename);
  // The bitmap's size is preferred when there are pixels; with --params the size comes from the
  // record.
  json += ", \"Width\": " + std::to_string(pixels ? bmp.Width() : p.Width);
  json += ", \"Height\": " + std::to_string(pixels ? bmp.Height() : p.Height);
  json += ", \"PixelFormat\": " + JsonString(PixelFormatName(pixels ? bmp.PixelFormat() : lvNull));
  json += ", \"BitsPerSample\": " + std::to_string(p.BitsPerSample);
  json += ", \"SamplesPerPixel\": " + std::to_string(p.SamplesPerPixel);
  json += ", \"DpiX\": " + std::to_string(p.DpiX());
  json += ", \"DpiY\": " + std::to_string(p.DpiY());
  json += ", \"ImageCount\": " + std::to_string(p.ImageCount());
  json += ", \"ImageIndex\": " + std::to_string(p.ImageIndex());
  json += std::string(", \"HasAlpha\": ") + (pixels && bmp.HasAlphaChannel() ? "true" : "false");
  json += ", \"Params\": " + ParamsObject(p);
  // Every type but ioLYR selects the PSD list here; the test below then limits the output to the
  // two layered types.
  const std::vector<TLvLayerInfo>& layers = p.FileType == ioLYR ? p.LYR_Layers : p.PSD_Layers;
  if ((p.FileType == ioPSD || p.FileType == ioLYR) && !layers.empty()) json += ", \"Layers\": " + LayersArray(layers);
  if (partial || !status.Warnings.empty()) {
    json += ", \"Status\": " + JsonString(LvLoadResultName(status.Result));
    if (status.Failed()) json += ", \"Reason\": " + JsonString(status.Text());
    // A negative row total leaves both counts out.
    if (status.Partial() && status.RowsTotal >= 0) {
      json += ", \"RowsDecoded\": " + std::to_string(status.RowsDecoded);
      json += ", \"RowsTotal\": " + std::to_string(status.RowsTotal);
    }
    if (!status.Warnings.empty()) {
      json += ", \"Warnings\": [";
      for (size_t i = 0; i < status.Warnings.size(); ++i) json += (i ? ", " : "") + JsonString(status.Warnings[i]);
      json += "]";
    }
  }
  json += "}\n";
  // Printed before the PAM is attempted, so the object is on stdout even if writing the pixels
  // fails.
  std::fputs(json.c_str(), stdout);

  if (!pam.empty()) {
    // Asking for a PAM when the load gave no pixels is an error as well, and no output file is
    // then created.
    if (!pixels || !WritePAM(bmp, pam, deep)) {
      std::fprintf(stderr, "lorvane-info: cannot write %s\n", pam.c_str());
      return 1;
    }
  }
  return ok ? 0 : 1;
}
