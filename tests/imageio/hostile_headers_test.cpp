// Tiny files whose headers claim huge pictures, one or more a reader, loaded the way the
// Open command loads them: each is refused as too large before anything is allocated. And
// files cut short, which still open with the rows they hold and say so.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

#include "imageio/imageio.h"
#include "support/lyrbuild.h"
#include "support/bytes.h"
#include "support/jpegwrite.h"
#include "support/testutil.h"
#include "support/tiffbuild.h"

namespace {

using lvtest::Bytes;
using lvtest::Cat;
using lvtest::Put16;
using lvtest::Put32;
using lvtest::PutBE16;
using lvtest::PutBE32;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A bitmap file: 40-byte header, palette, data.
Bytes Bmp(int32_t width, int32_t height, uint16_t bits, uint32_t compression, int paletteEntries, const Bytes& data) {
  Bytes h;
  // These fields add up to the 40 bytes announced here. The palette is appended to the same
  // buffer, so 14 + h.size() below is the offset of the pixel data: with two entries 14 + 40 + 8 =
  // 62.
  Put32(h, 40);
  Put32(h, uint32_t(width));
  Put32(h, uint32_t(height));
  Put16(h, 1);
  Put16(h, bits);
  Put32(h, compression);
  Put32(h, uint32_t(data.size()));
  Put32(h, 2835);
  Put32(h, 2835);
  Put32(h, uint32_t(paletteEntries));
  Put32(h, 0);
  for (int i = 0; i < paletteEntries; ++i) Put32(h, i ? 0x00FFFFFF : 0);
  Bytes f = {'B', 'M'};
  Put32(f, uint32_t(14 + h.size() + data.size()));
  Put32(f, 0);
  Put32(f, uint32_t(14 + h.size()));
  return Cat({f, h, data});
}

// An icon whose one entry's info header claims the size.
Bytes Icon(int32_t width, int32_t height) {
  Bytes d;
  Put32(d, 40);
  Put32(d, uint32_t(width));
  // An icon's info header counts the rows of the picture and of its mask together, so 2048 is
  // stored as 4096, while the message must name 2048.
  Put32(d, uint32_t(height) * 2);
  Put16(d, 1);
  Put16(d, 24);
  for (int i = 0; i < 6; ++i) Put32(d, 0);
  d.resize(d.size() + 64, 0x40);
  Bytes f;
  Put16(f, 0);
  Put16(f, 1);
  Put16(f, 1);
  // The directory entry leaves its width and height bytes at zero, so the huge size stands in the
  // info header alone. The data follow at 22, behind 6 bytes of header and 16 of entry.
  f.insert(f.end(), {0, 0, 0, 0});
  Put16(f, 1);
  Put16(f, 24);
  Put32(f, uint32_t(d.size()));
  Put32(f, 22);
  return Cat({f, d});
}

Bytes Pcx(int width, int height, int planes, int lineLen) {
  Bytes b(128, 0);
  b[0] = 10, b[1] = 5, b[2] = 1, b[3] = 8;
  // PCX stores the last column and row and not the size: 65535 becomes 65534, with the first
  // column and row left at 0.
  b[8] = uint8_t(width - 1), b[9] = uint8_t((width - 1) >> 8);
  b[10] = uint8_t(height - 1), b[11] = uint8_t((height - 1) >> 8);
  b[65] = uint8_t(planes);
  b[66] = uint8_t(lineLen), b[67] = uint8_t(lineLen >> 8);
  // A byte with its two top bits set is a run whose length is in the other six, so these 40 bytes
  // are 20 runs of one byte, 0xC1.
  b.resize(b.size() + 40, 0xC1);
  return b;
}

Bytes Dcx(const Bytes& page) {
  Bytes b;
  Put32(b, 0x3ADE68B1);
  // The page list is one offset and a closing zero. With the signature that makes 12 bytes,
  // exactly where the page begins.
  Put32(b, 12);
  Put32(b, 0);
  return Cat({b, page});
}

Bytes Tga(int width, int height, uint8_t type, const Bytes& data) {
  Bytes b = {0, 0, type, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Put16(b, uint32_t(width));
  Put16(b, uint32_t(height));
  b.push_back(24);
  b.push_back(0x20);
  return Cat({b, data});
}

Bytes Gif(int width, int height) {
  Bytes b = Text("GIF89a");
  Put16(b, uint32_t(width));
  Put16(b, uint32_t(height));
  // The screen and the image below claim the same size, so the composed canvas and the frame are
  // equally too large. The codes are a clear code, one pixel and the end code.
  b.insert(b.end(), {0x80, 0, 0, 0, 0, 0, 0x10, 0x20, 0x30});  // a two-colour table
  b.push_back(0x2C);
  Put32(b, 0);
  Put16(b, uint32_t(width));
  Put16(b, uint32_t(height));
  b.insert(b.end(), {0, 2, 2, 0x4C, 0x01, 0, 0x3B});
  return b;
}

Bytes PngChunk(const char* type, const Bytes& data) {
  Bytes c;
  PutBE32(c, uint32_t(data.size()));
  Bytes body = Text(type);
  body.insert(body.end(), data.begin(), data.end());
  c.insert(c.end(), body.begin(), body.end());
  // The checksum covers the type and the data but not the length. It has to be right, or the chunk
  // could be refused for its checksum before its size is looked at.
  PutBE32(c, uint32_t(crc32(0, body.data(), uInt(body.size()))));
  return c;
}

Bytes Png(uint32_t width, uint32_t height) {
  Bytes ihdr;
  PutBE32(ihdr, width);
  PutBE32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  const Bytes raw(64, 0);
  // compress2 takes the room available in n and returns the length used in it, so the buffer is
  // cut to n afterwards.
  uLongf n = compressBound(raw.size());
  Bytes z(n);
  compress2(z.data(), &n, raw.data(), raw.size(), 9);
  z.resize(n);
  return Cat({{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, PngChunk("IHDR", ihdr), PngChunk("IDAT", z),
              PngChunk("IEND", {})});
}

// A small JPEG made by libjpeg, of three components (progressive when asked).
Bytes Jpeg(int width, int height, bool progressive, int quality = 50) {
  lvtest::TJpegWriteSpec spec;
  spec.Width = width;
  spec.Height = height;
  spec.Quality = quality;
  spec.Progressive = progressive;
  return lvtest::WriteJpeg(spec, [&](int y, uint8_t* row) {
    for (int x = 0; x < width * 3; ++x) row[size_t(x)] = uint8_t((x * 7) ^ (y * 13));
  });
}

// The same JPEG with its frame header claiming another size.
Bytes JpegClaiming(Bytes jpeg, int width, int height) {
  // Starts behind the two-byte start marker and looks for a baseline (C0) or progressive (C2)
  // frame header. After the marker come two bytes of length and one of precision, so the height is
  // at i + 5 and the width at i + 7, high byte first: 65500 is FF DC. Without such a header the
  // bytes return unchanged.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = uint8_t(height >> 8), jpeg[i + 6] = uint8_t(height);
      jpeg[i + 7] = uint8_t(width >> 8), jpeg[i + 8] = uint8_t(width);
      break;
    }
  return jpeg;
}

// A JPEG 2000 code stream of one 8-bit component in one tile: its main header, then a few
// bytes of nothing.
Bytes J2K(uint32_t width, uint32_t height) {
  Bytes siz;
  PutBE16(siz, 0);
  for (uint32_t v : {width, height, 0u, 0u, width, height, 0u, 0u}) PutBE32(siz, v);
  PutBE16(siz, 1);
  siz.insert(siz.end(), {7, 1, 1});
  Bytes b = {0xFF, 0x4F, 0xFF, 0x51};
  PutBE16(b, uint32_t(siz.size() + 2));
  b.insert(b.end(), siz.begin(), siz.end());
  b.insert(b.end(), {0xFF, 0x52, 0, 12, 0, 0, 0, 1, 0, 5, 4, 4, 0, 1});  // COD: five levels
  b.insert(b.end(), {0xFF, 0x5C, 0, 4, 0x40, 0x48});                    // QCD
  b.resize(b.size() + 40, 0);
  b.insert(b.end(), {0xFF, 0xD9});
  return b;
}

Bytes Box(const char* type, const Bytes& data) {
  Bytes b;
  PutBE32(b, uint32_t(8 + data.size()));
  return Cat({b, Text(type), data});
}

Bytes JP2(uint32_t width, uint32_t height) {
  Bytes ihdr;
  PutBE32(ihdr, height);
  PutBE32(ihdr, width);
  PutBE16(ihdr, 1);
  ihdr.insert(ihdr.end(), {7, 7, 0, 0});
  Bytes colr = {1, 0, 0};
  PutBE32(colr, 17);  // grey
  Bytes ftyp = Text("jp2 ");
  PutBE32(ftyp, 0);
  ftyp = Cat({ftyp, Text("jp2 ")});
  return Cat({Box("jP  ", {0x0D, 0x0A, 0x87, 0x0A}), Box("ftyp", ftyp),
              Box("jp2h", Cat({Box("ihdr", ihdr), Box("colr", colr)})), Box("jp2c", J2K(width, height))});
}

// A document's header and empty sections, then the merged picture's compression and a few
// bytes; version 2 is the large document form.
Bytes Psd(int version, uint32_t width, uint32_t height, uint16_t compression, bool grey = false) {
  Bytes b = Text("8BPS");
  PutBE16(b, uint32_t(version));
  b.resize(b.size() + 6, 0);
  PutBE16(b, grey ? 1 : 3);
  PutBE32(b, height);
  PutBE32(b, width);
  PutBE16(b, 8);
  PutBE16(b, grey ? 1 : 3);
  b.resize(b.size() + (version == 2 ? 16 : 12), 0);  // colour mode data, resources, layers
  PutBE16(b, compression);
  for (int i = 0; i < 40; ++i) PutBE16(b, 2);
  return b;
}

// A grey document of raw merged data and no layers.
Bytes GreyPsd(uint32_t width, uint32_t height, const Bytes& plane) {
  Bytes b = Psd(1, width, height, 0, true);
  b.resize(b.size() - 80);
  return Cat({b, plane});
}

// A grey page of one uncompressed strip.
Bytes TiffStrip(uint32_t width, uint32_t height, const Bytes& data) {
  lvtest::TiffBuild t;
  const int d = t.AddIfd();
  t.Long(d, 256, {width});
  t.Long(d, 257, {height});
  t.Short(d, 258, {8});
  t.Short(d, 259, {1});
  t.Short(d, 262, {1});
  t.Short(d, 277, {1});
  t.Long(d, 278, {height});
  t.BlobPointer(d, 273, t.AddBlob(data));
  t.Long(d, 279, {uint64_t(data.size())});
  return t.Build();
}

Bytes Lyr(int width, int height) {
  lvtest::LyrFile f;
  f.width = 4, f.height = 4;
  lvtest::LyrLayer l;
  l.raw.width = width, l.raw.height = height;
  f.layers.push_back(l);
  return lvtest::BuildLyr(f);
}

// A DNG of one 16-bit colour filter page, whose few samples are far from its claim.
Bytes Dng(uint32_t width, uint32_t height) {
  lvtest::TiffBuild t;
  const int d = t.AddIfd();
  t.Long(d, 254, {0});
  t.Long(d, 256, {width});
  t.Long(d, 257, {height});
  t.Short(d, 258, {16});
  t.Short(d, 259, {1});
  t.Short(d, 262, {32803});
  t.Ascii(d, 271, "Lorvane");
  t.Ascii(d, 272, "Claim");
  t.BlobPointer(d, 273, t.AddBlob(Bytes(256, 0x40)));
  t.Short(d, 277, {1});
  t.Long(d, 278, {height});
  t.Long(d, 279, {256});
  t.Short(d, 33421, {2, 2});
  t.Raw(d, 33422, 1, 4, {0, 1, 1, 2});
  t.Raw(d, 50706, 1, 4, {1, 4, 0, 0});
  t.Ascii(d, 50708, "Lorvane Claim");
  return t.Build();
}

// ---- DICOM, explicit VR little endian

void DicomElement(Bytes& b, uint16_t group, uint16_t element, const char* vr, const Bytes& value,
                  bool undefinedLength = false) {
  Put16(b, group);
  Put16(b, element);
  b.insert(b.end(), vr, vr + 2);
  const std::string v(vr);
  if (v == "OB" || v == "OW" || v == "SQ" || v == "UN") {
    Put16(b, 0);
    Put32(b, undefinedLength ? 0xFFFFFFFFu : uint32_t(value.size()));
  } else {
    Put16(b, uint32_t(value.size()));
  }
  b.insert(b.end(), value.begin(), value.end());
}

Bytes Even(std::string s) {
  if (s.size() % 2) s.push_back('\0');
  return Text(s);
}

Bytes US(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

// A frame's pixel data: native data as they stand, or with a transfer syntax that
// encapsulates, one fragment after an empty offset table.
Bytes Dicom(const char* transferSyntax, int rows, int columns, int bits, const Bytes& pixels, bool encapsulated) {
  Bytes meta;
  DicomElement(meta, 0x0002, 0x0010, "UI", Even(transferSyntax));
  Bytes b(128, 0);
  b.insert(b.end(), {'D', 'I', 'C', 'M'});
  Bytes length;
  Put32(length, uint32_t(meta.size()));
  DicomElement(b, 0x0002, 0x0000, "UL", length);
  b.insert(b.end(), meta.begin(), meta.end());
  DicomElement(b, 0x0028, 0x0002, "US", US(1));
  DicomElement(b, 0x0028, 0x0004, "CS", Even("MONOCHROME2"));
  DicomElement(b, 0x0028, 0x0010, "US", US(uint16_t(rows)));
  DicomElement(b, 0x0028, 0x0011, "US", US(uint16_t(columns)));
  DicomElement(b, 0x0028, 0x0100, "US", US(uint16_t(bits)));
  DicomElement(b, 0x0028, 0x0101, "US", US(uint16_t(bits)));
  DicomElement(b, 0x0028, 0x0102, "US", US(uint16_t(bits - 1)));
  DicomElement(b, 0x0028, 0x0103, "US", US(0));
  if (!encapsulated) {
    DicomElement(b, 0x7FE0, 0x0010, bits > 8 ? "OW" : "OB", pixels);
    return b;
  }
  DicomElement(b, 0x7FE0, 0x0010, "OB", {}, true);
  auto item = [&](uint16_t tag, const Bytes& data) {
    Put16(b, 0xFFFE);
    Put16(b, tag);
    Put32(b, uint32_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
  };
  item(0xE000, {});
  item(0xE000, pixels.size() % 2 ? Cat({pixels, {0}}) : pixels);
  item(0xE0DD, {});
  return b;
}

// An RLE frame: its 64-byte segment table naming one segment, and a run.
Bytes RleFrame() {
  Bytes b;
  Put32(b, 1);
  Put32(b, 64);
  b.resize(64, 0);
  b.insert(b.end(), {0x81, 0x10, 0x81, 0x20});
  return b;
}

// A lossless JPEG (process 14) header of one 16-bit component claiming the size.
Bytes LosslessJpeg(int width, int height) {
  Bytes b = {0xFF, 0xD8, 0xFF, 0xC3, 0, 11, 16};
  PutBE16(b, uint32_t(height));
  PutBE16(b, uint32_t(width));
  b.insert(b.end(), {1, 1, 0x11, 0});
  b.insert(b.end(), {0xFF, 0xC4, 0, 20, 0x00, 1});  // one code of one bit, for difference class 0
  b.resize(b.size() + 16, 0);
  b.insert(b.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0, 1, 0, 0});
  b.resize(b.size() + 16, 0);
  b.insert(b.end(), {0xFF, 0xD9});
  return b;
}

// ---- TIFF: one grey page of the size, whose strips or tiles hold a few bytes
Bytes Tiff(uint32_t width, uint32_t height, uint16_t compression, bool tiles, uint16_t bits = 8) {
  lvtest::TiffBuild t;
  const int d = t.AddIfd();
  t.Long(d, 256, {width});
  t.Long(d, 257, {height});
  t.Short(d, 258, {bits});
  t.Short(d, 259, {compression});
  t.Short(d, 262, {bits == 1 ? 0u : 1u});
  t.Short(d, 277, {1});
  const int blob = t.AddBlob(Bytes(200, 0x11));
  if (tiles) {
    t.Long(d, 322, {256});
    t.Long(d, 323, {256});
    t.BlobPointer(d, 324, blob);
    t.Long(d, 325, {200});
  } else {
    t.Long(d, 278, {height});
    t.BlobPointer(d, 273, blob);
    t.Long(d, 279, {200});
  }
  return t.Build();
}

// ---- the formats the service libraries decode

// A WebP of 16 x 16 red pixels (lossy, then lossless), as cwebp writes them.
const Bytes kLossyWebP = {
    0x52, 0x49, 0x46, 0x46, 0x3c, 0x00, 0x00, 0x00, 0x57, 0x45, 0x42, 0x50, 0x56, 0x50, 0x38, 0x20, 0x30,
    0x00, 0x00, 0x00, 0xd0, 0x01, 0x00, 0x9d, 0x01, 0x2a, 0x10, 0x00, 0x10, 0x00, 0x02, 0x00, 0x34, 0x25,
    0xa0, 0x02, 0x74, 0xba, 0x01, 0xf8, 0x00, 0x03, 0xb0, 0x00, 0xfe, 0xf0, 0xc4, 0x0b, 0xff, 0x20, 0xb9,
    0x61, 0x75, 0xc8, 0xd7, 0xff, 0x20, 0x3f, 0xe4, 0x07, 0xfc, 0x80, 0xff, 0xf8, 0xf2, 0x00, 0x00, 0x00};
const Bytes kLosslessWebP = {0x52, 0x49, 0x46, 0x46, 0x1c, 0x00, 0x00, 0x00, 0x57, 0x45, 0x42, 0x50,
                             0x56, 0x50, 0x38, 0x4c, 0x0f, 0x00, 0x00, 0x00, 0x2f, 0x0f, 0xc0, 0x03,
                             0x00, 0x07, 0x10, 0xfd, 0x8f, 0xfe, 0x07, 0x22, 0xa2, 0xff, 0x01, 0x00};

Bytes LossyWebP(int width, int height) {
  Bytes b = kLossyWebP;
  b[26] = uint8_t(width), b[27] = uint8_t((width >> 8) & 0x3F);  // the key frame's 14-bit sides
  b[28] = uint8_t(height), b[29] = uint8_t((height >> 8) & 0x3F);
  return b;
}

Bytes LosslessWebP(int width, int height) {
  Bytes b = kLosslessWebP;
  // After the signature byte: 14 bits of width - 1, 14 of height - 1, alpha, version.
  const uint32_t old = uint32_t(b[21]) | uint32_t(b[22]) << 8 | uint32_t(b[23]) << 16 | uint32_t(b[24]) << 24;
  const uint32_t v = (old & 0xF0000000u) | uint32_t(width - 1) | uint32_t(height - 1) << 14;
  for (int i = 0; i < 4; ++i) b[size_t(21 + i)] = uint8_t(v >> (8 * i));
  return b;
}

// A JPEG XL code stream: its size header, default image metadata and a default frame
// header, then nothing of the frame.
Bytes Jxl(uint32_t width, uint32_t height) {
  std::vector<int> bits;
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bits.push_back(int((v >> i) & 1));
  };
  put(0, 1);              // sides not in multiples of 8
  put(3, 2), put(height - 1, 30);
  put(0, 3);              // no aspect ratio: the width follows
  put(3, 2), put(width - 1, 30);
  put(1, 1);              // image metadata: all default
  put(1, 1);              // frame header: all default
  Bytes b = {0xFF, 0x0A};
  for (size_t i = 0; i < bits.size(); i += 8) {
    uint8_t v = 0;
    for (size_t j = 0; j < 8 && i + j < bits.size(); ++j) v |= uint8_t(bits[i + j] << j);
    b.push_back(v);
  }
  b.resize(b.size() + 64, 0);
  return b;
}

std::string Q(const std::string& s) { return "'" + s + "'"; }

// A small picture (PNG 64 x 64, BMP 16 x 16) made by a command-line encoder, with a size written over the one it
// holds; empty when the tool is missing.
Bytes Encoded(const std::string& tool, const std::string& command, const std::string& out) {
  if (!lvtest::HaveTool(tool)) return {};
  const std::string png = lvtest::MagickMake("-size 64x64 xc:red -depth 8 -define png:color-type=2", "red64.png");
  const std::string bmp = lvtest::MagickMake("-size 16x16 xc:red -type truecolor -define bmp:format=bmp3", "red16.bmp");
  std::string cmd = command;
  for (auto [key, value] : {std::pair<std::string, std::string>{"PNG", png}, {"BMP", bmp}, {"OUT", lvtest::TempPath(out)}})
    for (size_t at; (at = cmd.find(key)) != std::string::npos;) cmd.replace(at, key.size(), Q(value));
  if (lvtest::Run(cmd + " >/dev/null 2>&1") != 0) return {};
  return lvtest::ReadFileBytes(lvtest::TempPath(out));
}

size_t Find(const Bytes& b, const char* text) {
  const std::string t(text);
  auto at = std::search(b.begin(), b.end(), t.begin(), t.end());
  return at == b.end() ? std::string::npos : size_t(at - b.begin());
}

// HEIF and AVIF: the image's spatial extent property.
Bytes HeifClaiming(Bytes b, uint32_t width, uint32_t height) {
  const size_t at = Find(b, "ispe");
  if (at == std::string::npos || at + 16 > b.size()) return {};
  for (int i = 0; i < 4; ++i) {
    b[at + 8 + size_t(i)] = uint8_t(width >> (24 - 8 * i));
    b[at + 12 + size_t(i)] = uint8_t(height >> (24 - 8 * i));
  }
  return b;
}

// HD Photo: the container's width and height tags, and the code stream's short header.
Bytes HDPhotoClaiming(Bytes b, uint32_t width, uint32_t height) {
  const size_t at = Find(b, "WMPHOTO");
  if (at == std::string::npos || at + 16 > b.size() || !(b[at + 10] & 0x80)) return {};
  b[at + 12] = uint8_t((width - 1) >> 8), b[at + 13] = uint8_t(width - 1);
  b[at + 14] = uint8_t((height - 1) >> 8), b[at + 15] = uint8_t(height - 1);
  // The first directory's entries: tag, type, count, value.
  const size_t ifd = size_t(b[4]) | size_t(b[5]) << 8;
  const size_t n = ifd + 2 <= b.size() ? size_t(b[ifd]) | size_t(b[ifd + 1]) << 8 : 0;
  for (size_t i = 0; i < n && ifd + 2 + 12 * i + 12 <= b.size(); ++i) {
    uint8_t* e = &b[ifd + 2 + 12 * i];
    const uint32_t tag = e[0] | e[1] << 8;
    const uint32_t v = tag == 0xBC80 ? width : tag == 0xBC81 ? height : 0;
    for (int k = 0; v && k < 4; ++k) e[8 + k] = uint8_t(v >> (8 * k));
  }
  return b;
}

// A one-page document whose page box is `points` square.
Bytes Pdf(int points) {
  const std::string objects[] = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(points) + " " +
                                     std::to_string(points) + "] >>"};
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> at;
  for (size_t i = 0; i < 3; ++i) {
    at.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 4\n0000000000 65535 f \n";
  char line[32];
  for (size_t a : at) {
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", a);
    out += line;
  }
  out += "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return Text(out);
}

// An AVI of one uncompressed 24-bit frame of 12 bytes whose headers give the size.
Bytes Avi(uint32_t width, uint32_t height) {
  auto chunk = [](const char* id, const Bytes& d) {
    Bytes b = Text(id);
    Put32(b, uint32_t(d.size()));
    return Cat({b, d});
  };
  auto list = [&](const char* type, const Bytes& d) { return chunk("LIST", Cat({Text(type), d})); };
  Bytes avih;
  for (uint32_t v : {100000u, 0u, 0u, 0x10u, 1u, 0u, 1u, 0u, width, height, 0u, 0u, 0u, 0u}) Put32(avih, v);
  Bytes strh = Text("vidsDIB ");
  for (uint32_t v : {0u, 0u}) Put32(strh, v);  // flags; priority and language
  for (uint32_t v : {0u, 1u, 10u, 0u, 1u, 0u, 0xFFFFFFFFu, 0u}) Put32(strh, v);
  Put16(strh, 0), Put16(strh, 0), Put16(strh, width), Put16(strh, height);
  Bytes strf;
  Put32(strf, 40), Put32(strf, width), Put32(strf, height), Put16(strf, 1), Put16(strf, 24);
  for (int i = 0; i < 6; ++i) Put32(strf, 0);
  const Bytes frame(12, 0);
  Bytes idx = Text("00db");
  Put32(idx, 0x10), Put32(idx, 4), Put32(idx, uint32_t(frame.size()));
  const Bytes body = Cat({Text("AVI "),
                          list("hdrl", Cat({chunk("avih", avih), list("strl", Cat({chunk("strh", strh), chunk("strf", strf)}))})),
                          list("movi", chunk("00db", frame)), chunk("idx1", idx)});
  return Cat({chunk("RIFF", body)});
}

struct Loaded {
  TLvBitmap bitmap;
  bool ok = false;
  TLvLoadStatus status;
};

// The bitmap belongs to the caller's Loaded, so it outlasts the local TImageIO. The status is
// copied out for the same reason.
void LoadFile(const std::string& name, const Bytes& bytes, Loaded& l) {
  const std::string path = lvtest::TempPath(name);
  lvtest::WriteFileBytes(path, bytes);
  TImageIO io(&l.bitmap);
  l.ok = io.LoadFromFile(path, true);
  l.status = io.LoadStatus();
}

TEST(HostileHeaders, HugeClaimsOfTinyFilesAreRefusedBeforeAllocation) {
  struct Case {
    const char* name;  // the file's name: its extension picks the reader
    Bytes bytes;
    const char* claim;  // the claimed size as the message names it
  } cases[] = {
      {"one-bit.bmp", Bmp(2046820351, 1, 1, 0, 2, {0, 0, 0, 0}), "2046820351 x 1"},
      {"rle8.bmp", Bmp(60000, 60000, 8, 1, 2, {2, 1, 0, 0, 0, 1}), "60000 x 60000"},
      {"wide.ico", Icon(0x3FFFFFFF, 2048), "1073741823 x 2048"},
      {"pixmap.ppm", Text("P6 60000 60000 255\n\1\2\3\4\5\6"), "60000 x 60000"},
      {"bitmap.pbm", Text("P4 2000000000 2000000000\n\1\2\3"), "2000000000 x 2000000000"},
      {"phone.wbmp", {0, 0, 0x84, 0x80, 0x00, 0x84, 0x80, 0x00, 0xFF}, "65536 x 65536"},
      {"frame.gif", Gif(30000, 30000), "30000 x 30000"},
      {"page.pcx", Pcx(65535, 65535, 3, 65535), "65535 x 65535"},
      {"pages.dcx", Dcx(Pcx(65535, 65535, 3, 65535)), "65535 x 65535"},
      {"runs.tga", Tga(65535, 65535, 10, {0xFF, 1, 2, 3}), "65535 x 65535"},
      {"photo.jpg", JpegClaiming(Jpeg(16, 16, false), 65500, 65500), "65500 x 65500"},
      {"progressive.jpg", JpegClaiming(Jpeg(16, 16, true), 65500, 65500), "65500 x 65500"},
      {"deflate.png", Png(999999, 999999), "999999 x 999999"},
      {"beyond-libpng.png", Png(2000000, 3), "2000000"},
      {"jpeg-in.bmp", Bmp(20, 20, 0, 4, 0, JpegClaiming(Jpeg(16, 16, false), 40000, 40000)), "40000 x 40000"},
      {"stream.j2k", J2K(65500, 65500), "65500 x 65500"},
      {"boxes.jp2", JP2(65500, 65500), "65500 x 65500"},
      {"packbits.psd", Psd(1, 30000, 30000, 1), "30000 x 30000"},
      {"raw.psd", Psd(1, 30000, 30000, 0), "30000 x 30000"},
      {"large.psb", Psd(2, 300000, 300000, 1), "300000 x 300000"},
      {"layer.lyr", Lyr(60000, 60000), "60000 x 60000"},
      {"camera.dng", Dng(60000, 60000), "60000 x 60000"},
      {"native.dcm", Dicom("1.2.840.10008.1.2.1", 65500, 65500, 16, Bytes(64, 1), false), "65500 x 65500"},
      {"rle.dcm", Dicom("1.2.840.10008.1.2.5", 65500, 65500, 8, RleFrame(), true), "65500 x 65500"},
      {"lossless.dcm", Dicom("1.2.840.10008.1.2.4.70", 65500, 65500, 16, LosslessJpeg(65500, 65500), true),
       "65500 x 65500"},
      {"j2k-in.dcm", Dicom("1.2.840.10008.1.2.4.90", 65500, 65500, 8, J2K(65500, 65500), true), "65500 x 65500"},
      {"strips.tif", Tiff(65500, 65500, 1, false), "65500 x 65500"},
      {"lzw.tif", Tiff(65500, 65500, 5, false), "65500 x 65500"},
      {"deflate.tif", Tiff(65500, 65500, 8, false), "65500 x 65500"},
      {"packbits.tif", Tiff(65500, 65500, 32773, false), "65500 x 65500"},
      {"jpeg.tif", Tiff(65500, 65500, 7, false), "65500 x 65500"},
      {"g3.tif", Tiff(65500, 65500, 3, false, 1), "65500 x 65500"},
      {"g4.tif", Tiff(65500, 65500, 4, false, 1), "65500 x 65500"},
      {"huffman.tif", Tiff(65500, 65500, 2, false, 1), "65500 x 65500"},
      {"tiles.tif", Tiff(65500, 65500, 1, true), "65500 x 65500"},
      {"lzw-tiles.tif", Tiff(65500, 65500, 5, true), "65500 x 65500"},
      {"deflate-tiles.tif", Tiff(65500, 65500, 8, true), "65500 x 65500"},
      {"jpeg-tiles.tif", Tiff(65500, 65500, 7, true), "65500 x 65500"},
      {"lossy.webp", LossyWebP(16383, 16383), "16383 x 16383"},
      {"lossless.webp", LosslessWebP(16383, 16383), "16383 x 16383"},
      {"stream.jxl", Jxl(65500, 65500), "65500 x 65500"},
      {"photo.heic", HeifClaiming(Encoded("heif-enc", "heif-enc -q 10 PNG -o OUT", "red.heic"), 60000, 60000),
       "60000 x 60000"},
      {"photo.avif", HeifClaiming(Encoded("heif-enc", "heif-enc -A -q 10 PNG -o OUT", "red.avif"), 60000, 60000),
       "60000 x 60000"},
      {"photo.hdp", HDPhotoClaiming(Encoded("JxrEncApp", "JxrEncApp -i BMP -o OUT", "red.jxr"), 60000, 60000),
       "60000 x 60000"},
      {"poster.pdf", Pdf(14400), "60000 x 60000"},  // 200 inches at 300 dots an inch
      {"frames.avi", Avi(16000, 16000), "16000 x 16000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bytes.empty()) {
      ADD_FAILURE() << "the file could not be made";
      continue;
    }
    ASSERT_LT(c.bytes.size(), 1000u);
    Loaded l;
    LoadFile(c.name, c.bytes, l);
    EXPECT_FALSE(l.ok);
    EXPECT_EQ(l.status.Result, lvlrTooLarge) << l.status.Text();
    EXPECT_NE(l.status.Message.find(c.claim), std::string::npos) << l.status.Message;
    EXPECT_TRUE(l.bitmap.IsEmpty() || l.bitmap.Width() * int64_t(l.bitmap.Height()) <= 320 * 240)
        << l.bitmap.Width() << " x " << l.bitmap.Height();
  }
}

TEST(HostileHeaders, TruncatedFilesOpenWithTheRowsTheyHold) {
  auto half = [](Bytes b) {
    b.resize(b.size() / 2);
    return b;
  };
  Bytes bmp24;
  for (int i = 0; i < 64 * 64 * 3; ++i) bmp24.push_back(uint8_t(i * 31));
  Bytes ppm = Text("P6 64 64 255\n");
  ppm.insert(ppm.end(), bmp24.begin(), bmp24.end());
  Bytes tga = Tga(64, 64, 2, bmp24);
  const Bytes grey(bmp24.begin(), bmp24.begin() + 64 * 64);
  const std::string noise = lvtest::MagickMake("-size 64x64 xc: +noise Random -depth 8 -define png:color-type=2", "noise.png");
  Bytes webp;
  if (lvtest::HaveTool("cwebp") &&
      lvtest::Run("cwebp -quiet -lossless " + Q(noise) + " -o " + Q(lvtest::TempPath("noise.webp"))) == 0)
    webp = half(lvtest::ReadFileBytes(lvtest::TempPath("noise.webp")));
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"half.jpg", half(Jpeg(64, 64, false, 90))},
      {"half.png", half(lvtest::ReadFileBytes(noise))},
      {"half.bmp", half(Bmp(64, 64, 24, 0, 0, bmp24))},
      {"half.ppm", half(ppm)},
      {"half.tga", half(tga)},
      {"half.psd", half(GreyPsd(64, 64, grey))},
      {"half.tif", half(TiffStrip(64, 64, grey))},
      {"half.dcm", half(Dicom("1.2.840.10008.1.2.1", 64, 64, 8, grey, false))},
      {"half.webp", webp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bytes.empty()) continue;  // its encoder is missing
    Loaded l;
    LoadFile(c.name, c.bytes, l);
    EXPECT_FALSE(l.ok);  // the read counts as short
    EXPECT_EQ(l.status.Result, lvlrIncomplete) << l.status.Text();
    EXPECT_EQ(l.status.RowsTotal, 64);
    EXPECT_GT(l.status.RowsDecoded, 8);
    EXPECT_LT(l.status.RowsDecoded, 64);
    EXPECT_EQ(l.bitmap.Width(), 64);
    EXPECT_EQ(l.bitmap.Height(), 64);
    EXPECT_NE(l.status.Text().find(" rows, "), std::string::npos) << l.status.Text();
  }
  // A progressive photo holds every row at the detail of the scans that came.
  Loaded p;
  LoadFile("half-progressive.jpg", half(Jpeg(64, 64, true, 90)), p);
  EXPECT_EQ(p.status.Result, lvlrIncomplete) << p.status.Text();
  EXPECT_NE(p.status.Message.find("scan"), std::string::npos);
  EXPECT_EQ(p.bitmap.Width(), 64);

