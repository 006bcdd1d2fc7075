// The GIF frame reader and the composition of animations, against ImageMagick and files
// built block by block with giflib's gifbuild.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "imageio/bitmap.h"
#include "imageio/formats/gif/gif.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/settings.h"
#include "imageio/stream.h"
#include "support/testutil.h"

using namespace lvtest;

namespace {

// Runs giflib's gifbuild on the text through the shell and returns the path of the GIF in the
// temporary folder. A non-zero exit throws, so a broken description fails the test there instead
// of passing an empty or partial file on to the reader.
std::string GifBuild(const std::string& text, const std::string& name) {
  std::string src = TempPath(name + ".txt");
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // closed before gifbuild opens it.
  std::ofstream(src) << text;
  std::string out = TempPath(name);
  if (lvtest::Run("gifbuild " + src + " > " + out) != 0) throw std::runtime_error("gifbuild failed: " + name);
  return out;
}

// What one call of ReadGIFStream leaves behind. The count starts at -1, which no finished read
// reports, so a reader that never set it would fail the count checks instead of looking like a
// file without images.
struct Read {
  bool aborted = false;
  TLvLoadStatus status;
  int count = -1;
  TLvBitmap bmp;
  std::unique_ptr<TLvMask> mask;
  TIOParams params;
};

// One call of the frame reader on the bytes of a file.
std::unique_ptr<Read> ReadFrame(const std::vector<uint8_t>& bytes, int index, bool paramsOnly = false,
                                bool native = false) {
  auto r = std::make_unique<Read>();
  TLvReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  TProgressRec progress;
  progress.Aborting = &r->aborted;
  progress.Status = &r->status;
  r->params.SetGIF_ImageIndex(index);
  r->params.NativePixelFormat = native;
  ReadGIFStream(s, &r->bmp, r->count, r->params, progress, paramsOnly, r->mask, false);
  // The reader hands transparency back as a separate mask. It is copied into the bitmap's alpha
  // channel so that FromBitmap and the comparisons see it. With no mask the alpha channel is not
  // touched, which the test of an unused transparent index depends on.
  if (r->mask) r->bmp.AlphaChannel()->CopyFromTLvMask(r->mask.get());
  return r;
}

std::unique_ptr<Read> ReadFrame(const std::string& path, int index) {
  return ReadFrame(ReadFileBytes(path), index);
}

// The composed load as the dispatcher runs it.
struct Load {
  // The frame count that LoadGIFFrames returned, or -1 when the load failed. Compose also returns
  // it.
  int result = 0;
  bool aborted = false;
  TLvLoadStatus status;
  TLvBitmap bmp;
  TIOParams params;
};

// Loads one composed frame into l and can be called repeatedly on the same Load. It clears what
// belongs to a single load (abort flag, status, image information, alpha channel) but leaves the
// settings and GIFMerge to the tests: native format and frame caching are set before the call and
// must still hold in it. The name is given by the caching tests, along with the bytes of that same
// file.
int Compose(Load& l, const std::vector<uint8_t>& bytes, int index, const std::string& name = "") {
  TLvReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  TProgressRec progress;
  l.aborted = false;
  l.status.Clear();
  progress.Aborting = &l.aborted;
  progress.Status = &l.status;
  l.params.ResetInfo();
  // The index is set after ResetInfo, so the reset cannot undo the choice of frame.
  l.params.SetGIF_ImageIndex(index);
  l.bmp.RemoveAlphaChannel();
  l.result = LoadGIFFrames(s, l.bmp, l.params, progress, name);
  return l.result;
}

// Largest difference over the pixels the reference shows (alpha above 0); alpha must agree.
int DiffWhereVisible(const RGBA& ours, const RGBA& ref) {
  // The two failures have values no colour difference can take: -1 for unequal sizes and 1000 for
  // a pixel visible on one side only, while real differences end at 255. A check against 0
  // therefore catches both. Alpha is compared as zero or not, so 128 against 255 passes. For
  // colours (10,20,30) against (10,25,28) the result is 5.
  if (ours.width != ref.width || ours.height != ref.height) return -1;
  int m = 0;
  for (int y = 0; y < ref.height; ++y)
    for (int x = 0; x < ref.width; ++x) {
      const uint8_t* a = ours.at(x, y);
      const uint8_t* b = ref.at(x, y);
      if ((a[3] > 0) != (b[3] > 0)) return 1000;
      if (b[3] == 0) continue;
      for (int c = 0; c < 3; ++c) m = std::max(m, std::abs(a[c] - b[c]));
    }
  return m;
}

TEST(GifReader, DecodesLikeImageMagick) {
  struct Case {
    const char* name;
    std::string args;
  };
  // Interlaced rows are stored in four passes: every 8th row from 0, every 8th from 4, every 4th
  // from 2, every 2nd from 1. With 3 rows the second pass is empty and the stored order is 0, 2,
  // 1, so that case shows whether a reader copes with a pass that has no rows.
  const Case cases[] = {
      {"noise in 200 colours", "-size 73x41 gradient:red-blue -attenuate 4 +noise Gaussian -colors 200"},
      {"interlaced", "-size 73x41 gradient:yellow-navy -attenuate 4 +noise Gaussian -colors 120 -interlace GIF"},
      {"interlaced, 3 rows", "-size 9x3 gradient:red-blue -colors 3 -interlace GIF"},
      {"four colours", "-size 33x17 plasma:fractal -seed 5 -colors 4"},
      {"transparent parts", "-size 30x20 xc:none -fill red -draw 'circle 15,10 15,3' -fill blue -draw 'rectangle 0,0 5,5'"},
      {"one pixel", "-size 1x1 xc:orange"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The address difference gives the case's position in the array, hence a file name of its own.
    // It works because the loop variable is a reference into the array and not a copy.
    std::string path = MagickMake(c.args, std::string("dec-") + std::to_string(&c - cases) + ".gif");
    auto r = ReadFrame(path, 0);
    ASSERT_FALSE(r->aborted);
    EXPECT_EQ(r->count, 1);
    EXPECT_EQ(r->bmp.PixelFormat(), lv24RGB);
    EXPECT_EQ(DiffWhereVisible(FromBitmap(r->bmp), DecodeWithMagick(path)), 0);
  }
}

// A format string: the two %s take the colours of a and b, so the same pixels can be read under
// different tables. The width of 10 is no multiple of 8, so a one-bit row runs into a second byte.
// The background is index 1, the colour of b.
const char* kTwoColourHeader = R"(screen width 10
screen height 2
screen colors 2
screen background 1
screen map
	rgb %s is a
	rgb %s is b
end
image
image bits 10 by 2
abbaabbaab
bbbbbaaaaa
)";

std::string TwoColourGif(const char* c0, const char* c1, const std::string& name) {
  char buf[512];
  // snprintf stops at the end of the buffer, so longer colour texts would be cut off and not
  // written past it.
  std::snprintf(buf, sizeof buf, kTwoColourHeader, c0, c1);
  return GifBuild(buf, name);
}

// Black followed by white is the one table tried here that gives a one-bit picture; the reversed
// table goes to 24 bits although it holds the same two colours. With NativePixelFormat set, the
// pixels stay palette indices.
TEST(GifReader, PixelFormatFollowsTheTable) {
  auto bw = ReadFrame(TwoColourGif("0 0 0", "255 255 255", "bw.gif"), 0);
  ASSERT_EQ(bw->bmp.PixelFormat(), lv1g);
  EXPECT_EQ(bw->bmp.GetScanline(0)[0], 0x66);  // 0110 0110: the first pixel in the high bit
  // The second row starts bbbbbaaa, which is 1111 1000. The mask limits the check to the five set
  // bits.
  EXPECT_EQ(bw->bmp.GetScanline(1)[0] & 0xF8, 0xF8);
  EXPECT_EQ(bw->params.BitsPerSample, 1);
  // White then black, or any other pair, is colour.
  auto wb = ReadFrame(TwoColourGif("255 255 255", "0 0 0", "wb.gif"), 0);
  EXPECT_EQ(wb->bmp.PixelFormat(), lv24RGB);
  EXPECT_EQ(wb->bmp.PixelRGB(1, 0), (TRGB{0, 0, 0}));
  EXPECT_EQ(wb->bmp.PixelRGB(0, 0), (TRGB{255, 255, 255}));
  // Native format keeps the indices and the table.
  auto native = ReadFrame(ReadFileBytes(TwoColourGif("10 20 30", "200 100 50", "pal.gif")), 0, false, true);
  ASSERT_EQ(native->bmp.PixelFormat(), lv8p);
  EXPECT_EQ(native->bmp.PaletteUsed(), 2);
  EXPECT_EQ(native->bmp.GetScanline(0)[1], 1);
  // TRGB is initialised in the order blue, green, red, so the table entry "200 100 50" is written
  // {50, 100, 200}. The other TRGB constants in these tests follow the same order.
  EXPECT_EQ(native->bmp.Palette(1), (TRGB{50, 100, 200}));
  EXPECT_EQ(native->params.ColorMapCount(), 2);
  EXPECT_EQ(native->params.GIF_Background, (TRGB{50, 100, 200}));
}

// Three images with comments around them, a graphic control block for the second, and a
// local table.
const char* kBlocks = R"(screen width 12
screen height 9
screen colors 4
screen background 2
pixel aspect byte 49
screen map
	rgb 0 0 0 is a
	rgb 255 0 0 is b
	rgb 0 255 0 is c
	rgb 0 0 255 is d
end
comment
first comment
\000dropped: starts with a zero byte
end
image
image bits 2 by 2
ab
cd
graphics control
	disposal mode 3
	delay 42
	transparent index 2
end
image
image left 3
image top 4
image bits 3 by 2
abc
dab
comment
after the second image
end
image
image left 1
image top 1
image interlaced
image map
	rgb 9 8 7 is x
	rgb 1 2 3 is y
end
image bits 2 by 3
xy
yx
xx
)";

