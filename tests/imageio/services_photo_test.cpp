// The photo formats decoded by their own libraries (WebP, HEIF/AVIF, JPEG XL, HD Photo):
// files made by each format's encoder tool, checked against its decoder tool, through the
// loading front as the Open command uses it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "imageio/bitmap.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/registry.h"
#include "imageio/stream.h"
#include "support/testutil.h"

using namespace lvtest;

namespace {

// Makes pictures with the formats' encoder tools, loads them through TImageIO and compares the
// pixels with those from the matching decoder tool, or with the source where nothing was lost. The
// usual path is SourcePNG, encoder, Load, then Diff against the decoded oracle. Animations and
// files with several images are loaded by index, and an index out of range must fail with
// lvlrInvalidData. Cut files must fail as well. A test whose tools are not installed is skipped
// through Have, so a run without them proves nothing about that format.
std::string Q(const std::string& s) { return "'" + s + "'"; }

// A small picture with colour in both directions and a soft alpha ramp, so that swapped
// channels, flipped rows or dropped alpha all show.
std::string SourcePNG(const std::string& name, bool alpha, int w = 37, int h = 23) {
  // A gradient runs from top to bottom, so the second one is turned by 90 degrees to run sideways.
  // Turning makes 37 x 23 into 23 x 37; the "!" in the resize forces the old size back without
  // keeping proportions, so that both layers cover the same pixels.
  std::string size = std::to_string(w) + "x" + std::to_string(h);
  std::string args = "-size " + size + " gradient:red-blue \\( -size " + size +
                     " gradient:yellow-green -rotate 90 -resize " + size + "! \\) -compose Multiply -composite";
  // The ramp ends at gray20, a fifth of full opacity, and not at black: no pixel becomes fully
  // transparent, where an encoder might drop the colour.
  if (alpha) args += " \\( -size " + size + " gradient:white-gray20 -rotate 90 -resize " + size + "! \\) -alpha off -compose CopyOpacity -composite";
  else args += " -alpha off";
  return MagickMake(args + " -depth 8", name);
}

// The bitmap is declared before io, which is given its address, so io is destroyed first. Load
// keeps the whole struct on the heap, and the address stays the same when the pointer is returned.
struct Loaded {
  bool ok = false;
  TLvBitmap bmp;
  std::unique_ptr<TImageIO> io;
};

// A negative index means "leave the index unset" here and never reaches Params. A test that wants
// to load frame -1 has to set up its own TImageIO.
std::unique_ptr<Loaded> Load(const std::string& path, int index = -1) {
  auto l = std::make_unique<Loaded>();
  l->io = std::make_unique<TImageIO>(&l->bmp);
  if (index >= 0) l->io->Params.SetImageIndex(index);
  l->ok = l->io->LoadFromFile(path, true);
  return l;
}

// Largest sample difference; a picture of another size fails instead of passing as -1.
int Diff(const RGBA& got, const RGBA& want, bool alpha) {
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  int d = MaxDiff(got, want, alpha);
  // The callers check for "at most the tolerance", which -1 would meet; 9999 is above any
  // difference between 8-bit samples.
  return d < 0 ? 9999 : d;
}

// True only if all the tools are there; the first missing one ends the search.
bool Have(std::initializer_list<const char*> tools) {
  for (const char* t : tools)
    if (!HaveTool(t)) return false;
  return true;
}

}  // namespace

// ---- WebP

