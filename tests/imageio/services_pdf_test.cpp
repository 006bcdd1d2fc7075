// PDF pages through poppler: documents written here, checked against pdftoppm at the same
// size, page choice, encryption and damage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imageio/bitmap.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "support/testutil.h"

using namespace lvtest;

namespace {

// Builds small PDF files as text, loads their pages through TImageIO and compares the pixels with
// what pdftoppm draws from the same file. WritePDF lays out the objects and returns a path; Load
// reads one page of it into a Loaded, and Pdftoppm renders the matching page for ReadPAM to bring
// back. Page indices count from 0 on the loading side and are shifted by one for the tool. The
// second test feeds bad indices, locked files and broken bytes, and looks at the load status
// instead of pixels.
std::string Q(const std::string& s) { return "'" + s + "'"; }

struct Page {
  int width, height;     // points
  std::string content;   // the page's drawing operators
};

// A small PDF with one content stream a page and a correct cross-reference table.
std::string WritePDF(const std::string& name, const std::vector<Page>& pages) {
  std::vector<std::string> objs;
  std::string kids;
  const int n = int(pages.size());
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  // Objects are numbered by their place in objs, from 1: catalog 1, page tree 2, then page i at 3
  // + 2i and its content at 4 + 2i. Two pages take 3 to 6, so the push order below must not
  // change.
  for (int i = 0; i < n; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  objs.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  for (int i = 0; i < n; ++i) {
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(pages[i].width) + " " +
                   std::to_string(pages[i].height) + "] /Contents " + std::to_string(4 + 2 * i) + " 0 R >>");
    // Length counts the content alone, without the line breaks that set it off from the stream
    // keywords.
    objs.push_back("<< /Length " + std::to_string(pages[i].content.size()) + " >>\nstream\n" + pages[i].content +
                   "\nendstream");
  }
  // Pushed last, so that objs.size() is its object number in the trailer: 7 for two pages.
  objs.push_back("<< /Title (Two shapes) /Author (Lorvane tests) >>");
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    // Taken before the object is appended, so it is the byte where "N 0 obj" starts.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  // The table also counts object 0, the head of the free list, hence one entry more than there are
  // objects.
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[24];
    // A cross-reference entry is exactly 20 bytes, with the space before the line break counted;
    // readers may seek by that size.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R /Info " +
         std::to_string(objs.size()) + " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  std::string path = TempPath(name);
  WriteFileBytes(path, std::vector<uint8_t>(out.begin(), out.end()));
  return path;
}

// A red box and a blue disc (curves, so the edges are smoothed), and a green box on page 2.
std::string TwoPages() {
  // Four Bezier quarters around (120, 50) with radius 30; the control points lie 16.6 from the
  // ends, about 0.5523 x 30.
  const std::string disc =
      "0 0 1 rg 150 50 m 150 66.6 136.6 80 120 80 c 103.4 80 90 66.6 90 50 c 90 33.4 103.4 20 120 20 c "
      "136.6 20 150 33.4 150 50 c f";
  return WritePDF("two.pdf", {{200, 100, "1 0 0 rg 10 10 60 40 re f " + disc}, {100, 150, "0 1 0 rg 20 30 50 80 re f"}});
}

// The bitmap comes first because io is given its address; it is also destroyed after io.
struct Loaded {
  TLvBitmap bmp;
  TImageIO io{&bmp};
  bool ok = false;
};

std::unique_ptr<Loaded> Load(const std::string& path, int index, int w = 0, int h = 0) {
  auto l = std::make_unique<Loaded>();
  l->io.Params.SetImageIndex(index);
  // One positive side is enough to ask for scaling; the other then stays 0.
  if (w > 0 || h > 0) {
    l->io.Params.AutoScaleImport = true;
    l->io.Params.LoadToWidth = w;
    l->io.Params.LoadToHeight = h;
  }
  l->ok = l->io.LoadFromFile(path, true);
  return l;
}

// The tool counts pages from 1, and with -singlefile it writes base.ppm with no page number added.
RGBA Pdftoppm(const std::string& pdf, int page, const std::string& sizeArgs) {
  std::string base = TempPath("oracle-p" + std::to_string(page));
  std::string cmd = "pdftoppm -f " + std::to_string(page + 1) + " -l " + std::to_string(page + 1) +
                    " -singlefile " + sizeArgs + " " + Q(pdf) + " " + Q(base);
  if (lvtest::Run(cmd) != 0) throw std::runtime_error("pdftoppm failed");
  return ReadPAM(base + ".ppm");
}

}  // namespace