// Reads the middle image of three, so fields of the screen, of the image and of its graphic
// control block can be told from those of its neighbours. The reader goes on to the end of the
// file after the selected image, as the count of 3 and the later comment show.
TEST(GifReader, FillsTheParametersOfTheSelectedImage) {
  std::vector<uint8_t> file = ReadFileBytes(GifBuild(kBlocks, "blocks.gif"));
  auto r = ReadFrame(file, 1);
  ASSERT_FALSE(r->aborted);
  const TIOParams& p = r->params;
  EXPECT_EQ(r->count, 3);
  EXPECT_EQ(p.GIF_ImageCount(), 3);
  EXPECT_EQ(p.GIF_Version.substr(0, 3), "GIF");
  EXPECT_EQ(p.GIF_WinWidth, 12);
  EXPECT_EQ(p.GIF_WinHeight, 9);
  // The aspect byte means (49 + 15) / 64 = 1, square pixels. It is a value other than 0, so the
  // check shows that the byte was really read.
  EXPECT_EQ(p.GIF_Ratio, 49);
  EXPECT_EQ(p.GIF_Background, (TRGB{0, 255, 0}));
  EXPECT_EQ(p.GIF_XPos, 3);
  EXPECT_EQ(p.GIF_YPos, 4);
  EXPECT_EQ(p.Width, 3);
  EXPECT_EQ(p.Height, 2);
  EXPECT_EQ(p.GIF_DelayTime, 42);
  EXPECT_EQ(p.GIF_Action, ioGIF_RestorePrev);
  EXPECT_TRUE(p.GIF_FlagTranspColor);
  EXPECT_EQ(p.GIF_TranspColor, (TRGB{0, 255, 0}));
  EXPECT_EQ(p.SamplesPerPixel, 1);
  // The global table has four colours, which take two bits a pixel.
  EXPECT_EQ(p.BitsPerSample, 2);
  EXPECT_EQ(p.DpiX(), 300);
  // A comment from before the selected image and one from after it are both listed. The one that
  // begins with a zero byte is left out without ending the list.
  EXPECT_EQ(p.GIF_Comments, (std::vector<std::string>{"first comment", "after the second image"}));
  // Index 2 (transparent) is the third pixel of the first row.
  ASSERT_TRUE(r->mask);
  // Mask values have the sense of alpha: 0 is transparent and 255 opaque.
  EXPECT_EQ(r->mask->GetScanline(0)[2], 0);
  EXPECT_EQ(r->mask->GetScanline(0)[1], 255);
  EXPECT_EQ(r->bmp.PixelRGB(0, 1), (TRGB{255, 0, 0}));

  // The graphic control block belongs to image 1 only; the local table and interlace of 2.
  auto third = ReadFrame(file, 2);
  // Image 2 has no graphic control block of its own, so the transparency flag and disposal of
  // image 1 must be gone by the time it is reached.
  EXPECT_FALSE(third->params.GIF_FlagTranspColor);
  EXPECT_EQ(third->params.GIF_Action, ioGIF_None);
  EXPECT_TRUE(third->params.GIF_Interlaced);
  // Two entries, not four: the local table replaces the global one for this image.
  EXPECT_EQ(third->params.ColorMapCount(), 2);
  EXPECT_EQ(third->bmp.PixelRGB(1, 0), (TRGB{3, 2, 1}));
  // The three interlaced rows are stored in the order 0, 2, 1. Read in sequence, row 2 would hold
  // "yx" and this pixel would be y, {3, 2, 1}. The expected x shows that the rows were put back in
  // place.
  EXPECT_EQ(third->bmp.PixelRGB(0, 2), (TRGB{7, 8, 9}));
  EXPECT_FALSE(third->mask);

  // Parameters only: no pixels; an index past the images gives the header's fields.
  auto po = ReadFrame(file, 1, true);
  EXPECT_TRUE(po->bmp.IsEmpty());
  EXPECT_EQ(po->params.Width, 3);
  // An index past the end is not an error: the count is still right and no abort is raised, but
  // the bitmap stays empty.
  auto past = ReadFrame(file, 7);
  EXPECT_FALSE(past->aborted);
  EXPECT_EQ(past->count, 3);
  EXPECT_TRUE(past->bmp.IsEmpty());
}