TEST(WebP, StillPicturesMatchDwebp) {
  if (!Have({"cwebp", "dwebp"})) GTEST_SKIP() << "webp tools missing";
  // The tolerance is 0 for the lossy cases too, because the oracle is the decoded file and not the
  // source PNG. With -exact, cwebp keeps the colour values under transparent pixels.
  struct Case {
    const char* name;
    bool alpha;
    const char* options;
    int tolerance;
  } cases[] = {
      {"lossless-rgb", false, "-lossless", 0},
      {"lossless-alpha", true, "-lossless -exact", 0},
      {"lossy-rgb", false, "-q 80", 0},  // the same decoder: exact against dwebp too
      {"lossy-alpha", true, "-q 60", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string png = SourcePNG(std::string(c.name) + ".png", c.alpha);
    std::string webp = TempPath(std::string(c.name) + ".webp");
    std::string pam = TempPath(std::string(c.name) + ".pam");
    ASSERT_EQ(lvtest::Run("cwebp -quiet " + std::string(c.options) + " " + Q(png) + " -o " + Q(webp)), 0);
    // PAM can carry an alpha channel, which the alpha cases compare along with the colours.
    ASSERT_EQ(lvtest::Run("dwebp -quiet " + Q(webp) + " -pam -o " + Q(pam)), 0);
    auto l = Load(webp);
    ASSERT_TRUE(l->ok) << l->io->LoadStatus().Text();
    EXPECT_EQ(l->io->Params.FileType, ioWEBP);
    EXPECT_EQ(l->io->Params.ImageCount(), 1);
    // An opaque file must not gain an alpha channel, nor a file with alpha lose it.
    EXPECT_EQ(l->bmp.HasAlphaChannel(), c.alpha);
    RGBA want = ReadPAM(pam);
    EXPECT_LE(Diff(FromBitmap(l->bmp), want, c.alpha), c.tolerance);
  }
}

TEST(WebP, AnimationFramesAreComposedAndCounted) {
  if (!Have({"img2webp"})) GTEST_SKIP() << "img2webp missing";
  // Three lossless full frames: each composed frame must equal its source exactly, whatever
  // sub-rectangles and blending the encoder chose.
  std::vector<std::string> frames;
  const char* colours[] = {"red", "navy", "orange"};
  // The white box moves 5 pixels a frame, from x 2..8 to 7..13 to 12..18, and the background
  // changes as well. A neighbouring frame, or a box left over from the frame before, therefore
  // shows up as a difference.
  for (int i = 0; i < 3; ++i)
    frames.push_back(MagickMake("-size 24x16 xc:" + std::string(colours[i]) + " -fill white -draw 'rectangle " +
                                    std::to_string(2 + i * 5) + ",3 " + std::to_string(8 + i * 5) + ",9' -depth 8",
                                "frame" + std::to_string(i) + ".png"));
  std::string anim = TempPath("anim.webp");
  ASSERT_EQ(lvtest::Run("img2webp -loop 0 -lossless -d 80 " + Q(frames[0]) + " " + Q(frames[1]) + " " + Q(frames[2]) +
                " -o " + Q(anim) + " >/dev/null 2>&1"),
            0);
  // Each index is loaded from the file anew, so a later frame cannot lean on one composed by an
  // earlier load.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto l = Load(anim, i);
    ASSERT_TRUE(l->ok) << l->io->LoadStatus().Text();
    EXPECT_EQ(l->io->Params.ImageCount(), 3);
    EXPECT_EQ(Diff(FromBitmap(l->bmp), DecodeWithMagick(frames[i]), false), 0);
  }
  // A frame past the end, and a negative one, fail with the reason instead of another frame.
  for (int bad : {3, -1}) {
    // Set up by hand because Load would skip the index -1. The type is also named in the call
    // instead of passing true.
    TLvBitmap bmp;
    TImageIO io(&bmp);
    io.Params.SetImageIndex(bad);
    EXPECT_FALSE(io.LoadFromFile(anim, ioWEBP));
    EXPECT_EQ(io.LoadStatus().Result, lvlrInvalidData) << bad;
    EXPECT_NE(io.LoadStatus().Message.find("frame"), std::string::npos);
  }
}

TEST(Services, DamagedPhotoFilesFailWithAReason) {
  if (!Have({"cwebp"})) GTEST_SKIP() << "webp tools missing";
  std::string png = SourcePNG("cut.png", false);
  std::string webp = TempPath("cut.webp");
  ASSERT_EQ(lvtest::Run("cwebp -quiet -q 70 " + Q(png) + " -o " + Q(webp)), 0);
  std::vector<uint8_t> bytes = ReadFileBytes(webp);
  // Half the file still starts with a RIFF header that announces the full length. The 16-byte
  // piece ends after that 12-byte header and the first chunk's four-letter tag, before the chunk's
  // size.
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  } cases[] = {
      {"cut.webp", std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(bytes.size() / 2))},
      {"header-only.webp", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string f = TempPath(c.name);
    WriteFileBytes(f, c.data);
    TLvBitmap bmp;
    TImageIO io(&bmp);
    EXPECT_FALSE(io.LoadFromFile(f, true));
    EXPECT_TRUE(io.LoadStatus().Failed());
    // Which reason is given is left open; there must be a failure and a text to show for it.
    EXPECT_FALSE(io.LoadStatus().Message.empty());
  }
}

// ---- HEIF and AVIF

