// Large TIFF strips, which the reader decodes a few rows at a time from the file (or, for
// Deflate, straight into the container's rows), against the samples libtiff encoded and
// against the whole-block decoders on the same bytes when the data are cut or damaged.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>

#include "imageio/formats/tiff/tiffcodecs.h"
#include "imageio/imageio.h"
#include "imageio/settings.h"
#include "support/libtiffwrite.h"
#include "support/testutil.h"

namespace {

using namespace lvtest;

// RGB samples: noise (LZW strings of a byte or two), flat bands (strings so long that one
// table's worth spans megabytes), or bands with a little noise (tables spanning some
// hundred kilobytes, so that a window of strings is moved while they are in use).
enum TTexture { kNoise, kFlat, kSpeckled };
std::vector<uint8_t> Samples(int w, int h, TTexture t) {
  std::vector<uint8_t> d(size_t(w) * h * 3);
  uint32_t seed = 12345;
  for (size_t i = 0; i < d.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    const uint8_t band = uint8_t((i / (size_t(w) * 3 * 97)) * 40 + (i % 3));
    d[i] = t == kNoise ? uint8_t(seed >> 24) : t == kSpeckled && (seed >> 20) % 300 == 0 ? uint8_t(seed >> 8) : band;
  }
  return d;
}

struct Load {
  bool ok = false;
  TLvLoadStatus status;
  RGBA px;
};

Load LoadPage(const std::string& path, TLvBitmapOrigin origin = lvboBOTTOMLEFT, int threads = 0) {
  LvGlobalSettings().TIFFThreads = threads;
  TLvBitmap bmp;
  bmp.SetLocation(lvMemory);
  bmp.SetOrigin(origin);
  TImageIO io(&bmp);
  Load l;
  l.ok = io.LoadFromFile(path, ioTIFF);
  l.status = io.LoadStatus();
  if (!bmp.IsEmpty()) l.px = FromBitmap(bmp);
  LvGlobalSettings().TIFFThreads = 0;
  return l;
}

// The first pixel (as x, y) where the picture differs from RGB samples, or "" when none does.
std::string FirstDifference(const RGBA& px, const std::vector<uint8_t>& rgb, int w, int h) {
  if (px.width != w || px.height != h) return "size " + std::to_string(px.width) + " x " + std::to_string(px.height);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < 3; ++k)
        if (px.at(x, y)[k] != rgb[(size_t(y) * w + x) * 3 + k])
          return std::to_string(x) + ", " + std::to_string(y) + " sample " + std::to_string(k);
  return "";
}

TEST(TIFFLargeBlocks, DecodeToTheSamplesGiven) {
  struct Case {
    const char* name;
    int compression, predictor, width, rowsPerStrip, planar;
    TTexture texture;
    TLvBitmapOrigin origin;
  };
  // 1100 pixels a row make rows of a multiple of four bytes (Deflate then inflates into the
  // container bottom up); 1101 do not (zlib, a row at a time), unless the rows run top down.
  const Case cases[] = {
      {"LZW, one strip", COMPRESSION_LZW, 0, 1101, 0, 1, kNoise, lvboBOTTOMLEFT},
      {"LZW, long strings", COMPRESSION_LZW, 0, 1100, 0, 1, kFlat, lvboBOTTOMLEFT},
      {"LZW, predictor, two strips", COMPRESSION_LZW, 2, 1100, 340, 1, kNoise, lvboBOTTOMLEFT},
      {"LZW, separate planes", COMPRESSION_LZW, 0, 1101, 0, 2, kNoise, lvboBOTTOMLEFT},
      {"Deflate into the rows, bottom up", COMPRESSION_ADOBE_DEFLATE, 2, 1100, 0, 1, kNoise, lvboBOTTOMLEFT},
      {"Deflate into the rows, top down", COMPRESSION_ADOBE_DEFLATE, 2, 1101, 0, 1, kNoise, lvboTOPLEFT},
      {"Deflate a row at a time", COMPRESSION_ADOBE_DEFLATE, 2, 1101, 0, 1, kFlat, lvboBOTTOMLEFT},
      {"Deflate, separate planes", COMPRESSION_ADOBE_DEFLATE, 0, 1100, 0, 2, kNoise, lvboBOTTOMLEFT},
      {"PackBits, one strip", COMPRESSION_PACKBITS, 0, 1101, 0, 1, kNoise, lvboBOTTOMLEFT},
      {"PackBits, runs, two strips", COMPRESSION_PACKBITS, 0, 1100, 340, 1, kFlat, lvboBOTTOMLEFT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Past a megabyte of rows a plane, the smallest pages that take the way measured.
    const int h = c.planar == 2 ? 960 : 400;
    const std::vector<uint8_t> rgb = Samples(c.width, h, c.texture);
    TiffRawSpec s;
    s.width = c.width;
    s.height = h;
    s.samples = 3;
    s.photometric = 2;
    s.compression = c.compression;
    s.predictor = c.predictor;
    s.rowsPerStrip = c.rowsPerStrip;
    s.planar = c.planar;
    if (c.planar == 2) {
      s.data.resize(rgb.size());
      const size_t n = size_t(c.width) * h;
      for (size_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) s.data[k * n + i] = rgb[i * 3 + k];
    } else {
      s.data = rgb;
    }
    const std::string f = TempPath("large-block.tif");
    ASSERT_TRUE(WriteTiffRaw(f, s));
    for (int threads : {1, 3}) {
      const Load l = LoadPage(f, c.origin, threads);
      ASSERT_TRUE(l.ok) << l.status.Text();
      EXPECT_EQ(FirstDifference(l.px, rgb, c.width, h), "") << threads << " thread(s)";
    }
  }
}

// The strip's bytes in the file: where they start and how many.
bool StripPlace(const std::string& path, uint64_t& offset, uint64_t& count) {
  TIFFSetWarningHandler(nullptr);
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return false;
  uint64_t* offsets = nullptr;
  uint64_t* counts = nullptr;
  const bool ok = TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets) && TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
  if (ok) {
    offset = offsets[0];
    count = counts[0];
  }
  TIFFClose(t);
  return ok;
}