// The flag reports what the file declares, while the mask depends on the pixels. Index 3 is
// declared transparent but the single row holds only indices 0 and 1, so the flag is set and there
// is neither mask nor alpha channel.
TEST(GifReader, TransparencyFlagWithoutTransparentPixelsGivesNoMask) {
  std::string text = R"(screen width 2
screen height 1
screen colors 4
screen map
	rgb 0 0 0 is a
	rgb 255 0 0 is b
	rgb 0 255 0 is c
	rgb 0 0 255 is d
end
graphics control
	transparent index 3
end
image
image bits 2 by 1
ab
)";
  auto r = ReadFrame(GifBuild(text, "notransp.gif"), 0);
  EXPECT_TRUE(r->params.GIF_FlagTranspColor);
  EXPECT_FALSE(r->mask);
  EXPECT_FALSE(r->bmp.HasAlphaChannel());
}

// Builds the 13 bytes that open a GIF, sizes low byte first, and if asked a global table of black
// and white. Flag byte 0x80 says that a table follows, and its zero size bits mean two entries, so
// the result is 13 or 19 bytes long. Sizes above 65535 would lose their upper bits.
std::vector<uint8_t> Header(int w, int h, bool table) {
  std::vector<uint8_t> b{'G', 'I', 'F', '8', '9', 'a', uint8_t(w), uint8_t(w >> 8), uint8_t(h),
                         uint8_t(h >> 8), uint8_t(table ? 0x80 : 0), 0, 0};
  if (table) b.insert(b.end(), {0, 0, 0, 255, 255, 255});
  return b;
}

