// The loading front: choice of format by extension and by content, refusals, errors,
// notifications and progress.
//
// A small format of the tests' own is added to the registry ("LVT": the text "LVTEST",
// width and height bytes, then grey bytes), so these cases run through a real reader
// whatever readers are built.
#include "imageio/imageio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imageio/errors.h"
#include "imageio/loaders.h"
#include "imageio/registry.h"
#include "tests/support/testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr TIOFileType kTestCode = 5000;

// ReadLVT writes these two at its start, before it can fail, so a test sees what the latest reader
// call was given. They are not reset between tests.
int gSeenIndex = -1;
bool gSawParamsOnly = false;
// ReadLVT looks at gDpiX alone to decide whether to report. A test that sets the pair has to put
// -1 back, because the values outlive it.
int gDpiX = -1, gDpiY = -1;  // resolution the test reader reports, -1 for none

// A short read counts as no match, and the position goes back whatever the answer, because ReadLVT
// runs this probe again from the same place before it reads.
bool TryLVT(TLvStream& s, TIOFileType) {
  char m[6];
  int64_t p = s.Position();
  bool yes = s.Read(m, 6) == 6 && std::string(m, 6) == "LVTEST";
  s.SetPosition(p);
  return yes;
}

// Checks the signature, fills the size and then, unless only parameters are wanted, reads row by
// row. Bad data and a failed allocation end with progress.Abort() and a return; a row starting
// with 'E' throws instead, which gives the tests both kinds of failure.
void ReadLVT(TLvStream& s, TLvBitmap* bmp, TIOParams& params, TProgressRec& progress, bool paramsOnly) {
  gSeenIndex = params.ImageIndex();
  gSawParamsOnly = paramsOnly;
  if (!TryLVT(s, kTestCode)) {
    progress.Abort();
    return;
  }
  // Skips the signature that the probe read and gave back. Seeking from the current position keeps
  // this right for a picture that starts inside a stream.
  s.Seek(6, soCurrent);
  int w = s.ReadByte(), h = s.ReadByte();
  params.Width = w;
  params.Height = h;
  params.SamplesPerPixel = 1;
  if (gDpiX > 0) params.UpdateDpi(gDpiX, gDpiY);
  if (paramsOnly) return;
  if (!bmp->Allocate(w, h, lv8g)) {
    progress.Abort();
    return;
  }
  progress.per1 = 100.0 / h;
  int last = -1;
  for (int y = 0; y < h; ++y) {
    uint8_t* row = bmp->GetScanline(y);
    if (s.Read(row, w) != w) {
      progress.Abort();
      return;
    }
    // 'E' is sample value 69, so LVT(3, 2, 'E') throws on its first row, while the default fill of
    // 7 does not.
    if (row[0] == 'E') throw ELvException("broken row");
    if (!ReportProgress(progress, int(progress.per1 * (y + 1)), last)) return;
  }
}

// The lookup comes first because registration lasts beyond one test: the fixture calls this for
// each of its tests, and MissingBitmapsAndBadWorkKinds calls it too.
void EnsureTestFormat() {
  if (FileFormatInfoByType(kTestCode)) return;
  TLvFileFormatInfo f;
  f.FileType = kTestCode;
  f.FullName = "Test Picture";
  // Upper case here, lower case in the file names: loading ok.lvt without the content check works
  // only if the match ignores case.
  f.Extensions = "LVT";
  f.InternalFormat = false;
  f.ReadFunction = &ReadLVT;
  f.TryFunction = &TryLVT;
  RegisterFileFormat(f);
}

// Gives 8 header bytes and w x h samples, so LVT(4, 3) is 20 bytes long. The sizes are cut to one
// byte, so neither may exceed 255.
Bytes LVT(int w, int h, uint8_t fill = 7) {
  Bytes b = {'L', 'V', 'T', 'E', 'S', 'T', uint8_t(w), uint8_t(h)};
  b.resize(b.size() + size_t(w) * h, fill);
  return b;
}

