// The LZW decoder against a small encoder written here, which can also produce the code
// streams that ordinary encoders never write.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "imageio/formats/gif/gif_lzw.h"
#include "imageio/stream.h"

namespace {

// Packs codes least significant bit first, keeping the code size exactly as the decoder
// will: entries are made from the second code after a clear code on, one per code.
class CodeStream {
 public:
  explicit CodeStream(int minCodeSize) : m_(minCodeSize) { Reset(); }
  unsigned Clear() const { return 1u << m_; }
  unsigned End() const { return Clear() + 1; }
  unsigned NextFree() const { return next_; }
  void Put(unsigned code) {
    acc_ |= uint64_t(code) << bits_;
    bits_ += size_;
    while (bits_ >= 8) {
      bytes.push_back(static_cast<uint8_t>(acc_));
      acc_ >>= 8;
      bits_ -= 8;
    }
    if (code == Clear()) {
      Reset();
      return;
    }
    if (sinceClear_++ > 0 && next_ < 4096 && ++next_ == (1u << size_) && size_ < 12) ++size_;
  }
  std::vector<uint8_t> Finish() {
    if (bits_ > 0) bytes.push_back(static_cast<uint8_t>(acc_));
    acc_ = 0;
    bits_ = 0;
    return bytes;
  }
  std::vector<uint8_t> bytes;

 private:
  void Reset() {
    size_ = m_ + 1;
    next_ = End() + 1;
    sinceClear_ = 0;
  }
  int m_;
  unsigned size_ = 0, next_ = 0, sinceClear_ = 0;
  uint64_t acc_ = 0;
  int bits_ = 0;
};

struct EncodeOptions {
  bool leadingClear = true;
  bool clearWhenFull = true;  // false: the table stays full and is used as it is
  bool endCode = true;
};

std::vector<uint8_t> Encode(const std::vector<uint8_t>& px, int m, EncodeOptions o = {}) {
  CodeStream cs(m);
  std::map<std::pair<unsigned, uint8_t>, unsigned> dict;
  unsigned next = cs.End() + 1;
  if (o.leadingClear) cs.Put(cs.Clear());
  if (!px.empty()) {
    unsigned w = px[0];
    for (size_t i = 1; i < px.size(); ++i) {
      auto it = dict.find({w, px[i]});
      if (it != dict.end()) {
        w = it->second;
        continue;
      }
      cs.Put(w);
      if (next < 4096) {
        dict[{w, px[i]}] = next++;
      } else if (o.clearWhenFull) {
        cs.Put(cs.Clear());
        dict.clear();
        next = cs.End() + 1;
      }
      w = px[i];
    }
    cs.Put(w);
  }
  if (o.endCode) cs.Put(cs.End());
  return cs.Finish();
}

// The code data in sub-blocks after its minimum code size byte, then the empty block.
std::vector<uint8_t> InSubBlocks(const std::vector<uint8_t>& codes, int m, size_t blockLen = 255) {
  std::vector<uint8_t> out{static_cast<uint8_t>(m)};
  for (size_t i = 0; i < codes.size(); i += blockLen) {
    size_t n = std::min(blockLen, codes.size() - i);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), codes.begin() + i, codes.begin() + i + n);
  }
  out.push_back(0);
  return out;
}

std::vector<uint8_t> Pixels(size_t n, int alphabet, int runs, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> px(n);
  for (size_t i = 0; i < n;) {
    uint8_t v = static_cast<uint8_t>(rng() % alphabet);
    size_t len = runs ? 1 + rng() % runs : 1;
    for (size_t k = 0; k < len && i < n; ++k) px[i++] = v;
  }
  return px;
}

struct Decoded {
  bool ok;
  int64_t position;
  std::vector<uint8_t> px;
};