// An image block's ten bytes, placed at 0,0. The last byte is zero: no local table and no
// interlace, so the LZW minimum code size must come directly after it.
std::vector<uint8_t> Descriptor(int w, int h) {
  return {0x2C, 0, 0, 0, 0, uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8), 0};
}

TEST(GifReader, DamagedFiles) {
  std::vector<uint8_t> good = ReadFileBytes(MagickMake("-size 50x40 plasma:fractal -seed 3 -colors 60", "good.gif"));
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    bool aborted;
    // Images are counted when their descriptor is met, even if the read then aborts: a file cut
    // after the descriptor gives 1, one cut before any descriptor gives 0.
    int count;
    bool pixels;
    TLvLoadResult reason;
    const char* warning = nullptr;  // the first warning, when there is one
  };
  // Codes are packed from the low bit up. The data bytes 0xCC 0x01 form 0x1CC, or 460: 460 & 7 is
  // 4, then 57 & 7 is 1, then 7 remains.
  std::vector<uint8_t> codeBeyond = cat(cat(Header(4, 1, true), Descriptor(4, 1)), {2, 2, 0xCC, 0x01, 0, 0x3B});
  // The cases with impossible sizes carry proper image data, so the size alone is to blame for the
  // refusal: 0x4C 0x01 is 0x14C, which splits into clear code 4, index 1 and end code 5. Data that
  // stop early are treated differently from data that are wrong: the cut picture is delivered with
  // a warning and counts as a success, while a bad code gives no picture.
  const Case cases[] = {
      {"not a GIF", {'G', 'I', 'X', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B}, true, 0, false, lvlrInvalidData},
      {"header only", Header(4, 4, false), true, 0, false, lvlrInvalidData},
      {"header and table only", Header(4, 4, true), true, 0, false, lvlrInvalidData},
      {"trailer and no image", cat(Header(4, 4, true), {0x3B}), false, 0, false, lvlrSuccess},
      {"cut inside the image data", std::vector<uint8_t>(good.begin(), good.begin() + good.size() * 2 / 3), false, 1, true,
       lvlrSuccess, "The GIF image data end after "},
      {"cut after the descriptor", cat(Header(4, 1, true), Descriptor(4, 1)), true, 1, false, lvlrInvalidData},
      // clear code, 1, then 7 while the next free code is 6 (three-bit codes)
      {"code beyond the next free one", codeBeyond, true, 1, false, lvlrInvalidData},
      {"minimum code size 11", cat(cat(Header(4, 1, true), Descriptor(4, 1)), {11, 1, 0, 0, 0x3B}), true, 1, false,
       lvlrInvalidData},
      {"65535 x 65535 pixels from a few bytes", cat(cat(Header(4, 1, true), Descriptor(65535, 65535)), {2, 2, 0x4C, 0x01, 0, 0x3B}), true, 1, false,
       lvlrTooLarge},
      {"zero width", cat(cat(Header(4, 1, true), Descriptor(0, 5)), {2, 2, 0x4C, 0x01, 0, 0x3B}), true, 1, false,
       lvlrInvalidData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadFrame(c.file, 0);
    EXPECT_EQ(r->aborted, c.aborted);
    EXPECT_EQ(r->count, c.count);
    EXPECT_EQ(!r->bmp.IsEmpty(), c.pixels);
    EXPECT_EQ(r->status.Result, c.reason) << r->status.Message;
    if (c.warning) {
      // Asserted, not expected, because the next line indexes the first warning.
      ASSERT_FALSE(r->status.Warnings.empty());
      EXPECT_EQ(r->status.Warnings[0].rfind(c.warning, 0), 0u) << r->status.Warnings[0];
    }
  }
  // A picture above the pixel limit is refused before anything is allocated for it.
  int64_t limit = LvGlobalSettings().MaxImagePixels;
  // The good picture has 50 x 40 = 2000 pixels, twice this limit. The setting is global, so it is
  // put back right after the read, ahead of the checks, and later tests see the usual limit.
  LvGlobalSettings().MaxImagePixels = 1000;
  auto big = ReadFrame(good, 0);
  LvGlobalSettings().MaxImagePixels = limit;
  EXPECT_TRUE(big->aborted);
  EXPECT_EQ(big->status.Result, lvlrTooLarge);
  EXPECT_TRUE(big->bmp.IsEmpty());
}

// ---- composition

struct Anim {
  const char* name;
  // ImageMagick options in order: -dispose and -page act on the images that come after them, so
  // each must precede its frame. The parentheses are escaped for the shell.
  std::string args;
};