std::string Write(const std::string& name, const Bytes& b) {
  std::string path = lvtest::TempPath(name);
  lvtest::WriteFileBytes(path, b);
  return path;
}

// Records what the front tells a view.
struct RecordingView : TLvIOView {
  TLvBitmap* bitmap = nullptr;
  std::vector<TLvIOWorkType> notes;
  int changed = 0;
  TLvBitmap* IOCurrentBitmap() override { return bitmap; }
  void IONotify(TLvIOWorkType k) override { notes.push_back(k); }
  void IOImageChanged() override { ++changed; }
  void IOClearModified() override {}
};

// The handlers capture this object's address, so it must stay in place after Attach for as long as
// io can still call them.
struct Watch {
  std::vector<int> progress;
  int finished = 0;
  void Attach(TImageIO& io) {
    io.OnProgress = [this](void*, int per) { progress.push_back(per); };
    io.OnFinishWork = [this](void*) { ++finished; };
  }
};

// Googletest builds a new fixture for each test, so bitmap, notes and parameters start fresh,
// while the registry and the globals above carry over.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureTestFormat();
    view.bitmap = &bmp;
    w.Attach(io);
  }
  TLvBitmap bmp;
  RecordingView view;
  TImageIO io{static_cast<TLvIOView*>(&view)};
  Watch w;
};

TEST_F(Dispatcher, LoadsByExtensionAndReportsTheWork) {
  std::string f = Write("a.lvt", LVT(4, 3));
  ASSERT_TRUE(io.LoadFromFile(f, true));
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params.FileType, kTestCode);
  EXPECT_EQ(io.Params.Filename, f);
  EXPECT_EQ(bmp.Width(), 4);
  EXPECT_EQ(bmp.Height(), 3);
  EXPECT_EQ(bmp.GetScanline(2)[3], 7);
  EXPECT_FALSE(bmp.Modified);
  EXPECT_EQ(view.notes, (std::vector<TLvIOWorkType>{lvftBeforeLoad, lvftAfterLoad}));
  EXPECT_EQ(view.changed, 1);
  // Rows 1 to 3 give 33, 66 and 100; the second 100 comes from the front when the work ends.
  EXPECT_EQ(w.progress, (std::vector<int>{33, 66, 100, 100}));
  EXPECT_EQ(w.finished, 1);
  EXPECT_EQ(io.ProgressTask, lvtUnknown);
}

TEST_F(Dispatcher, ContentDecidesWhenTheExtensionSaysNothingOrFails) {
  // A .dat file: no extension code; the content names the format.
  ASSERT_TRUE(io.LoadFromFile(Write("p.dat", LVT(2, 2)), true));
  EXPECT_EQ(io.Params.FileType, kTestCode);
  // A .tga file holding another format: the Targa load fails or is refused, the content
  // names the format and the second try succeeds.
  view.notes.clear();
  ASSERT_TRUE(io.LoadFromFile(Write("p.tga", LVT(2, 2)), true));
  EXPECT_EQ(io.Params.FileType, kTestCode);
  EXPECT_EQ(view.notes.back(), lvftAfterLoad);
  // Without bCheckUnknown the extension alone decides.
  EXPECT_FALSE(io.LoadFromFile(Write("q.dat", LVT(2, 2)), false));
  EXPECT_EQ(view.notes.back(), lvftAborted);
  // Detection by content straight away.
  EXPECT_TRUE(io.LoadFromFileAuto(Write("r.tga", LVT(2, 2))));
  EXPECT_TRUE(io.LoadFromFile(Write("s.bin", LVT(2, 2)), TIOFileType(0)));
}