// Rewrites the one-value StripByteCounts of the first directory of a little-endian file.
bool SetStripByteCount(std::vector<uint8_t>& f, uint32_t count) {
  auto u16 = [&](size_t o) { return unsigned(f[o] | f[o + 1] << 8); };
  const size_t ifd = size_t(f[4] | f[5] << 8 | f[6] << 16 | uint32_t(f[7]) << 24);
  for (unsigned i = 0, n = u16(ifd); i < n; ++i) {
    const size_t e = ifd + 2 + 12 * i;
    if (u16(e) != 279) continue;
    if (u16(e + 2) == 3) {
      f[e + 8] = uint8_t(count);
      f[e + 9] = uint8_t(count >> 8);
      return count < 65536;
    }
    for (int k = 0; k < 4; ++k) f[e + 8 + k] = uint8_t(count >> (8 * k));
    return true;
  }
  return false;
}

// A cut or damaged large strip gives what the whole-block decoder gives on the same bytes:
// the same rows (zeros past the data), the same reason and the same count of whole rows.
TEST(TIFFLargeBlocks, CutOrDamagedStopWhereWholeBlocksDo) {
  const int w = 1101, h = 400;
  const size_t rb = size_t(w) * 3;
  const std::vector<uint8_t> rgb = Samples(w, h, kNoise);
  struct Damage {
    const char* name;
    double at;  // where in the strip, as a share of its bytes
    bool cut;   // the byte count ends the strip there; else a few bytes there are changed
  };
  const Damage damages[] = {{"cut early", 0.2, true}, {"cut late", 0.9, true}, {"damaged", 0.5, false}};
  for (int comp : {COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE, COMPRESSION_PACKBITS}) {
    TiffRawSpec s;
    s.width = w;
    s.height = h;
    s.samples = 3;
    s.photometric = 2;
    s.compression = comp;
    s.data = rgb;
    const std::string f = TempPath("large-damaged.tif");
    ASSERT_TRUE(WriteTiffRaw(f, s));
    uint64_t offset = 0, count = 0;
    ASSERT_TRUE(StripPlace(f, offset, count));
    const std::vector<uint8_t> file = ReadFileBytes(f);
    for (const Damage& d : damages) {
      SCOPED_TRACE(std::to_string(comp) + ", " + d.name);
      std::vector<uint8_t> bytes = file;
      const size_t at = size_t(double(count) * d.at);
      const size_t stripLen = d.cut ? at : count;
      if (d.cut) ASSERT_TRUE(SetStripByteCount(bytes, uint32_t(at)));
      else
        for (int k = 0; k < 6; ++k) bytes[offset + at + k * 7] ^= 0x5A;
      const std::string g = TempPath("large-damaged-2.tif");
      WriteFileBytes(g, bytes);

      // The whole-block decoder on the bytes the reader may use.
      std::vector<uint8_t> strip(bytes.begin() + long(offset), bytes.begin() + long(offset + stripLen));
      strip.resize(strip.size() + kTIFFBlockSlack, 0);
      std::vector<uint8_t> expected(rb * h, 0);
      TTIFFDecoded r;
      if (comp == COMPRESSION_LZW) r = TIFFDecodeLZW(strip.data(), stripLen, expected.data(), expected.size());
      else if (comp == COMPRESSION_PACKBITS) r = TIFFDecodePackBits(strip.data(), stripLen, expected.data(), rb, h);
      else r = TIFFDecodeDeflate(strip.data(), stripLen, expected.data(), expected.size());
      if (r.status == TTIFFDecodeStatus::Complete) {
        // Changed bytes a decoder does not notice (PackBits literals) leave a whole page.
        ASSERT_FALSE(d.cut);
        const Load l = LoadPage(g, lvboBOTTOMLEFT, 1);
        EXPECT_TRUE(l.ok) << l.status.Text();
        EXPECT_EQ(FirstDifference(l.px, expected, w, h), "");
        continue;
      }
      std::memset(expected.data() + r.bytes, 0, expected.size() - r.bytes);
      for (int origin : {0, 1}) {
        const Load l = LoadPage(g, origin ? lvboTOPLEFT : lvboBOTTOMLEFT, 1);
        EXPECT_FALSE(l.ok);
        EXPECT_EQ(l.status.Result, lvlrIncomplete) << l.status.Text();
        EXPECT_EQ(l.status.RowsDecoded, int64_t(r.bytes / rb));
        EXPECT_NE(l.status.Message.find(r.status == TTIFFDecodeStatus::Damaged ? "damaged" : "end early"),
                  std::string::npos)
            << l.status.Message;
        EXPECT_EQ(FirstDifference(l.px, expected, w, h), "");
      }
    }
  }
}

