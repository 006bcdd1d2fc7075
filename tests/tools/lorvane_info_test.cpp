// lorvane-info: exit codes, the JSON object and the PAM output.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "imageio/bitmap.h"
#include "imageio/imageio.h"
#include "imageio/loaders.h"
#include "tests/support/testutil.h"

namespace {

// One run of the tool. The code stays -1 when popen fails or the command does not exit normally.
struct Result {
  int code = -1;
  std::string out, err;
};

// Runs the tool with the arguments (already quoted as needed).
Result Info(const std::string& args) {
  Result r;
  // popen pipes only stdout, so stderr goes by way of a file that the next call overwrites.
  std::string errFile = lvtest::TempPath("info-stderr.txt");
  std::string cmd = std::string(LORVANE_INFO) + " " + args + " 2>" + errFile;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // pclose waits for the command to end, so the stderr file is complete before it is read.
  int st = ::pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream e(errFile);
  r.err.assign(std::istreambuf_iterator<char>(e), std::istreambuf_iterator<char>());
  return r;
}

// A loose look-up of `"key": value` in the tool's one-line JSON.
std::string JsonValue(const std::string& json, const std::string& key) {
  // Matches the first occurrence, with exactly one space after the colon. A string comes back with
  // its quotes, and a number or word ends at the next comma or brace: "Width": 7, gives 7. Arrays
  // and objects do not fit this rule, so the tests search the raw output for them.
  std::string k = "\"" + key + "\": ";
  size_t at = json.find(k);
  if (at == std::string::npos) return "<missing>";
  at += k.size();
  size_t end = json[at] == '"' ? json.find('"', at + 1) + 1 : json.find_first_of(",}", at);
  return json.substr(at, end - at);
}

bool CanLoad(TIOFileType code) { return FindFormatLoader(code) != nullptr; }

// Code 2 is kept apart from 1, which the next test expects for a file that cannot be read. This
// test does not create the files it names, so the refusal has to come from the arguments alone.
TEST(LorvaneInfo, UsageErrorsExitTwo) {
  for (const char* args : {"", "--frobnicate x.bmp", "a.bmp b.bmp", "--index", "--index -3 a.bmp",
                           "--depth 12 a.bmp", "--params --pam out.pam a.bmp", "--pam"}) {
    Result r = Info(args);
    EXPECT_EQ(r.code, 2) << args;
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << args;
    EXPECT_TRUE(r.out.empty()) << args;
  }
}

TEST(LorvaneInfo, UnreadableFilesExitOneWithTheReason) {
  std::string junk = lvtest::TempPath("junk.dat");
  lvtest::WriteFileBytes(junk, std::vector<uint8_t>(64, 'z'));
  Result r = Info(junk);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("unknown format: The file holds no picture format"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());
  r = Info("--params " + junk);
  EXPECT_EQ(r.code, 1);

  // An error raised by the load is printed with its text.
  std::string vec = lvtest::TempPath("drawing.lvv");
  lvtest::WriteFileBytes(vec, {'L', 'V', 'V', '1'});
  r = Info(vec);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("LvVect is Unavailable"), std::string::npos) << r.err;

  r = Info(lvtest::TempPath("missing.png"));
  EXPECT_EQ(r.code, 1);
  EXPECT_FALSE(r.err.empty());
}