TEST(HEIF, PicturesMatchHeifConvert) {
  if (!Have({"heif-enc", "heif-convert"})) GTEST_SKIP() << "libheif tools missing";
  // The -A option makes heif-enc write AV1, so the last case is an AVIF file; it is still expected
  // to report ioHEIF.
  struct Case {
    const char* name;
    const char* options;
    bool alpha;
  } cases[] = {
      {"photo.heic", "-q 70", false},
      {"alpha.heic", "-q 70", true},
      {"picture.avif", "-A -q 70", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Even sizes: the 4:2:0 encoders pad odd ones.
    std::string png = SourcePNG(std::string(c.name) + ".png", c.alpha, 48, 32);
    std::string file = TempPath(c.name);
    std::string oracle = TempPath(std::string(c.name) + ".oracle.png");
    ASSERT_EQ(lvtest::Run("heif-enc " + std::string(c.options) + " " + Q(png) + " -o " + Q(file) + " >/dev/null 2>&1"), 0);
    // The oracle is a PNG, which keeps the alpha channel for the second case.
    ASSERT_EQ(lvtest::Run("heif-convert " + Q(file) + " " + Q(oracle) + " >/dev/null 2>&1"), 0);
    auto l = Load(file);
    ASSERT_TRUE(l->ok) << l->io->LoadStatus().Text();
    EXPECT_EQ(l->io->Params.FileType, ioHEIF);
    EXPECT_EQ(l->io->Params.ImageCount(), 1);
    EXPECT_EQ(l->bmp.HasAlphaChannel(), c.alpha);
    // heif-convert and we ask libheif for the same conversion.
    EXPECT_LE(Diff(FromBitmap(l->bmp), DecodeWithMagick(oracle), c.alpha), 1);
  }
}

// The two inputs differ in shape as well as colour: 32 x 16 red comes first, 16 x 32 blue second.
// The width alone thus tells which image was loaded.
TEST(HEIF, ImageIndexPicksTopLevelImagesPrimaryFirst) {
  if (!Have({"heif-enc"})) GTEST_SKIP() << "heif-enc missing";
  // heif-enc reads palette PNGs wrongly: true-colour sources.
  std::string a = MagickMake("-size 32x16 xc:red -depth 8 -define png:color-type=2", "red.png");
  std::string b = MagickMake("-size 16x32 xc:blue -depth 8 -define png:color-type=2", "blue.png");
  std::string file = TempPath("two.heic");
  ASSERT_EQ(lvtest::Run("heif-enc -q 90 " + Q(a) + " " + Q(b) + " -o " + Q(file) + " >/dev/null 2>&1"), 0);
  auto first = Load(file, 0);
  ASSERT_TRUE(first->ok) << first->io->LoadStatus().Text();
  EXPECT_EQ(first->io->Params.ImageCount(), 2);
  EXPECT_EQ(first->bmp.Width(), 32);
  // The coding at -q 90 is lossy, so the channel is tested against a threshold and not for 255.
  // The point (5, 5) lies inside both shapes.
  EXPECT_GT(first->bmp.PixelRGB(5, 5).r, 200);
  auto second = Load(file, 1);
  ASSERT_TRUE(second->ok) << second->io->LoadStatus().Text();
  EXPECT_EQ(second->bmp.Width(), 16);
  EXPECT_GT(second->bmp.PixelRGB(5, 5).b, 200);
  // With two images the valid indices are 0 and 1, so 2 is the first one past the end.
  auto none = Load(file, 2);
  EXPECT_FALSE(none->ok);
  EXPECT_EQ(none->io->LoadStatus().Result, lvlrInvalidData);
}

// ---- JPEG XL

TEST(JXL, PicturesMatchDjxl) {
  if (!Have({"cjxl", "djxl"})) GTEST_SKIP() << "libjxl tools missing";
  // The option -d is the distance from the source, with 0 meaning lossless. The lossy case allows
  // a difference of 1 from djxl's output.
  struct Case {
    const char* name;
    const char* options;
    bool alpha;
    int tolerance;
  } cases[] = {
      {"lossless.jxl", "-d 0", false, 0},
      {"lossless-alpha.jxl", "-d 0", true, 0},
      {"lossy.jxl", "-d 1.5", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string png = SourcePNG(std::string(c.name) + ".png", c.alpha);
    std::string file = TempPath(c.name);
    std::string oracle = TempPath(std::string(c.name) + ".oracle.png");
    ASSERT_EQ(lvtest::Run("cjxl --quiet " + Q(png) + " " + Q(file) + " " + c.options + " >/dev/null 2>&1"), 0);
    ASSERT_EQ(lvtest::Run("djxl " + Q(file) + " " + Q(oracle) + " >/dev/null 2>&1"), 0);
    auto l = Load(file);
    ASSERT_TRUE(l->ok) << l->io->LoadStatus().Text();
    EXPECT_EQ(l->io->Params.FileType, ioJXL);
    EXPECT_EQ(l->bmp.HasAlphaChannel(), c.alpha);
    EXPECT_LE(Diff(FromBitmap(l->bmp), DecodeWithMagick(oracle), c.alpha), c.tolerance);
    // A lossless file holds the source itself.
    if (c.tolerance == 0) {
      // Comparing with the source catches an error that the loader and djxl would share, which the
      // check against the oracle alone cannot.
      EXPECT_EQ(Diff(FromBitmap(l->bmp), DecodeWithMagick(png), c.alpha), 0);
    }
  }
}

TEST(JXL, AnimationFramesAndAnEndTooEarly) {
  if (!Have({"cjxl"})) GTEST_SKIP() << "cjxl missing";
  // cjxl turns an animated GIF into an animation with the same frames.
  std::string gif = MagickMake("-delay 10 -size 20x12 xc:red xc:lime xc:blue -depth 8", "anim.gif");
  std::string file = TempPath("anim.jxl");
  ASSERT_EQ(lvtest::Run("cjxl --quiet " + Q(gif) + " " + Q(file) + " -d 0 >/dev/null 2>&1"), 0);
  // TRGB lists blue first: {0, 0, 255} is the red of the first frame, and {255, 0, 0} the blue of
  // the last.
  const TRGB want[] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}};
  for (int i = 0; i < 3; ++i) {
    auto l = Load(file, i);
    ASSERT_TRUE(l->ok) << l->io->LoadStatus().Text();
    EXPECT_EQ(l->io->Params.ImageCount(), 3);
    EXPECT_EQ(l->bmp.PixelRGB(10, 6), want[i]) << i;
  }
  auto past = Load(file, 3);
  EXPECT_FALSE(past->ok);
  EXPECT_EQ(past->io->LoadStatus().Result, lvlrInvalidData);
  // The first 20 bytes hold the header but no pixels.
  std::vector<uint8_t> bytes = ReadFileBytes(file);
  bytes.resize(20);
  std::string cut = TempPath("cut.jxl");
  WriteFileBytes(cut, bytes);
  // No index is passed, so the failure comes from the missing data and not from a frame out of
  // range.
  auto l = Load(cut);
  EXPECT_FALSE(l->ok);
  EXPECT_TRUE(l->io->LoadStatus().Failed());
}