// Whatever makes the name unusable, the caller must see one outcome: a false result without an
// exception, the abort flag, lvftAborted as the last note, progress at 100 and a finish call.
TEST_F(Dispatcher, NothingKnownEndsAbortedWithProgressAndFinish) {
  struct Case {
    const char* what;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"headerless pixel data", Write("dump.bmpraw", Bytes(300, 0x20))},
      {"empty name", ""},
      {"missing file without extension", lvtest::TempPath("nothing-here")},
      {"internet address", "https://example.org/a.png"},
      {"portable device", "WPD:/phone/DCIM/a.jpg"},
      {"device path", "\\\\?\\usb#vid/a.jpg"},
  };
  for (const auto& c : cases) {
    view.notes.clear();
    w.progress.clear();
    w.finished = 0;
    EXPECT_FALSE(io.LoadFromFile(c.name, true)) << c.what;
    EXPECT_TRUE(io.Aborting) << c.what;
    ASSERT_FALSE(view.notes.empty()) << c.what;
    EXPECT_EQ(view.notes.back(), lvftAborted) << c.what;
    EXPECT_EQ(w.progress.back(), 100) << c.what;
    EXPECT_GE(w.finished, 1) << c.what;
  }
  EXPECT_FALSE(io.LoadFromFile(std::string(), TIOFileType(0)));
  EXPECT_FALSE(io.LoadFromFileFormat(Write("t.lvt", LVT(1, 1)), 0));
}

TEST_F(Dispatcher, PictureInsideAnArchiveIsUnreadable) {
  std::string zip = Write("set.zip", Bytes{'P', 'K', 3, 4});
  EXPECT_FALSE(io.LoadFromFile(zip + "/inner.lvt", true));
  EXPECT_EQ(view.notes.back(), lvftAborted);
}

// The record starts with leftovers from another picture. A refused load must wipe them, or the
// caller would take the old name and caption for those of doc.ps.
TEST_F(Dispatcher, WriteOnlyPostScriptClearsTheRecordAndIsRefused) {
  io.Params.IPTC_Info.AddStringItem(2, 120, "old");
  io.Params.Filename = "old.png";
  io.Params.FileType = ioPNG;
  std::string ps = Write("doc.ps", [] {
    std::string t = "%!PS-Adobe-3.0\n%%BoundingBox: 0 0 10 10\nshowpage\n";
    return Bytes(t.begin(), t.end());
  }());
  EXPECT_FALSE(io.LoadFromFile(ps, true));
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(io.Params.IPTC_Info.Count(), 0);
  EXPECT_EQ(io.Params.Filename, "");
  EXPECT_EQ(io.Params.FileType, 0);
  EXPECT_EQ(view.notes.back(), lvftAborted);
}

// Which formats lack a reader depends on the build, so the test walks the registry for them
// instead of naming them.
TEST_F(Dispatcher, RegisteredCodeWithoutABuiltReaderIsRefusedNeverAccepted) {
  std::string f = Write("x.bin", LVT(2, 2));
  int tried = 0;
  for (int i = 0; i < GetFileFormatCount(); ++i) {
    const TLvFileFormatInfo* info = GetFileFormat(i);
    TIOFileType c = info->FileType;
    // ioLVV and ioALL are left out because they raise an exception instead, as
    // VectorObjectsAreUnavailable shows.
    if (!info->InternalFormat || !info->ReadFunction || FindFormatLoader(c) || c == ioLVV || c == ioALL) continue;
    ++tried;
    view.notes.clear();
    EXPECT_FALSE(io.LoadFromFile(f, c)) << c;
    EXPECT_TRUE(io.Aborting) << c;
    // A single note means the refusal came before lvftBeforeLoad was sent.
    EXPECT_EQ(view.notes, std::vector<TLvIOWorkType>{lvftAborted}) << c;
    TLvReadOnlyMemoryStream s(f.data(), 1);
    EXPECT_FALSE(io.LoadFromStream(s, c)) << c;
  }
  // GTEST_SKIP returns from the test, so the checks below run only when some format had no reader.
  if (tried == 0) GTEST_SKIP() << "every registered format has a reader";
  // The load operation of one format answers the same way.
  for (TIOFileType c : {ioWMF, ioPDF, ioAVI, ioDICOM}) {
    if (!FindFormatLoader(c)) {
      EXPECT_FALSE(io.LoadFromFileFormatOp(f, c)) << c;
    }
  }
  if (!FindFormatLoader(ioTIFF)) {
    EXPECT_EQ(io.LoadFromFileTIFF(f), -1);
  }
  if (!FindFormatLoader(ioGIF)) {
    EXPECT_EQ(io.LoadFromFileGIF(f), -1);
  }
  // Unregistered codes: nothing to run.
  EXPECT_FALSE(io.LoadFromFile(f, TIOFileType(4242)));
}