Decoded DecodeGIFMode(const std::vector<uint8_t>& file, int w, int h, bool interlaced = false) {
  std::vector<uint8_t> data = file;
  data.push_back(0x3B);  // something after the data, as in a file
  TLvReadOnlyMemoryStream s(data.data(), static_cast<int64_t>(data.size()));
  Decoded d;
  d.px.assign(size_t(w) * h, 0xEE);
  d.ok = DecodeLZWGIF(s, h, w, false, d.px.data(), interlaced);
  d.position = s.Position();
  return d;
}

TEST(GifLzw, RoundTripsEveryMinimumCodeSize) {
  struct Case {
    int alphabetBits, runs;
    size_t n;
  };
  // Random data exercises the table growth; long runs make codes that name the entry being
  // made (the KwKwK case) all the time.
  const Case cases[] = {{0, 0, 5000}, {0, 40, 20000}, {100, 0, 30000}, {100, 3, 30000}};
  for (int m = 2; m <= 9; ++m) {
    for (const Case& c : cases) {
      int alphabet = std::min(1 << m, 256);
      if (c.alphabetBits == 0) alphabet = std::min(alphabet, 2);
      std::vector<uint8_t> px = Pixels(c.n, alphabet, c.runs, 1234 + m);
      std::vector<uint8_t> file = InSubBlocks(Encode(px, m), m);
      Decoded d = DecodeGIFMode(file, 100, int(c.n / 100));
      SCOPED_TRACE("min code size " + std::to_string(m) + " alphabet " + std::to_string(alphabet) +
                   " runs " + std::to_string(c.runs));
      ASSERT_TRUE(d.ok);
      EXPECT_EQ(d.position, int64_t(file.size()));  // after the empty sub-block
      EXPECT_EQ(d.px, px);
    }
  }
}

TEST(GifLzw, UnusualButValidCodeStreams) {
  std::vector<uint8_t> noisy = Pixels(200000, 256, 0, 7);
  std::vector<uint8_t> runs = Pixels(40000, 16, 60, 8);
  struct Case {
    const char* name;
    const std::vector<uint8_t>* px;
    int m;
    EncodeOptions o;
    size_t blockLen;
  };
  const Case cases[] = {
      {"full table kept without a clear code", &noisy, 8, {true, false, true}, 255},
      {"no leading clear code", &runs, 4, {false, true, true}, 255},
      {"no end code", &runs, 4, {true, true, false}, 255},
      {"one-byte sub-blocks", &runs, 4, {true, true, true}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = InSubBlocks(Encode(*c.px, c.m, c.o), c.m, c.blockLen);
    Decoded d = DecodeGIFMode(file, 200, int(c.px->size() / 200));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.px, *c.px);
  }
}

