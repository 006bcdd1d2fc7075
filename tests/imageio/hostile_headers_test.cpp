// Tiny files whose headers claim huge pictures, one or more a reader, loaded the way the
// Open command loads them: each is refused as too large before anything is allocated. And
// files cut short, which still open with the rows they hold and say so.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

#include "imageio/imageio.h"
#include "support/testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low 16 bits, low byte first: 65535 becomes FF FF, and higher bits are dropped.
void Put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// High byte first, as PNG wants its numbers. The shift count must be signed: the loop ends when it
// reaches -8.
void PutBE32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}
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
  jpeg_compress_struct ci;
  jpeg_error_mgr err;
  // libjpeg reports errors through this handler, so it must be in place before
  // jpeg_create_compress.
  ci.err = jpeg_std_error(&err);
  jpeg_create_compress(&ci);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&ci, &mem, &size);
  ci.image_width = JDIMENSION(width);
  ci.image_height = JDIMENSION(height);
  ci.input_components = 3;
  ci.in_color_space = JCS_RGB;
  jpeg_set_defaults(&ci);
  jpeg_set_quality(&ci, quality, TRUE);
  if (progressive) jpeg_simple_progression(&ci);
  jpeg_start_compress(&ci, TRUE);
  std::vector<uint8_t> row(size_t(width) * 3);
  for (int y = 0; y < height; ++y) {
    // A pattern that changes in both directions, so the photo has detail to store and half of the
    // file still holds a good part of it.
    for (int x = 0; x < width * 3; ++x) row[size_t(x)] = uint8_t((x * 7) ^ (y * 13));
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&ci, &r, 1);
  }
  jpeg_finish_compress(&ci);
  // libjpeg settles the buffer and its size in jpeg_finish_compress, so the copy comes after that.
  // The buffer was allocated by libjpeg and is the caller's to free.
  Bytes bytes(mem, mem + size);
  free(mem);
  jpeg_destroy_compress(&ci);
  return bytes;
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
    // For the PNG of 2000000 x 3 this is the width alone: its 6 million pixels are modest, but the
    // width passes libpng's usual limit of 1000000 a side. In the bitmap that wraps a JPEG, the
    // outer header says 20 x 20 and the claim is the inner picture's.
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.bytes.size(), 1000u);
    Loaded l;
    LoadFile(c.name, c.bytes, l);
    EXPECT_FALSE(l.ok);
    EXPECT_EQ(l.status.Result, lvlrTooLarge) << l.status.Text();
    EXPECT_NE(l.status.Message.find(c.claim), std::string::npos) << l.status.Message;
    // A small bitmap of up to 320 x 240 pixels may be left after a refusal. The product is taken
    // in 64 bits because 65535 x 65535 is 4294836225, more than an int holds.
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
  // 64 pixels of 3 bytes make rows of 192 bytes, a multiple of 4, so a bitmap file needs no
  // padding and the same data serve BMP, PPM and TGA. Half of the BMP is 6171 bytes; less the 54
  // of its headers, that is 31 whole rows and part of another.
  for (int i = 0; i < 64 * 64 * 3; ++i) bmp24.push_back(uint8_t(i * 31));
  Bytes ppm = Text("P6 64 64 255\n");
  ppm.insert(ppm.end(), bmp24.begin(), bmp24.end());
  Bytes tga = Tga(64, 64, 2, bmp24);
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"half.jpg", half(Jpeg(64, 64, false, 90))},
      {"half.png", half(lvtest::ReadFileBytes(lvtest::MagickMake("-size 64x64 xc: +noise Random", "noise.png")))},
      {"half.bmp", half(Bmp(64, 64, 24, 0, 0, bmp24))},
      {"half.ppm", half(ppm)},
      {"half.tga", half(tga)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l;
    LoadFile(c.name, c.bytes, l);
    EXPECT_FALSE(l.ok);  // the read counts as short
    EXPECT_EQ(l.status.Result, lvlrIncomplete) << l.status.Text();
    EXPECT_EQ(l.status.RowsTotal, 64);
    EXPECT_GT(l.status.RowsDecoded, 8);
    EXPECT_LT(l.status.RowsDecoded, 64);
    // The bitmap keeps the full size the header declares, although the file brought fewer rows.
    EXPECT_EQ(l.bitmap.Width(), 64);
    EXPECT_EQ(l.bitmap.Height(), 64);
    EXPECT_NE(l.status.Text().find(" rows, "), std::string::npos) << l.status.Text();
  }
  // A progressive photo holds every row at the detail of the scans that came.
  Loaded p;
  LoadFile("half-progressive.jpg", half(Jpeg(64, 64, true, 90)), p);
  EXPECT_EQ(p.status.Result, lvlrIncomplete) << p.status.Text();
  // The message speaks of scans here, since a count of rows would not tell how much of a
  // progressive file arrived.
  EXPECT_NE(p.status.Message.find("scan"), std::string::npos);
  EXPECT_EQ(p.bitmap.Width(), 64);
}

}  // namespace