TEST_F(Dispatcher, ExplicitRawBitmapCodeRunsTheRawReader) {
  ASSERT_NE(FindFormatLoader(ioBMPRAW), nullptr);
  // The caller describes the layout by allocating the container.
  ASSERT_TRUE(bmp.Allocate(2, 1, lv24RGB));
  // The file has no header. Its six bytes fill the 2 x 1 container: 10, 20, 30 for the first pixel
  // and 40, 50, 60 for the second, in red, green, blue order.
  std::string f = Write("dump.bmpraw", Bytes{10, 20, 30, 40, 50, 60});
  ASSERT_TRUE(io.LoadFromFile(f, ioBMPRAW));
  EXPECT_EQ(io.Params.FileType, ioBMPRAW);
  EXPECT_EQ(io.Params.Filename, f);
  TRGB second = bmp.PixelRGB(1, 0);
  EXPECT_EQ(second.r, 40);
  EXPECT_EQ(second.b, 60);
}

TEST_F(Dispatcher, VectorObjectsAreUnavailable) {
  std::string f = Write("drawing.lvv", Bytes{'L', 'V', 'V', '1'});
  try {
    io.LoadFromFile(f, true);
    FAIL() << "no error";
  } catch (const ELvException& e) {
    EXPECT_STREQ(e.what(), "LvVect is Unavailable");
  }
  TLvReadOnlyMemoryStream s(f.data(), 1);
  EXPECT_THROW(io.LoadFromStream(s, ioALL), ELvException);
}

TEST_F(Dispatcher, ImageIndexSuffix) {
  std::string f = Write("multi.lvt", LVT(2, 2));
  ASSERT_TRUE(io.LoadFromFile(f + "::3", true));
  EXPECT_EQ(gSeenIndex, 3);
  EXPECT_EQ(io.Params.TIFF_ImageIndex(), 3);
  EXPECT_EQ(io.Params.Filename, f);

  // "::" is legal in file names: a name that exists is taken whole.
  io.Params.SetImageIndex(0);
  std::string odd = Write("clip::2", LVT(2, 2));
  ASSERT_TRUE(io.LoadFromFile(odd, true));
  // The index was put back to 0 first, so 0 shows that "::2" stayed part of the name; a split
  // would have given 2.
  EXPECT_EQ(gSeenIndex, 0);
  EXPECT_EQ(io.Params.Filename, odd);
  std::string odd2 = Write("a::b.lvt", LVT(2, 2));
  ASSERT_TRUE(io.LoadFromFile(odd2 + "::1", true));
  EXPECT_EQ(gSeenIndex, 1);
  EXPECT_EQ(io.Params.Filename, odd2);
  // A tail that is no number is part of the name, which names nothing.
  EXPECT_FALSE(io.LoadFromFile(f + "::x", true));
}

TEST_F(Dispatcher, ReaderErrorsAndAbortsReachTheCaller) {
  std::string broken = Write("broken.lvt", LVT(3, 2, 'E'));
  view.notes.clear();
  EXPECT_THROW(io.LoadFromFile(broken, true), ELvException);
  EXPECT_EQ(view.notes.back(), lvftAfterLoad);  // the finish still runs
  EXPECT_EQ(io.ProgressTask, lvtUnknown);

  // The user's stop request from the progress handler.
  io.OnProgress = [this](void*, int per) {
    if (per > 0 && per < 100) io.Aborting = true;
  };
  // With 50 rows each row adds 2 percent, so the stop comes long before the last one. Passing
  // false keeps the content check from starting a second attempt.
  EXPECT_FALSE(io.LoadFromFile(Write("long.lvt", LVT(2, 50)), false));
  EXPECT_TRUE(io.Aborting);
  // Errors inside the progress handler are swallowed.
  io.OnProgress = [](void*, int) { throw std::runtime_error("handler"); };
  // Aborting is still true from the stopped load; this one must clear it as well as survive the
  // handler.
  EXPECT_TRUE(io.LoadFromFile(Write("ok.lvt", LVT(2, 5)), false));
}