// The LZW decoder fed a few bytes at a time into a small window that is moved (and the
// bytes it leaves overwritten) whenever it fills, as the reader does with large strips: the
// same output as the whole block decoded at once.
TEST(TIFFLZWPieces, SmallPiecesAndMovedWindowsDecodeAsTheWholeBlock) {
  for (TTexture t : {kNoise, kFlat, kSpeckled}) {
    SCOPED_TRACE(int(t));
    const int w = 300, h = 200;
    TiffRawSpec s;
    s.width = w;
    s.height = h;
    s.samples = 3;
    s.photometric = 2;
    s.compression = COMPRESSION_LZW;
    s.data = Samples(w, h, t);
    const std::string f = TempPath("lzw-pieces.tif");
    ASSERT_TRUE(WriteTiffRaw(f, s));
    uint64_t offset = 0, count = 0;
    ASSERT_TRUE(StripPlace(f, offset, count));
    const std::vector<uint8_t> file = ReadFileBytes(f);
    std::vector<uint8_t> strip(file.begin() + long(offset), file.begin() + long(offset + count));
    const size_t total = s.data.size();
    strip.resize(count + kTIFFBlockSlack, 0);
    std::vector<uint8_t> whole(total);
    ASSERT_EQ(TIFFDecodeLZW(strip.data(), count, whole.data(), total).status, TTIFFDecodeStatus::Complete);
    ASSERT_EQ(whole, s.data);

    TTIFFLZWDecoder dec;
    std::vector<uint8_t> in(kTIFFBlockSlack, 0);  // the bytes not taken yet, then the slack
    size_t fed = 0, inLen = 0;
    uint64_t bitPos = 0;
    std::vector<uint8_t> win(5000), out;
    uint8_t* d = win.data();
    size_t winStart = 0;  // output offset of win[0]
    for (int guard = 0; guard < 1000000; ++guard) {
      const size_t blockEnd = total - winStart;
      const bool last = blockEnd <= win.size();
      const TTIFFLZWStop stop = dec.Decode(in.data(), uint64_t(inLen) * 8, bitPos, d,
                                           win.data() + (last ? blockEnd : win.size()), fed == count, last);
      if (stop == TTIFFLZWStop::NeedInput) {
        const size_t taken = size_t(bitPos >> 3);
        in.erase(in.begin(), in.begin() + long(taken));
        inLen -= taken;
        bitPos &= 7;
        const size_t n = std::min<size_t>(7, count - fed);
        in.resize(inLen);
        in.insert(in.end(), strip.begin() + long(fed), strip.begin() + long(fed + n));
        in.resize(in.size() + kTIFFBlockSlack, 0);
        fed += n;
        inLen += n;
      } else if (stop == TTIFFLZWStop::NeedOutput) {
        const size_t have = size_t(d - win.data());
        out.insert(out.end(), win.data() + (out.size() - winStart), d);
        uint8_t* keep = d;
        if (const uint8_t* o = dec.Oldest(); o && o < keep) keep = const_cast<uint8_t*>(o);
        const size_t kept = size_t(d - keep);
        if (keep == win.data()) {
          std::vector<uint8_t> bigger(win.size() * 2, 0xEE);
          std::memcpy(bigger.data(), win.data(), have);
          dec.Relocate(win.data(), bigger.data());
          std::fill(win.begin(), win.end(), 0xEE);
          win.swap(bigger);
          d = win.data() + have;
        } else {
          std::memmove(win.data(), keep, kept);
          dec.Relocate(keep, win.data());
          std::fill(win.begin() + long(kept), win.end(), 0xEE);
          winStart += size_t(keep - win.data());
          d = win.data() + kept;
        }
      } else {
        out.insert(out.end(), win.data() + (out.size() - winStart), d);
        EXPECT_EQ(stop, TTIFFLZWStop::OutputFull);
        break;
      }
    }
    EXPECT_EQ(out, whole);
  }
}

}  // namespace