// Frames with transparent parts at offsets, each disposal method, and two frames in a row
// that restore the canvas.
const Anim kAnims[] = {
    {"none and background",
     "-dispose None -size 40x30 xc:yellow "
     "-dispose Background -page +3+4 \\( -size 10x8 xc:none -fill blue -draw 'rectangle 2,2 7,6' \\) "
     "-dispose None -page +20+10 \\( -size 12x12 xc:none -fill red -draw 'circle 6,6 6,1' \\) "
     "-page +5+15 \\( -size 8x6 xc:green \\)"},
    {"restore previous twice",
     "-dispose None -size 40x30 gradient:white-black "
     "-dispose Previous -page +2+2 \\( -size 15x10 xc:red \\) "
     "-dispose Previous -page +10+8 \\( -size 15x10 xc:none -fill blue -draw 'rectangle 3,3 12,8' \\) "
     "-dispose None -page +25+18 \\( -size 9x9 xc:magenta \\) "
     "-page +0+0 \\( -size 6x6 xc:cyan \\)"},
    {"transparent first frame",
     "-dispose Background -size 30x20 xc:none -fill orange -draw 'rectangle 5,5 20,12' "
     "-dispose Previous -page +12+3 \\( -size 10x10 xc:purple \\) "
     "-dispose None -page +1+1 \\( -size 5x5 xc:white \\)"},
};

// Composes every frame and compares it with the output of convert -coalesce, where each frame is
// already a full canvas.
TEST(GifComposition, EveryFrameMatchesImageMagickCoalesced) {
  for (const Anim& a : kAnims) {
    SCOPED_TRACE(a.name);
    std::string path = MagickMake(a.args, std::string("anim-") + std::to_string(&a - kAnims) + ".gif");
    std::string coalesced = TempPath(std::string("coal-") + std::to_string(&a - kAnims) + ".gif");
    ASSERT_EQ(lvtest::Run("convert " + path + " -coalesce " + coalesced), 0);
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    int frames = ReadFrame(bytes, 0)->count;
    ASSERT_GE(frames, 3);
    for (int k = 0; k < frames; ++k) {
      SCOPED_TRACE("frame " + std::to_string(k));
      // A fresh Load for each frame, so nothing composed earlier can help: the load must build the
      // canvas from the file alone.
      Load l;
      ASSERT_EQ(Compose(l, bytes, k), frames);
      EXPECT_EQ(DiffWhereVisible(FromBitmap(l.bmp), DecodeWithMagick(coalesced, k)), 0);
      // The parameters describe the composed canvas and not the stored frame. Frame 1 of the first
      // animation lies at +3+4 in the file, yet its position is reported as 0 here.
      EXPECT_EQ(l.params.GIF_Action, ioGIF_DrawBackground);
      EXPECT_EQ(l.params.GIF_XPos, 0);
      EXPECT_EQ(l.params.GIF_ImageIndex(), k);
    }
  }
}

TEST(GifComposition, NativeFormatKeepsTheColours) {
  std::vector<uint8_t> bytes = ReadFileBytes(MagickMake(kAnims[0].args, "native.gif"));
  for (int k : {0, 2, 3}) {
    Load colour, native;
    // Native format is requested before Compose and must outlast its ResetInfo. The palette
    // picture is then compared by resolved colour with the 24-bit one, so different indices would
    // be fine as long as they look the same.
    native.params.NativePixelFormat = true;
    Compose(colour, bytes, k);
    Compose(native, bytes, k);
    ASSERT_EQ(native.bmp.PixelFormat(), lv8p);
    EXPECT_EQ(MaxDiff(FromBitmap(native.bmp), FromBitmap(colour.bmp)), 0) << "frame " << k;
  }
}

// Steps through the animation with one Load, whose GIFMerge carries the canvas from call to call,
// and compares every step with a load from scratch. The animation has two frames in a row that
// restore the previous canvas, where continuing from the displayed frame would leave their pixels
// behind.
TEST(GifComposition, SteppingWithTheCacheEqualsLoadingDirectly) {
  std::string path = MagickMake(kAnims[1].args, "step.gif");
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  Load stepping;
  stepping.params.GIFMerge.GIFFrameCaching = lvfcAlways;
  const int frames = 5;
  for (int k = 0; k <= frames; ++k) {  // one past the last: the last frame again
    SCOPED_TRACE("frame " + std::to_string(k));
    ASSERT_EQ(Compose(stepping, bytes, k, path), frames);
    // The merged index stays within the file: for k = 5 of 5 frames it is 4, the frame actually
    // shown.
    EXPECT_EQ(stepping.params.GIFMerge.fMergedGifIndex, std::min(k, frames - 1));
    Load direct;
    ASSERT_EQ(Compose(direct, bytes, k), frames);
    EXPECT_EQ(MaxDiff(FromBitmap(stepping.bmp), FromBitmap(direct.bmp)), 0);
    EXPECT_EQ(stepping.params.Width, direct.params.Width);
    EXPECT_EQ(stepping.params.Height, direct.params.Height);
    EXPECT_EQ(stepping.params.GIF_Action, direct.params.GIF_Action);
    EXPECT_EQ(stepping.params.GIF_Comments, direct.params.GIF_Comments);
  }
  // The same frame again comes from the cache as it is.
  Load again;
  again.params.GIFMerge.GIFFrameCaching = lvfcAlways;
  Compose(again, bytes, 3, path);
  // The second, identical request must give both the pixels and the frame's own parameters, such
  // as its delay, as a direct load does.
  Compose(again, bytes, 3, path);
  Load direct;
  Compose(direct, bytes, 3);
  EXPECT_EQ(MaxDiff(FromBitmap(again.bmp), FromBitmap(direct.bmp)), 0);
  EXPECT_EQ(again.params.GIF_DelayTime, direct.params.GIF_DelayTime);
  // Without caching nothing is kept.
  Load never;
  // A file name is passed here too, so it is the caching mode and not a missing name that keeps
  // the merged bitmap from being stored.
  Compose(never, bytes, 2, path);
  EXPECT_FALSE(never.params.GIFMerge.fMergedGifBmp);
}