TEST_F(Dispatcher, AutoAdjustDPIStretchesTheCoarserAxis) {
  Bytes b = LVT(3, 2);
  b[8 + 3] = 50;  // row 1 starts with 50
  std::string f = Write("dpi.lvt", b);
  gDpiX = 200;
  gDpiY = 100;
  io.AutoAdjustDPI = true;
  ASSERT_TRUE(io.LoadFromFile(f, true));
  // Put back before the size checks, whose ASSERTs would leave the test on failure and pass the
  // values on.
  gDpiX = gDpiY = -1;
  ASSERT_EQ(bmp.Width(), 3);
  // At 200 x 100 dpi the rows are the coarser axis: the height doubles from 2 to 4 and the
  // vertical resolution becomes 200, so the printed size is unchanged.
  ASSERT_EQ(bmp.Height(), 4);
  EXPECT_EQ(io.Params.DpiX(), 200);
  EXPECT_EQ(io.Params.DpiY(), 200);
  // Each stored row appears twice, 7 7 50 50, so rows are repeated and not blended.
  EXPECT_EQ(bmp.GetScanline(1)[0], 7);
  EXPECT_EQ(bmp.GetScanline(2)[0], 50);
  EXPECT_EQ(bmp.GetScanline(3)[0], 50);
  // Agreeing resolutions leave the picture alone.
  io.Params.SetDpi(300);
  ASSERT_TRUE(io.LoadFromFile(f, true));
  EXPECT_EQ(bmp.Height(), 2);
}

TEST_F(Dispatcher, LoadFromStreamDetectsAtThePosition) {
  Bytes b = LVT(3, 3, 9);
  b.insert(b.begin(), 5, 0);
  TLvReadOnlyMemoryStream s(b.data(), int64_t(b.size()));
  // Five zero bytes come first, so a detection or read that started at 0 would find no signature.
  s.SetPosition(5);
  ASSERT_TRUE(io.LoadFromStream(s));
  EXPECT_EQ(io.Params.FileType, kTestCode);
  EXPECT_EQ(io.Params.Filename, "");
  EXPECT_EQ(bmp.GetScanline(0)[0], 9);
  TLvReadOnlyMemoryStream junk(b.data(), 5);
  view.notes.clear();
  EXPECT_FALSE(io.LoadFromStream(junk));
  EXPECT_EQ(view.notes.back(), lvftAborted);
}

TEST_F(Dispatcher, ParameterProbeReadsNoPixels) {
  std::string f = Write("probe.lvt", LVT(6, 4));
  view.notes.clear();
  ASSERT_TRUE(io.ParamsFromFile(f));
  EXPECT_TRUE(gSawParamsOnly);
  EXPECT_EQ(io.Params.Width, 6);
  EXPECT_EQ(io.Params.Height, 4);
  EXPECT_EQ(io.Params.FileType, kTestCode);
  EXPECT_EQ(io.Params.Filename, f);
  EXPECT_TRUE(bmp.IsEmpty());
  EXPECT_EQ(view.notes, std::vector<TLvIOWorkType>{lvftAfterOther});
  // A stream has no name: the record keeps the file name it holds.
  Bytes wide = LVT(9, 2);
  TLvReadOnlyMemoryStream s(wide.data(), int64_t(wide.size()));
  ASSERT_TRUE(io.ParamsFromStream(s));
  EXPECT_EQ(io.Params.Width, 9);
  EXPECT_EQ(io.Params.Filename, f);
  // A reader that fails leaves no format behind.
  EXPECT_FALSE(io.ParamsFromFile(Write("bad.lvt", Bytes{'n', 'o'}), kTestCode));
  // The record held kTestCode from the probes before, and the same code was passed in; it must
  // still end at 0.
  EXPECT_EQ(io.Params.FileType, 0);
  EXPECT_FALSE(io.ParamsFromFile(Write("bad.dat", Bytes{'n', 'o'})));
}