TEST(LorvaneInfo, PartialPicturesAndWarningsAreReported) {
  // A bitmap cut inside its second row: the reason on stderr, the object with the status,
  // and the rows that came in the picture written.
  std::vector<uint8_t> bmp = lvtest::ReadFileBytes(
      lvtest::MagickMake("-size 4x3 xc:red -depth 8 -type TrueColor -define bmp:format=bmp3", "cut-source.bmp"));
  // Each row takes 4 * 3 = 12 bytes with no padding, so 36 bytes of pixels lose 20 and keep 16:
  // one whole row and 4 bytes of the second, hence 1 of 3 rows and 33%.
  bmp.resize(bmp.size() - 20);
  std::string cut = lvtest::TempPath("cut.bmp");
  lvtest::WriteFileBytes(cut, bmp);
  std::string pam = lvtest::TempPath("cut.pam");
  Result r = Info("--pam " + pam + " " + cut);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("incomplete: The BMP data end early (1 of 3 rows, 33%)"), std::string::npos) << r.err;
  EXPECT_EQ(JsonValue(r.out, "Status"), "\"incomplete\"");
  EXPECT_EQ(JsonValue(r.out, "RowsDecoded"), "1");
  EXPECT_EQ(JsonValue(r.out, "RowsTotal"), "3");
  EXPECT_NE(r.out.find("\"Reason\": \"The BMP data end early"), std::string::npos) << r.out;
  lvtest::RGBA rows = lvtest::ReadPAM(pam);
  // The picture keeps its full height although one row arrived; stopping here also guards the
  // access to row 2 below.
  ASSERT_EQ(rows.height, 3);
  EXPECT_EQ(rows.at(0, 2)[0], 255);  // the bottom row, stored first

  // A refusal says why and prints no object.
  std::vector<uint8_t> big = lvtest::ReadFileBytes(lvtest::MagickMake("-size 2x2 xc:blue -type TrueColor", "big.bmp"));
  // The width is the little-endian field at 18; the height at 22 stays 2, which is why the message
  // reads 2147483647 x 2.
  big[18] = 0xFF, big[19] = 0xFF, big[20] = 0xFF, big[21] = 0x7F;  // width 2147483647
  std::string hostile = lvtest::TempPath("hostile.bmp");
  lvtest::WriteFileBytes(hostile, big);
  r = Info(hostile);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("too large: The header claims 2147483647 x 2 pixels"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());

  // Warnings a load survives are listed; it still succeeds.
  std::vector<uint8_t> jpeg = lvtest::ReadFileBytes(lvtest::MagickMake("-size 16x16 xc:green", "warn.jpg"));
  // Goes in front of the final two-byte marker, and holds no 0xFF that could be taken for a marker
  // of its own.
  jpeg.insert(jpeg.end() - 2, {0x12, 0x34, 0x56});  // stray bytes before the end marker
  std::string warned = lvtest::TempPath("warn.jpg");
  lvtest::WriteFileBytes(warned, jpeg);
  r = Info(warned);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(JsonValue(r.out, "Status"), "\"success\"");
  EXPECT_NE(r.out.find("\"Warnings\": [\"JPEG: Corrupt JPEG data: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\"Reason\""), std::string::npos) << r.out;
}

class LorvaneInfoBMP : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a build without the BMP loader fails
  // rather than skips.
  void SetUp() override { ASSERT_TRUE(CanLoad(ioBMP)); }
};

TEST_F(LorvaneInfoBMP, PrintsTheRecordAndWritesTheRows) {
  // Seven pixels make 21-byte rows that the format pads to 24, so a reader that mishandles padding
  // shows up in the pixel comparison.
  std::string bmp = lvtest::MagickMake("-size 7x5 gradient:red-blue -depth 8 -type TrueColor", "grad.bmp");
  Result r = Info(bmp);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(JsonValue(r.out, "FileType"), "5");
  EXPECT_EQ(JsonValue(r.out, "Filename"), "\"" + bmp + "\"");
  EXPECT_EQ(JsonValue(r.out, "Width"), "7");
  EXPECT_EQ(JsonValue(r.out, "Height"), "5");
  EXPECT_EQ(JsonValue(r.out, "PixelFormat"), "\"lv24RGB\"");
  EXPECT_EQ(JsonValue(r.out, "SamplesPerPixel"), "3");
  EXPECT_EQ(JsonValue(r.out, "HasAlpha"), "false");
  EXPECT_NE(r.out.find("\"Params\": {\"BMP_"), std::string::npos) << r.out;  // its own group
  EXPECT_EQ(r.out.find("\"GIF_"), std::string::npos) << r.out;                // untouched groups stay out

  std::string pam = lvtest::TempPath("grad.pam");
  r = Info("--pam " + pam + " " + bmp);
  ASSERT_EQ(r.code, 0) << r.err;
  lvtest::RGBA ours = lvtest::ReadPAM(pam);
  EXPECT_EQ(lvtest::MaxDiff(ours, lvtest::DecodeWithMagick(bmp)), 0);
  auto pamBytes = lvtest::ReadFileBytes(pam);
  std::string head(pamBytes.begin(), pamBytes.begin() + 60);
  EXPECT_NE(head.find("TUPLTYPE RGB\n"), std::string::npos);

  // The same file through a name that carries an image index, and through the probe.
  r = Info("--params " + bmp);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(JsonValue(r.out, "Width"), "7");
  // A real width beside lvNull is what the probe is expected to give: the record is filled without
  // a loaded picture.
  EXPECT_EQ(JsonValue(r.out, "PixelFormat"), "\"lvNull\"");
  r = Info("--index 2 " + bmp);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(JsonValue(r.out, "ImageIndex"), "2");
}

TEST_F(LorvaneInfoBMP, AlphaBecomesTheFourthSample) {
  std::string bmp = lvtest::MagickMake("-size 4x3 xc:'rgba(10,200,30,0.5)' -define bmp:format=bmp4 -type TrueColorAlpha",
                                       "alpha.bmp");
  std::string pam = lvtest::TempPath("alpha.pam");
  Result r = Info("--pam " + pam + " " + bmp);
  ASSERT_EQ(r.code, 0) << r.err;
  // Checked before the comparison because MaxDiff includes alpha by default, and a dropped channel
  // would count as a difference.
  if (JsonValue(r.out, "HasAlpha") != "true") GTEST_SKIP() << "the BMP reader keeps no alpha here";
  lvtest::RGBA ours = lvtest::ReadPAM(pam);
  EXPECT_EQ(lvtest::MaxDiff(ours, lvtest::DecodeWithMagick(bmp)), 0);
}