TEST(GifComposition, FramesOutsideTheScreenAreClipped) {
  // A 6 x 4 screen; the second frame reaches past its right and bottom edges.
  std::string text = R"(screen width 6
screen height 4
screen colors 4
screen background 0
screen map
	rgb 0 0 0 is a
	rgb 255 0 0 is b
	rgb 0 255 0 is c
	rgb 0 0 255 is d
end
image
image bits 6 by 4
bbbbbb
bbbbbb
bbbbbb
bbbbbb
image
image left 4
image top 2
image bits 5 by 3
ccccc
ccccc
ccccc
)";
  std::vector<uint8_t> bytes = ReadFileBytes(GifBuild(text, "clip.gif"));
  Load l;
  ASSERT_EQ(Compose(l, bytes, 1), 2);
  ASSERT_EQ(l.bmp.Width(), 6);
  ASSERT_EQ(l.bmp.Height(), 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) {
      // The second frame covers x 4 to 8 and y 2 to 4. On the 6 x 4 screen just the four pixels
      // with x 4 to 5 and y 2 to 3 remain, green over the red of the first frame.
      TRGB want = (x >= 4 && y >= 2) ? TRGB{0, 255, 0} : TRGB{0, 0, 255};
      EXPECT_EQ(l.bmp.PixelRGB(x, y), want) << x << "," << y;
    }
}

TEST(GifComposition, AFrameLargerThanTheScreenEnlargesTheCanvas) {
  // A 4 x 2 screen, then a 6 x 3 frame whose right and bottom parts are transparent: the
  // canvas grows at the top left, the new area the background (green), opaque.
  std::string text = R"(screen width 4
screen height 2
screen colors 4
screen background 2
screen map
	rgb 0 0 0 is a
	rgb 255 0 0 is b
	rgb 0 255 0 is c
	rgb 0 0 255 is d
end
image
image bits 4 by 2
bbbb
bbbb
graphics control
	transparent index 3
end
image
image bits 6 by 3
aaaddd
aaaddd
dddddd
)";
  std::vector<uint8_t> bytes = ReadFileBytes(GifBuild(text, "grow.gif"));
  Load l;
  ASSERT_EQ(Compose(l, bytes, 1), 2);
  ASSERT_EQ(l.bmp.Width(), 6);
  ASSERT_EQ(l.bmp.Height(), 3);
  RGBA px = FromBitmap(l.bmp);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 6; ++x) {
      const uint8_t* p = px.at(x, y);
      // Three zones: black where the second frame draws (x below 3, y below 2), red at x = 3,
      // where its transparent pixel lets the first frame through, and green in columns 4 and 5 and
      // in row 2, which lie outside the old screen. These bytes are in the order red, green, blue,
      // alpha, unlike TRGB.
      std::vector<int> want = x < 3 && y < 2 ? std::vector<int>{0, 0, 0, 255}
                              : x < 4 && y < 2 ? std::vector<int>{255, 0, 0, 255}
                                               : std::vector<int>{0, 255, 0, 255};
      EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), want) << x << "," << y;
    }
}