  // So does a JPEG XL picture, at the detail of the groups and passes that came; a JPEG 2000
  // stream cut inside its tile data is refused as cut short (the decoder's lenient mode is not
  // safe on damaged data). The whole file is not taken for a cut one.
  struct Coded {
    const char* ext;
    const char* tool;
    std::string command;  // IN and OUT stand for the files
    int side;             // JPEG XL flushes a cut frame of more than one 256 x 256 group only
    bool shown;           // what came is shown
  } coded[] = {
      {".j2k", "opj_compress", "opj_compress -i IN -o OUT", 128, false},
      {".jp2", "opj_compress", "opj_compress -i IN -o OUT", 128, false},
      {".jxl", "cjxl", "cjxl IN OUT", 512, true},
  };
  for (const Coded& c : coded) {
    SCOPED_TRACE(c.ext);
    if (!lvtest::HaveTool(c.tool)) continue;
    const std::string size = std::to_string(c.side) + "x" + std::to_string(c.side);
    const std::string png = lvtest::MagickMake("-size " + size + " plasma:fractal -seed 3 -depth 8", "plasma" + size + ".png");
    const std::string file = lvtest::TempPath(std::string("plasma") + c.ext);
    std::string cmd = c.command;
    cmd.replace(cmd.find("IN"), 2, Q(png));
    cmd.replace(cmd.find("OUT"), 3, Q(file));
    ASSERT_EQ(lvtest::Run(cmd + " >/dev/null 2>&1"), 0);
    const Bytes whole = lvtest::ReadFileBytes(file);
    Loaded w, j;
    LoadFile(std::string("whole") + c.ext, whole, w);
    EXPECT_TRUE(w.ok) << w.status.Text();
    LoadFile(std::string("half") + c.ext, half(whole), j);
    EXPECT_EQ(j.status.Result, lvlrIncomplete) << j.status.Text();
    if (!c.shown) continue;
    ASSERT_EQ(j.bitmap.Width(), c.side);
    ASSERT_EQ(j.bitmap.Height(), c.side);
    // Blurred, not blank: close to the whole picture on average.
    const lvtest::RGBA a = lvtest::FromBitmap(w.bitmap), b = lvtest::FromBitmap(j.bitmap);
    double diff = 0;
    for (size_t i = 0; i < a.px.size() && i < b.px.size(); ++i) diff += std::abs(int(a.px[i]) - int(b.px[i]));
    EXPECT_LT(diff / double(a.px.size()), 24);
  }