TEST(PDF, PagesMatchPdftoppmAtTheirOwnSizeAndAtTheTargetSize) {
  if (!HaveTool("pdftoppm")) GTEST_SKIP() << "pdftoppm missing";
  std::string pdf = TwoPages();
  // A point is 1/72 inch, and part pixels round up: 200 x 300 / 72 = 833.3 gives 834, while 150
  // points give exactly 625. With width 60, the 100 x 150 page becomes 60 x 90.
  struct Case {
    int page, w, h;
    const char* oracleArgs;
    int wantW, wantH;
  } cases[] = {
      // 200 x 100 points at the default 300 dpi.
      {0, 0, 0, "-r 300", 834, 417},
      {1, 0, 0, "-r 300", 417, 625},
      {0, 300, 120, "-scale-to-x 300 -scale-to-y 120", 300, 120},
      // One side given: the other keeps the page's proportions.
      {1, 60, 0, "-scale-to-x 60 -scale-to-y 90", 60, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.page) + " " + c.oracleArgs);
    auto l = Load(pdf, c.page, c.w, c.h);
    ASSERT_TRUE(l->ok) << l->io.LoadStatus().Text();
    EXPECT_EQ(l->io.Params.FileType, ioPDF);
    EXPECT_EQ(l->io.Params.ImageCount(), 2);
    ASSERT_EQ(l->bmp.Width(), c.wantW);
    ASSERT_EQ(l->bmp.Height(), c.wantH);
    RGBA want = Pdftoppm(pdf, c.page, c.oracleArgs);
    ASSERT_EQ(want.width, c.wantW);
    EXPECT_LE(MaxDiff(FromBitmap(l->bmp), want, false), 1);
  }
  auto l = Load(pdf, 0);
  EXPECT_EQ(l->io.Params.PDF_Title, "Two shapes");
  EXPECT_EQ(l->io.Params.PDF_Author, "Lorvane tests");
  EXPECT_EQ(l->io.Params.DpiX(), 300);
}

TEST(PDF, MissingPagesEncryptionAndDamageFailWithTheirReasons) {
  std::string pdf = TwoPages();
  // The document has pages 0 and 1, so 2 is the first index past the end.
  for (int bad : {2, -1}) {
    auto l = Load(pdf, bad);
    EXPECT_FALSE(l->ok);
    EXPECT_EQ(l->io.LoadStatus().Result, lvlrInvalidData) << bad;
    EXPECT_NE(l->io.LoadStatus().Message.find("page"), std::string::npos);
  }
  if (HaveTool("qpdf")) {
    std::string locked = TempPath("locked.pdf");
    // The first password is the user's, needed to open the file; the loader is given none.
    ASSERT_EQ(lvtest::Run("qpdf --encrypt secret secret 256 -- " + Q(pdf) + " " + Q(locked)), 0);
    auto l = Load(locked, 0);
    EXPECT_FALSE(l->ok);
    EXPECT_EQ(l->io.LoadStatus().Result, lvlrUnsupported);
    EXPECT_NE(l->io.LoadStatus().Message.find("encrypted"), std::string::npos);
    // With an empty user password the document opens as any other.
    std::string open = TempPath("owner-only.pdf");
    ASSERT_EQ(lvtest::Run("qpdf --encrypt '' owner 256 -- " + Q(pdf) + " " + Q(open)), 0);
    EXPECT_TRUE(Load(open, 1)->ok);
  }
  // A page box of 10^24 points is too large, not a number no integer holds (the offsets after
  // the box move; poppler finds the objects again).
  {
    const std::string wide = WritePDF("wide-box.pdf", {{1000000000, 9, ""}});
    std::vector<uint8_t> b = lvtest::ReadFileBytes(wide);
    std::string text(b.begin(), b.end());
    // The first match is the page box, which precedes the table. The number is patched in as text
    // because Page holds its sizes as int; it adds 15 bytes.
    text.replace(text.find("1000000000"), 10, "1000000000000000000000000");
    WriteFileBytes(wide, std::vector<uint8_t>(text.begin(), text.end()));
    auto w = Load(wide, 0);
    EXPECT_FALSE(w->ok);
    EXPECT_EQ(w->io.LoadStatus().Result, lvlrTooLarge) << w->io.LoadStatus().Text();
  }
  std::string junk = TempPath("junk.pdf");
  WriteFileBytes(junk, {'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n', 'x', 'y'});
  auto l = Load(junk, 0);
  EXPECT_FALSE(l->ok);
  EXPECT_TRUE(l->io.LoadStatus().Failed());
}