// A lone image is not placed on the 20 x 20 screen as an animation frame would be: it comes out as
// 3 x 2 with its offset left in the parameters for the caller. The second half damages the last of
// three frames.
TEST(GifComposition, SingleImageAndFailures) {
  // One image is delivered at its own size and keeps its position.
  std::string one = R"(screen width 20
screen height 20
screen colors 2
screen map
	rgb 0 0 0 is a
	rgb 255 255 255 is b
end
image
image left 5
image top 6
image bits 3 by 2
aba
bab
)";
  Load l;
  ASSERT_EQ(Compose(l, ReadFileBytes(GifBuild(one, "one.gif")), 0), 1);
  EXPECT_EQ(l.bmp.Width(), 3);
  EXPECT_EQ(l.bmp.Height(), 2);
  EXPECT_EQ(l.params.GIF_XPos, 5);
  EXPECT_EQ(l.params.GIF_YPos, 6);
  // A damaged later frame fails the load; the frames before it still load.
  std::string text = std::string(kBlocks).substr(0, std::string(kBlocks).find("image map")) +
                     "image bits 2 by 3\nab\nba\naa\n";
  std::vector<uint8_t> bytes = ReadFileBytes(GifBuild(text, "dmg.gif"));
  // Checked before the damage is done, so a later failure comes from the changed byte and not from
  // a badly built file.
  ASSERT_EQ(ReadFrame(bytes, 2)->count, 3);
  // Searches backwards for the last image descriptor: 0x2C, then nine bytes on the flags 0x40
  // (interlaced, no local table), then the minimum code size 2. The text was cut ahead of its
  // local table for this reason, since a table would stand between the flags and the code size.
  size_t last = bytes.size() - 1;
  while (last > 0 && !(bytes[last] == 0x2C && bytes[last + 9] == 0x40 && bytes[last + 10] == 2)) --last;
  ASSERT_GT(last, 0u);
  // GIF codes are at most 12 bits long, and a minimum code size of 12 would have to start with
  // 13-bit codes.
  bytes[last + 10] = 12;  // the minimum code size of the last frame
  Load bad;
  EXPECT_EQ(Compose(bad, bytes, 2), -1);
  EXPECT_TRUE(bad.aborted);
  EXPECT_EQ(bad.status.Result, lvlrInvalidData);  // read without progress, with its reason
  Load earlier;
  // The return value still counts the damaged frame, because its descriptor is intact. Composing
  // frame 1 has no need of its pixels.
  EXPECT_EQ(Compose(earlier, bytes, 1), 3);
  EXPECT_FALSE(earlier.aborted);
}

// A frame read with the walk recorded by an earlier read equals a frame read on its own.
TEST(GifReader, RecordedWalkReadsLikeAFullWalk) {
  std::vector<std::vector<uint8_t>> files = {
      ReadFileBytes(GifBuild(kBlocks, "walk-blocks.gif")),
      ReadFileBytes(MagickMake(kAnims[1].args, "walk-anim.gif")),
  };
  // A graphic control block one byte longer than usual puts the walks of different images
  // out of step; such a walk is not reused.
  std::vector<uint8_t> odd = files[0];
  for (size_t i = 0; i + 7 < odd.size(); ++i)
    if (odd[i] == 0x21 && odd[i + 1] == 0xF9 && odd[i + 2] == 4) {
      odd.insert(odd.begin() + i + 7, 0x2C);  // a stray byte the selected image reads as data
      // The inserted byte lands behind the four usual data bytes, ahead of the block's terminator,
      // so the length goes from 4 to 5 and the block remains well formed. The byte 0x2C is the one
      // that starts an image descriptor, which misleads a reader that looks for blocks at the
      // wrong place.
      odd[i + 2] = 5;
      break;
    }
  // The altered file must be the third: the check of walk.valid below identifies it by f being 2.
  files.push_back(odd);
  for (size_t f = 0; f < files.size(); ++f) {
    const std::vector<uint8_t>& bytes = files[f];
    TLvGIFWalk walk;
    {
      // The first read lives in a block of its own, so its stream and bitmap are gone before the
      // walk is used again.
      Read first;
      TLvReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
      TProgressRec pr;
      pr.Aborting = &first.aborted;
      ReadGIFStream(s, &first.bmp, first.count, first.params, pr, false, first.mask, false, &walk);
    }
    EXPECT_EQ(walk.valid, f != 2);
    int count = ReadFrame(bytes, 0)->count;
    for (int k = 0; k <= count; ++k) {
      SCOPED_TRACE("file " + std::to_string(f) + " image " + std::to_string(k));
      auto plain = ReadFrame(bytes, k);
      Read r;
      TLvReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
      TProgressRec pr;
      pr.Aborting = &r.aborted;
      r.params.SetGIF_ImageIndex(k);
      // For the third file the recorded walk is not valid, so these reads must give the right
      // results without it. The loop also asks for one image past the end, where no pixels are
      // expected.
      ReadGIFStream(s, &r.bmp, r.count, r.params, pr, false, r.mask, false, &walk);
      EXPECT_EQ(r.aborted, plain->aborted);
      EXPECT_EQ(r.count, plain->count);
      // A read that uses the recorded walk must still leave the stream at the end of the file.
      EXPECT_EQ(s.Position(), int64_t(bytes.size()));
      EXPECT_EQ(r.params.GIF_Comments, plain->params.GIF_Comments);
      EXPECT_EQ(r.params.GIF_DelayTime, plain->params.GIF_DelayTime);
      EXPECT_EQ(r.params.GIF_Action, plain->params.GIF_Action);
      EXPECT_EQ(r.params.GIF_XPos, plain->params.GIF_XPos);
      EXPECT_EQ(r.params.GIF_TranspColor, plain->params.GIF_TranspColor);
      EXPECT_EQ(bool(r.mask), bool(plain->mask));
      // Done as in ReadFrame, so both sides of the comparison carry their transparency in the
      // alpha channel.
      if (r.mask) r.bmp.AlphaChannel()->CopyFromTLvMask(r.mask.get());
      EXPECT_EQ(MaxDiff(FromBitmap(r.bmp), FromBitmap(plain->bmp)), 0);
    }
  }
}