  // A tiled JPEG 2000 stream cut short shows the tiles before the cut, exactly, and says how
  // many rows they fill.
  if (lvtest::HaveTool("opj_compress")) {
    const std::string png = lvtest::MagickMake("-seed 6 -size 128x128 plasma:fractal -depth 8", "plasma-tiled.png");
    for (const char* ext : {".j2k", ".jp2"}) {
      SCOPED_TRACE(ext);
      const std::string file = lvtest::TempPath(std::string("tiled") + ext);
      ASSERT_EQ(lvtest::Run("opj_compress -i " + Q(png) + " -o " + Q(file) + " -t 32,32 >/dev/null 2>&1"), 0);
      const Bytes whole = lvtest::ReadFileBytes(file);
      Loaded w, j;
      LoadFile(std::string("tiled-whole") + ext, whole, w);
      ASSERT_TRUE(w.ok) << w.status.Text();
      LoadFile(std::string("tiled-half") + ext, half(whole), j);
      EXPECT_EQ(j.status.Result, lvlrIncomplete) << j.status.Text();
      ASSERT_EQ(j.bitmap.Width(), 128);
      ASSERT_EQ(j.bitmap.Height(), 128);
      EXPECT_GE(j.status.RowsDecoded, 32);
      EXPECT_LT(j.status.RowsDecoded, 128);
      EXPECT_NE(j.status.Message.find("tiles that came"), std::string::npos) << j.status.Text();
      for (int y = 0; y < j.status.RowsDecoded && y < 128; ++y)
        ASSERT_EQ(std::memcmp(w.bitmap.GetScanline(y), j.bitmap.GetScanline(y), size_t(w.bitmap.RowLen())), 0) << y;
    }
  }

  // A document that ends inside its layers shows them as far as they came, and says so.
  const Bytes layered = lvtest::ReadFileBytes(lvtest::MagickMake("-size 64x64 plasma:fractal -seed 5", "layered.psd"));
  Loaded d;
  LoadFile("half-layers.psd", half(layered), d);
  EXPECT_EQ(d.status.Result, lvlrIncomplete) << d.status.Text();
  EXPECT_EQ(d.bitmap.Width(), 64);
}

}  // namespace