// Real pictures under wrong names.
TEST(DispatcherFiles, WrongExtensionsAreMendedByContent) {
  struct Case {
    const char* make;  // ImageMagick output format
    const char* name;  // the name it is saved under
    TIOFileType expected;
  };
  const Case cases[] = {
      {"png", "really-png.jpg", ioPNG},
      {"png", "really-png.dat", ioPNG},
      {"bmp3", "really-bmp.tga", ioBMP},
      {"tga", "really-tga.pcx", ioTGA},
      {"ppm", "really-ppm.bin", ioPXM},
  };
  for (const auto& c : cases) {
    ASSERT_NE(FindFormatLoader(c.expected), nullptr) << c.name;
    std::string path = lvtest::TempPath(c.name);
    // The format prefix before the colon overrides the file extension in ImageMagick, so name and
    // content disagree on purpose.
    ASSERT_EQ(lvtest::Run("convert -size 5x4 gradient:red-blue -depth 8 " + std::string(c.make) + ":'" + path + "'"), 0);
    TLvBitmap b;
    TImageIO io(&b);
    ASSERT_TRUE(io.LoadFromFile(path, true)) << c.name;
    EXPECT_EQ(io.Params.FileType, c.expected) << c.name;
    EXPECT_EQ(b.Width(), 5) << c.name;
    EXPECT_EQ(b.Height(), 4) << c.name;
    EXPECT_EQ(io.Params.Filename, path) << c.name;
  }
}

TEST(DispatcherFiles, ImageIndexSuffixPicksTheFrame) {
  ASSERT_NE(FindFormatLoader(ioGIF), nullptr);
  std::string gif = lvtest::TempPath("three.gif");
  ASSERT_EQ(lvtest::Run("convert -size 4x4 xc:red xc:lime xc:blue '" + gif + "'"), 0);
  TLvBitmap b;
  TImageIO io(&b);
  ASSERT_TRUE(io.LoadFromFile(gif + "::2", true));
  EXPECT_EQ(io.Params.ImageIndex(), 2);
  EXPECT_EQ(io.Params.Filename, gif);
  EXPECT_EQ(io.Params.ImageCount(), 3);
  TRGB c = b.PixelRGB(1, 1);
  EXPECT_EQ(c.b, 255);
  EXPECT_EQ(c.r, 0);
}

TEST(DispatcherDestinations, MissingBitmapsAndBadWorkKinds) {
  EnsureTestFormat();
  std::string f = Write("d.lvt", LVT(1, 1));
  TImageIO none;
  EXPECT_FALSE(none.LoadFromFile(f, true));  // no destination: nothing to do
  try {
    none.LoadFromFileFormatOp(f, ioBMP);
    FAIL() << "no error";
  } catch (const ELvException& e) {
    EXPECT_STREQ(e.what(), "Bitmap is not valid");
  }
  RecordingView empty;  // a view whose current layer holds no bitmap
  TImageIO bound(static_cast<TLvIOView*>(&empty));
  try {
    // The view returns null for its bitmap, and the message tells this case from an IO with no
    // destination.
    bound.LoadFromFileFormatOp(f, ioBMP);
    FAIL() << "no error";
  } catch (const ELvException& e) {
    EXPECT_STREQ(e.what(), "Active layer does not contain a bitmap");
  }
  TLvBitmap b;
  TImageIO io(&b);
  try {
    io.NotifyWorkStart(lvftAfterLoad);
    FAIL() << "no error";
  } catch (const ELvException& e) {
    EXPECT_STREQ(e.what(), "Unexpected Error (#11021)");
  }
  // An IO on a plain bitmap loads into it.
  ASSERT_TRUE(io.LoadFromFile(f, true));
  EXPECT_EQ(b.Width(), 1);
  // A file that cannot be opened raises the stream's error.
  EXPECT_THROW(io.LoadFromFile(lvtest::TempPath("gone.lvt"), TIOFileType(kTestCode)), ELvException);
}

}  // namespace