// Through the dispatcher and the command-line tool: the frame asked for, composed.
TEST(GifComposition, LoadsThroughTheDispatcherAndTheTool) {
  std::string path = MagickMake(kAnims[0].args, "io.gif");
  std::string coalesced = TempPath("io-coalesced.gif");
  ASSERT_EQ(lvtest::Run("convert " + path + " -coalesce " + coalesced), 0);
  TLvBitmap bmp;
  TImageIO io(&bmp);
  io.Params.SetImageIndex(2);
  ASSERT_TRUE(io.LoadFromFile(path, true));
  EXPECT_EQ(io.Params.FileType, ioGIF);
  EXPECT_EQ(io.Params.GIF_ImageCount(), 4);
  EXPECT_EQ(DiffWhereVisible(FromBitmap(bmp), DecodeWithMagick(coalesced, 2)), 0);
  // The frame's transparent colour, else the screen's background, becomes the IO's.
  ASSERT_TRUE(io.Params.GIF_FlagTranspColor);
  TRGB t = io.Params.GIF_TranspColor;
  // Background is packed with red in the lowest byte: 0xBBGGRR.
  EXPECT_EQ(io.Background, t.r | uint32_t(t.g) << 8 | uint32_t(t.b) << 16);
  io.Params.SetImageIndex(0);
  ASSERT_EQ(io.LoadFromFileGIF(path), 4);
  EXPECT_EQ(io.Background, 0x00FFFFu);  // the yellow screen, 0xBBGGRR
  // The parameter probe reads no pixels.
  TLvBitmap untouched;
  TImageIO probe(&untouched);
  probe.Params.SetImageIndex(1);
  ASSERT_TRUE(probe.ParamsFromFile(path, ioGIF));
  EXPECT_EQ(probe.Params.GIF_ImageCount(), 4);
  // The probe reports the frame's own offset, 3, because nothing is composed. After a composed
  // load the position is 0.
  EXPECT_EQ(probe.Params.GIF_XPos, 3);
  EXPECT_TRUE(untouched.IsEmpty());
  // A damaged stream answers -1.
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  bytes.resize(19);  // the header and the global table, nothing after them
  TLvReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(io.LoadFromStreamGIF(s), -1);

  std::string info = LORVANE_INFO;
  // GTEST_SKIP leaves the test function, so the part that needs the tool has to stay last.
  if (info.empty()) GTEST_SKIP() << "lorvane-info not built";
  std::string pam = TempPath("io-frame.pam");
  ASSERT_EQ(lvtest::Run(info + " --index 3 --pam " + pam + " " + path + " > /dev/null"), 0);
  EXPECT_EQ(DiffWhereVisible(ReadPAM(pam), DecodeWithMagick(coalesced, 3)), 0);
}

// A view that holds one picture, as far as the IO asks.
class OnePictureView : public TLvIOView {
 public:
  TLvBitmap picture;
  // The IO gets a pointer to a bitmap the view owns. In the test the view is declared before the
  // IO, hence destroyed after it.
  TLvBitmap* IOCurrentBitmap() override { return &picture; }
  void IONotify(TLvIOWorkType) override {}
  void IOImageChanged() override {}
  void IOClearModified() override {}
};

TEST(GifComposition, AllFramesAreKeptForAView) {
  std::string path = MagickMake(kAnims[1].args, "all.gif");
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  OnePictureView view;
  TImageIO io(&view);
  io.Params.GIFMerge.GIFFrameCaching = lvfcAllFrames;
  // Jumps forwards, backwards and past the end, so a frame cannot be right merely because its
  // predecessor was loaded just before. For 9 the last frame is shown, yet the image index still
  // reads 9.
  for (int k : {2, 0, 4, 3, 9}) {
    SCOPED_TRACE("frame " + std::to_string(k));
    io.Params.SetImageIndex(k);
    ASSERT_EQ(io.LoadFromFileGIF(path), 5);
    ASSERT_TRUE(io.Params.GIFMerge.fAllFrames);
    Load direct;
    Compose(direct, bytes, k);
    EXPECT_EQ(MaxDiff(FromBitmap(view.picture), FromBitmap(direct.bmp)), 0);
    EXPECT_EQ(io.Params.Width, direct.params.Width);
    EXPECT_EQ(io.Params.GIF_ImageIndex(), k);
  }
  // A file without frames.
  std::string none = TempPath("noframes.gif");
  std::vector<uint8_t> empty = Header(4, 4, true);
  empty.push_back(0x3B);
  WriteFileBytes(none, empty);
  // The frame reader alone takes such a file as a success with 0 images; at this level it must
  // count as failed. The IO has just held all the frames of another file, and those must not pass
  // for an answer.
  EXPECT_LE(io.LoadFromFileGIF(none), 0);
  EXPECT_TRUE(io.Aborting);
}

}  // namespace