TEST(GifLzw, CodeStreamEdgeCases) {
  // Hand-made code sequences with M = 2 (clear 4, end 5, first free code 6).
  struct Case {
    const char* name;
    std::vector<unsigned> codes;
    bool ok;
    std::vector<uint8_t> px;  // the first pixels expected (the rest is 0)
  };
  const Case cases[] = {
      {"plain", {4, 1, 2, 6, 5}, true, {1, 2, 1, 2}},
      {"code naming the entry being made", {4, 3, 6, 5}, true, {3, 3, 3}},
      {"first code after clear beyond the table is pixel 0", {4, 7, 1, 5}, true, {0, 1}},
      {"repeated clear codes", {4, 4, 4, 2, 5}, true, {2}},
      {"code beyond the next free one", {4, 1, 7, 5}, false, {}},
      {"end code right after a clear code with data left", {4, 1, 4, 5, 0, 0, 0, 0, 0, 0}, false, {}},
      {"end code right after a clear code at the end", {4, 1, 4, 5}, true, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodeStream cs(2);
    for (unsigned code : c.codes) cs.Put(code);
    std::vector<uint8_t> file = InSubBlocks(cs.Finish(), 2);
    file.insert(file.begin(), {0xAA});  // the decoder starts after this byte
    TLvReadOnlyMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
    s.SetPosition(1);
    std::vector<uint8_t> px(8, 0xEE);
    bool ok = DecodeLZWGIF(s, 1, 8, false, px.data(), false);
    EXPECT_EQ(ok, c.ok);
    if (!ok) {
      EXPECT_EQ(s.Position(), 1);  // put back where it was
      continue;
    }
    EXPECT_EQ(s.Position(), int64_t(file.size()));
    std::vector<uint8_t> want = c.px;
    want.resize(8, 0);
    EXPECT_EQ(px, want);
  }
}

TEST(GifLzw, DamagedOrShortData) {
  std::vector<uint8_t> px = Pixels(10000, 8, 5, 3);
  std::vector<uint8_t> codes = Encode(px, 3);
  // Cut in the middle: what was decoded is kept, the rest is 0, and it is no failure.
  std::vector<uint8_t> cut(codes.begin(), codes.begin() + codes.size() / 2);
  Decoded d = DecodeGIFMode(InSubBlocks(cut, 3), 100, 100);
  ASSERT_TRUE(d.ok);
  size_t same = 0;
  while (same < px.size() && d.px[same] == px[same]) ++same;
  EXPECT_GT(same, 3000u);
  EXPECT_EQ(std::count(d.px.begin() + 7000, d.px.end(), 0), 3000);
  // More pixels than the picture holds: the picture is filled, the rest dropped.
  Decoded small = DecodeGIFMode(InSubBlocks(codes, 3), 100, 40);
  ASSERT_TRUE(small.ok);
  EXPECT_TRUE(std::equal(small.px.begin(), small.px.end(), px.begin()));
  // A sub-block that claims more bytes than the stream has.
  std::vector<uint8_t> file{3, 200};
  file.insert(file.end(), codes.begin(), codes.begin() + 50);
  TLvReadOnlyMemoryStream s(file.data(), static_cast<int64_t>(file.size()));
  std::vector<uint8_t> out(10000, 0xEE);
  EXPECT_TRUE(DecodeLZWGIF(s, 100, 100, false, out.data(), false));
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 100, px.begin()));
  // Minimum code sizes the decoder refuses.
  for (int m : {0, 1, 10, 12, 255}) {
    std::vector<uint8_t> f{static_cast<uint8_t>(m), 1, 0, 0};
    TLvReadOnlyMemoryStream ms(f.data(), 4);
    EXPECT_FALSE(DecodeLZWGIF(ms, 1, 1, false, out.data(), false)) << m;
    EXPECT_EQ(ms.Position(), 0);
  }
}

TEST(GifLzw, RawModeReadsTheWholeRest) {
  std::vector<uint8_t> px = Pixels(64 * 50, 256, 4, 11);
  std::vector<uint8_t> codes = Encode(px, 8);
  TLvReadOnlyMemoryStream s(codes.data(), static_cast<int64_t>(codes.size()));
  std::vector<uint8_t> out(px.size());
  ASSERT_TRUE(DecodeLZWGIF(s, 50, 64, true, out.data(), false));
  EXPECT_EQ(out, px);
  EXPECT_EQ(s.Position(), int64_t(codes.size()));
}

TEST(GifLzw, InterlacedRowsGoToTheirPasses) {
  for (int h : {1, 2, 3, 4, 5, 8, 9, 13, 17, 29}) {
    const int w = 3;
    // Row r of the data (in arrival order) carries the value r.
    std::vector<uint8_t> arrival;
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x) arrival.push_back(static_cast<uint8_t>(r));
    std::vector<int> order;
    for (int y = 0; y < h; y += 8) order.push_back(y);
    for (int y = 4; y < h; y += 8) order.push_back(y);
    for (int y = 2; y < h; y += 4) order.push_back(y);
    for (int y = 1; y < h; y += 2) order.push_back(y);
    Decoded d = DecodeGIFMode(InSubBlocks(Encode(arrival, 8), 8), w, h, true);
    ASSERT_TRUE(d.ok);
    for (int r = 0; r < h; ++r)
      EXPECT_EQ(d.px[size_t(order[r]) * w], r) << "height " << h << " arrival row " << r;
  }
}

}  // namespace