// ---- HD Photo

TEST(HDPhoto, PicturesMatchJxrDecApp) {
  if (!Have({"JxrEncApp", "JxrDecApp"})) GTEST_SKIP() << "jxrlib tools missing";
  // Quality 1 is JxrEncApp's lossless setting, and larger whole numbers quantize more coarsely.
  // All three cases are compared with JxrDecApp's output, so even the lossy one must match
  // exactly.
  struct Case {
    const char* name;
    bool alpha;
    const char* quality;
  } cases[] = {
      {"lossless", false, "-q 1"},
      {"lossy", false, "-q 30"},
      {"alpha", true, "-q 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string png = SourcePNG(std::string(c.name) + ".hdp.png", c.alpha);
    // The encoder reads 24-bit BGR or 32-bit BGRA bitmaps.
    std::string bmp = TempPath(std::string(c.name) + ".src.bmp");
    // A version 4 bitmap header describes an alpha mask, which the older BMP3 form lacks. For the
    // opaque cases, truecolor keeps the converter from writing a palette.
    ASSERT_EQ(lvtest::Run("convert " + Q(png) + (c.alpha ? " -define bmp:format=bmp4 " : " -type truecolor BMP3:") + Q(bmp)), 0);
    std::string file = TempPath(std::string(c.name) + ".wdp");
    std::string oracle = TempPath(std::string(c.name) + ".oracle.bmp");
    ASSERT_EQ(lvtest::Run("JxrEncApp -i " + Q(bmp) + " -o " + Q(file) + " " + c.quality + " >/dev/null 2>&1"), 0);
    ASSERT_EQ(lvtest::Run("JxrDecApp -i " + Q(file) + " -o " + Q(oracle) + " >/dev/null 2>&1"), 0);
    auto l = Load(file);
    ASSERT_TRUE(l->ok) << l->io->LoadStatus().Text();
    EXPECT_EQ(l->io->Params.FileType, ioHDP);
    EXPECT_EQ(l->bmp.HasAlphaChannel(), c.alpha);
    EXPECT_EQ(Diff(FromBitmap(l->bmp), DecodeWithMagick(oracle), c.alpha), 0);
  }
}
