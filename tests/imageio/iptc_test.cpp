// The IPTC record list and its parsing of IIM buffers.
#include "imageio/iptc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds one data set as it lies in a buffer: the 0x1C marker, record, set, a big-endian two-byte
// length and the value. DataSet(2, 25, "sea") gives 1C 02 19 00 03 and the three letters. Values
// must stay below 32768 bytes, because a set top bit in the length means the extended form, which
// the length tests write by hand.
Bytes DataSet(int record, int set, const std::string& value) {
  Bytes b = {0x1C, uint8_t(record), uint8_t(set), uint8_t(value.size() >> 8), uint8_t(value.size())};
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

bool Load(TLvIPTCInfoList& l, const Bytes& b) { return l.LoadFromStandardBuffer(b.data(), int64_t(b.size())); }

TEST(IPTC, ReadsDataSetsInFileOrder) {
  TLvIPTCInfoList l;
  ASSERT_TRUE(Load(l, Cat({DataSet(2, 120, "hello"), DataSet(2, 25, "sea"), DataSet(2, 25, "sky")})));
  ASSERT_EQ(l.Count(), 3);
  EXPECT_EQ(l.RecordNumber(0), 2);
  EXPECT_EQ(l.DataSet(0), 120);
  EXPECT_EQ(l.StringItem(0), "hello");
  EXPECT_EQ(l.Data(0)->size(), 5u);
  // Two items carry 2:25, at 1 and 2, so this also fixes that IndexOf answers the first match.
  EXPECT_EQ(l.IndexOf(2, 25), 1);
  EXPECT_EQ(l.StringItem(2), "sky");
  EXPECT_EQ(l.IndexOf(1, 90), -1);
  // An index on either side of the range gives an empty string instead of an error.
  EXPECT_EQ(l.StringItem(3), "");
  EXPECT_EQ(l.StringItem(-1), "");
  EXPECT_FALSE(l.UserChanged);
}

TEST(IPTC, FindsTheIIMDataInsideAPhotoshopResourceBlock) {
  std::string iim;
  Bytes ds = Cat({DataSet(2, 5, "Title"), DataSet(2, 80, "Me")});
  // The signature, resource number 0x0404, an empty name with its padding byte, and a four-byte
  // big-endian size. The data sets take 10 + 7 = 17 bytes, so the last size byte is enough.
  Bytes block = {'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0, 0, 0, 0, uint8_t(ds.size())};
  // Its payload is two 0x1C bytes, so a reader that looked for bare markers without walking the
  // resources would start in the wrong place.
  Bytes other = {'8', 'B', 'I', 'M', 0x04, 0x0C, 0, 0, 0, 0, 0, 2, 0x1C, 0x1C};  // another resource first
  Bytes header = {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0};
  TLvIPTCInfoList l;
  ASSERT_TRUE(Load(l, Cat({header, other, block, ds})));
  ASSERT_EQ(l.Count(), 2);
  EXPECT_EQ(l.StringItem(0), "Title");
  EXPECT_EQ(l.StringItem(1), "Me");
  // Without the resource the Photoshop payload holds no IIM data.
  EXPECT_FALSE(Load(l, Cat({header, other})));
  EXPECT_EQ(l.Count(), 0);
}

TEST(IPTC, MarkerBytesInTheResourceNameOrSizeAreNoDataSets) {
  Bytes header = {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0};
  struct Case {
    const char* what;
    // Length byte and text together must fill an even number of bytes. {3, 'a', 0x1C, 'b'} is four
    // bytes and needs no padding; {2, 0x1C, 0x1C} is three and gets a zero.
    Bytes name;     // the Pascal name with its padding
    size_t value;   // caption length
  };
  const Case cases[] = {
      {"size of 7200 bytes (00 00 1C 20)", {0, 0}, 7195},
      {"size of 28 bytes (00 00 00 1C)", {0, 0}, 23},
      {"name holding 0x1C", {3, 'a', 0x1C, 'b'}, 4},
      {"odd name padded", {2, 0x1C, 0x1C, 0}, 4},
  };
  for (const auto& c : cases) {
    Bytes ds = Cat({DataSet(2, 120, std::string(c.value, 'c')), DataSet(2, 25, "kw")});
    uint32_t size = uint32_t(ds.size());
    Bytes block = Cat({Bytes{'8', 'B', 'I', 'M', 0x04, 0x04}, c.name,
                       Bytes{uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)}, ds});
    TLvIPTCInfoList l;
    EXPECT_TRUE(Load(l, Cat({header, block}))) << c.what;
    // Data(0) is dereferenced further down, so a wrong count skips to the next case. ADD_FAILURE
    // with continue keeps the remaining cases running, which an ASSERT would not.
    if (l.Count() != 2) {
      ADD_FAILURE() << c.what << ": " << l.Count() << " items";
      continue;
    }
    EXPECT_EQ(l.RecordNumber(0), 2) << c.what;
    EXPECT_EQ(l.DataSet(0), 120) << c.what;
    EXPECT_EQ(l.Data(0)->size(), c.value) << c.what;
    EXPECT_EQ(l.StringItem(1), "kw") << c.what;
  }
  // A resource cut off inside its name or size holds nothing.
  TLvIPTCInfoList l;
  // The first block ends after two of the four size bytes; the second announces a name of five
  // bytes and has one.
  EXPECT_FALSE(Load(l, Cat({header, Bytes{'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0, 0, 0}})));
  EXPECT_FALSE(Load(l, Cat({header, Bytes{'8', 'B', 'I', 'M', 0x04, 0x04, 5, 0x1C}})));
}

TEST(IPTC, LengthsThatRunPastTheBufferEndTheParse) {
  TLvIPTCInfoList l;
  Bytes good = DataSet(2, 120, "caption");
  Bytes longer = {0x1C, 2, 25, 0x01, 0x2C};  // says 300 bytes, 100 follow
  longer.resize(longer.size() + 100, 'x');
  // The broken second item ends the parse but does not discard the first, so the load still counts
  // as a success.
  ASSERT_TRUE(Load(l, Cat({good, longer})));
  EXPECT_EQ(l.Count(), 1);
  // With no whole data set the load fails, and the item left from the load before is gone too.
  EXPECT_FALSE(Load(l, longer));
  EXPECT_EQ(l.Count(), 0);

  // Extended lengths: four bytes after the two-byte field; huge and negative ones stop too.
  const std::vector<Bytes> cases = {
      {0x1C, 2, 25, 0x80, 0x04, 0x7F, 0xFF, 0xFF, 0xFF, 'a'},
      {0x1C, 2, 25, 0x80, 0x04, 0x80, 0x00, 0x00, 0x00, 'a'},
      {0x1C, 2, 25, 0x80, 0x04, 0xFF, 0xFF, 0xFF, 0xFF},  // -1: taken as 1, which is not there
      {0x1C, 2, 25, 0x80, 0x04, 0x00},                      // the length itself is cut off
      {0x1C, 2, 25, 0x00},                                  // the header is cut off
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Load(l, c));
    EXPECT_EQ(l.Count(), 0);
  }
  // 80 04 says that the real length is in the next four bytes, here 3. The data set after it is
  // found only if the parse steps over 5 + 4 + 3 bytes.
  Bytes ext = {0x1C, 2, 25, 0x80, 0x04, 0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c'};
  ASSERT_TRUE(Load(l, Cat({ext, DataSet(2, 26, "d")})));
  EXPECT_EQ(l.StringItem(0), "abc");
  EXPECT_EQ(l.StringItem(1), "d");
  // A negative extended length counts by its absolute value.
  Bytes neg = {0x1C, 2, 25, 0x80, 0x04, 0xFF, 0xFF, 0xFF, 0xFE, 'x', 'y'};
  ASSERT_TRUE(Load(l, neg));
  EXPECT_EQ(l.StringItem(0), "xy");
}

TEST(IPTC, MarkerRunsAndBuffersWithoutMarkers) {
  TLvIPTCInfoList l;
  // Read from the first of the two markers, the record would be 28 and the set 2. The expected set
  // 120 shows that the last marker of a run starts the data set.
  Bytes b = Cat({Bytes{'j', 'u', 'n', 'k', 0x1C}, DataSet(2, 120, "x")});  // 1C 1C 02 78 ...
  ASSERT_TRUE(Load(l, b));
  ASSERT_EQ(l.Count(), 1);
  EXPECT_EQ(l.DataSet(0), 120);
  EXPECT_FALSE(Load(l, Bytes{'n', 'o', 'n', 'e'}));
  EXPECT_FALSE(l.LoadFromStandardBuffer(nullptr, 10));
  EXPECT_FALSE(l.LoadFromStandardBuffer(b.data(), 0));
}

TEST(IPTC, EditingAndCopies) {
  TLvIPTCInfoList l;
  EXPECT_EQ(l.AddStringItem(2, 25, "one"), 0);
  EXPECT_TRUE(l.UserChanged);
  const uint8_t raw[] = {1, 2, 3};
  EXPECT_EQ(l.AddBufferItem(2, 55, 3, raw), 1);
  TLvIPTCInfoList copy;
  copy.Assign(l);
  // The raw item moves down to index 0 and then gets a new set number. The copy must keep both
  // items as they were, so Assign may not share them with its source.
  l.DeleteItem(0);
  l.SetDataSet(0, 56);
  EXPECT_EQ(l.Count(), 1);
  EXPECT_EQ(l.DataSet(0), 56);
  ASSERT_EQ(copy.Count(), 2);
  EXPECT_EQ(copy.StringItem(0), "one");
  EXPECT_EQ(*copy.Data(1), (Bytes{1, 2, 3}));
  // A new parse replaces everything.
  Bytes b = DataSet(1, 90, "x");
  ASSERT_TRUE(Load(copy, b));
  EXPECT_EQ(copy.Count(), 1);
  EXPECT_FALSE(copy.UserChanged);
}

}  // namespace
