/*
 * Checks reading through a buffer over a memory stream, and the exceptions for short reads and
 * files that can't be opened. The test data hold their own offsets, so the value of a byte read
 * tells which position it came from. The buffered reader wraps another stream and moves that
 * stream's position, which one test looks at after the reader is gone.
 */
#include "imageio/stream.h"

#include <gtest/gtest.h>

#include <numeric>

#include "imageio/errors.h"

namespace {

// Byte i has the value i, which names a position uniquely up to 256 bytes.
std::vector<uint8_t> Bytes(int n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

TEST(BufferedReadStream, ReadsAcrossRefillsAndClampsAtTheEnd) {
  auto data = Bytes(100);
  TLvReadOnlyMemoryStream mem(data.data(), 100);
  // With a 16-byte buffer the read of 40 needs more than one filling.
  TLvBufferedReadStream s(mem, 16, false);
  std::vector<uint8_t> out(40);
  ASSERT_EQ(s.Read(out.data(), 40), 40);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(out[i], i);
  EXPECT_EQ(s.Seek(95, soBeginning), 95);
  EXPECT_FALSE(s.OverPosition());
  EXPECT_EQ(s.Read(out.data(), 10), 5);  // only what is left
  EXPECT_TRUE(s.OverPosition());
  EXPECT_EQ(s.Seek(500, soBeginning), 100);  // seek past the end clamps
  EXPECT_EQ(s.Seek(-500, soCurrent), 0);     // and before the start
  EXPECT_THROW(s.Write(out.data(), 1), ELvException);
}

TEST(BufferedReadStream, RelativePositionsStartAtTheInputsPosition) {
  auto data = Bytes(64);
  TLvReadOnlyMemoryStream mem(data.data(), 64);
  mem.SetPosition(10);
  {
    // With `true`, position 0 is the input's 10, so 64 - 10 = 54 bytes are left.
    TLvBufferedReadStream s(mem, 8, true);
    EXPECT_EQ(s.Position(), 0);
    EXPECT_EQ(s.Size(), 54);
    EXPECT_EQ(s.ReadByte(), 10);
    s.Seek(4, soBeginning);
    EXPECT_EQ(s.ReadByte(), 14);
  }
  // 10 + 4 + 1 = 15, although the buffer may have read ahead; the reader's scope must end first.
  EXPECT_EQ(mem.Position(), 15);  // left where the buffered reader got to
}

TEST(BufferedReadStream, UnbufferedPassesStraightThrough) {
  auto data = Bytes(20);
  TLvReadOnlyMemoryStream mem(data.data(), 20);
  TLvBufferedReadStream s(mem, 0, false);
  uint8_t b[4];
  s.Seek(3, soBeginning);
  ASSERT_EQ(s.Read(b, 4), 4);
  EXPECT_EQ(b[0], 3);
  EXPECT_EQ(b[3], 6);
}

TEST(Stream, ReadBufferRaisesOnShortReads) {
  auto data = Bytes(3);
  TLvReadOnlyMemoryStream mem(data.data(), 3);
  uint8_t b[4];
  EXPECT_THROW(mem.ReadBuffer(b, 4), ELvException);
}

TEST(FileStream, MissingFileRaisesWithTheName) {
  try {
    TLvFileStream f("/nonexistent/dir/x.bmp");
    FAIL();
  } catch (const ELvException& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot open file \"/nonexistent/dir/x.bmp\". "), std::string::npos);
  }
}

}  // namespace