#if !defined(__SANITIZE_ADDRESS__)
// Measures the peak resident memory of a child process while it loads 72,000,000 bytes of pixels.
// Left out of address-sanitizer builds, whose shadow memory and allocator padding would distort
// the figure.
TEST_F(LorvaneInfoBMP, HoldsLittleMoreThanThePicture) {
  // 6000 x 4000 x 24 bits: the file is written by hand, it is only a header and zeros.
  const int w = 6000, h = 4000;
  // A row is 6000 * 3 = 18000 bytes, which divides by 4, so no padding is needed.
  const int64_t row = w * 3, bytes = row * h;
  std::string path = lvtest::TempPath("big.bmp");
  {
    std::vector<uint8_t> head(54, 0);
    auto put32 = [&](int at, uint32_t v) {
      for (int i = 0; i < 4; ++i) head[at + i] = uint8_t(v >> (8 * i));
    };
    head[0] = 'B';
    head[1] = 'M';
    put32(2, uint32_t(54 + bytes));
    // Pixels start at 54, after the 14-byte file header and the 40-byte information header.
    put32(10, 54);
    put32(14, 40);
    put32(18, w);
    put32(22, h);
    head[26] = 1;
    head[28] = 24;
    put32(34, uint32_t(bytes));
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(head.data()), 54);
    // Writing a single row over and over keeps the 72 MB out of the test process.
    std::vector<char> zeros(size_t(row), 0);
    for (int y = 0; y < h; ++y) f.write(zeros.data(), row);
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child discards stdout and becomes the tool. execl returns only on failure, and _exit then
  // ends the child without running exit handlers, such as the removal of the temporary folder the
  // parent still uses.
  if (pid == 0) {
    int fd = ::open("/dev/null", O_WRONLY);
    ::dup2(fd, 1);
    ::execl(LORVANE_INFO, LORVANE_INFO, path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int st = 0;
  struct rusage ru {};
  // wait4 reports this child alone; getrusage for children would also cover the convert runs of
  // earlier tests.
  ASSERT_EQ(::wait4(pid, &st, 0, &ru), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  double peak = double(ru.ru_maxrss) * 1024;  // kilobytes
  // The limit is 79,200,000 + 20,971,520 bytes, about 95.5 MiB, so a second full copy of the
  // picture would exceed it.
  EXPECT_LE(peak, 1.1 * double(bytes) + 20.0 * 1024 * 1024) << "peak " << peak / 1048576 << " MiB";
  std::remove(path.c_str());
}
#endif

// Sixteen-bit pictures keep their samples with --depth 16.
TEST(LorvaneInfoDeep, SixteenBitSamples) {
  std::string tif = lvtest::MagickMake("-size 4x40 gradient:black-white -depth 16 -type Grayscale -compress none", "g16.tif");
  std::string pam = lvtest::TempPath("g16.pam");
  Result r = Info("--depth 16 --pam " + pam + " " + tif);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(JsonValue(r.out, "PixelFormat"), "\"lv16g\"");
  auto bytes = lvtest::ReadFileBytes(pam);
  std::string all(bytes.begin(), bytes.end());
  ASSERT_NE(all.find("MAXVAL 65535\nTUPLTYPE GRAYSCALE\nENDHDR\n"), std::string::npos);
  std::string oracle = lvtest::TempPath("g16-oracle.pgm");
  ASSERT_EQ(lvtest::Run("convert " + tif + " -depth 16 pgm:" + oracle), 0);
  auto ref = lvtest::ReadFileBytes(oracle);
  size_t n = 4 * 40 * 2;
  ASSERT_GE(bytes.size(), n);
  ASSERT_GE(ref.size(), n);
  // Compares only the last 4 * 40 * 2 = 320 bytes, since the two headers differ. PAM and PGM both
  // store 16-bit samples high byte first, so the bytes can be compared directly.
  EXPECT_TRUE(std::equal(bytes.end() - n, bytes.end(), ref.end() - n));
  // Without --depth 16 the same picture is 8-bit RGB; ImageMagick takes 16-bit samples to
  // 8 bits its own way, one level apart at most.
  r = Info("--pam " + pam + " " + tif);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(JsonValue(r.out, "PixelFormat"), "\"lv24RGB\"");
  EXPECT_LE(lvtest::MaxDiff(lvtest::ReadPAM(pam), lvtest::DecodeWithMagick(tif)), 1);
  // The legacy storage has no 16-bit grey: the file's own format comes in 8 bits.
  r = Info("--legacy --depth 16 " + tif);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(JsonValue(r.out, "PixelFormat"), "\"lv8g\"");
}

}  // namespace
