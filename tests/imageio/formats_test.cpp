// The format table and what is derived from it: the registry rows, the detection order, the
// dispatcher's rows and the Open dialog's filter must stay the documented ones whatever rows
// are added.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "imageio/formats.h"
#include "imageio/loaders.h"
#include "imageio/registry.h"

namespace {

TEST(FormatTable, OpenFilterIsTheDocumentedOne) {
  std::string filter;
  for (const auto& [description, mask] : LvOpenFilter()) filter += description + "|" + mask + "|";
  EXPECT_EQ(filter,
            "All Supported File Types|*.psd;*.tif;*.gif;*.jpg;*.pcx;*.bmp;*.ico;*.cur;*.png;*.wmf;*.emf;*.tga;"
            "*.pxm;*.jp2;*.j2k;*.avi;*.wbmp;*.ps;*.pdf;*.dcx;*.raw;*.bmpraw;*.wmv;*.mpg;*.psd;*.lvv;*.lyr;*.hdp;"
            "*.wdp|"
            "Adobe PSD Image (PSD)|*.psd|TIFF Bitmap (TIF)|*.tif|CompuServe Bitmap (GIF)|*.gif|"
            "JPeg Bitmap (JPG)|*.jpg|PaintBrush (PCX)|*.pcx|Windows Bitmap (BMP)|*.bmp|"
            "Windows Icon (ICO)|*.ico|Windows Cursor (CUR)|*.cur|Portable Network Graphics (PNG)|*.png|"
            "Windows Metafile (WMF)|*.wmf|Windows Enhanced Metafile (EMF)|*.emf|Targa Bitmap (TGA)|*.tga|"
            "Portable Pixmap, GreyMap, BitMap (PXM)|*.pxm|Jpeg2000 (JP2)|*.jp2|Jpeg2000 (J2K)|*.j2k|"
            "AVI Video (AVI)|*.avi|Wireless Bitmap (WBMP)|*.wbmp|Postscript (PS)|*.ps|Adobe PDF (PDF)|*.pdf|"
            "Multipage PCX (DCX)|*.dcx|Digital Camera RAW (RAW)|*.raw|Bitmap RAW (RAW)|*.bmpraw|"
            "Windows Media (WMV)|*.wmv|Video MPEG (MPEG)|*.mpg|Adobe Photoshop PSD (PSD)|*.psd|"
            "Vectorial objects (LVV)|*.lvv|Layers (LYR)|*.lyr|Microsoft HD Photo (HDP)|*.hdp|"
            "Microsoft Media Photo (WDP)|*.wdp|");
}

// The built-in rows, in registry order, as registered without the imaging service (HD Photo
// and HEIF have libraries of their own here, which only read).
TEST(FormatTable, RegistryRowsAreTheDocumentedOnes) {
  struct Row {
    TIOFileType code;
    const char* name;
    const char* exts;
    bool read, write;
  };
  const std::vector<Row> rows = {
      {1, "TIFF Image", "TIFF;TIF;FAX;G3F;G3N", true, true},
      {2, "GIF Image", "GIF", true, true},
      {3, "JPEG Image", "JPEG;JPG;JPE;JIF;JFIF", true, true},
      {4, "PaintBrush", "PCX", true, true},
      {5, "Windows Bitmap", "BMP;DIB;RLE", true, true},
      {21, "Raw Bitmap", "", true, true},
      {6, "Windows Icon", "ICO", true, true},
      {7, "Windows Cursor", "CUR", true, false},
      {8, "Portable Network Graphics", "PNG", true, true},
      {28, "DICOM Medical Image", "DICOM;DCM;DIC;V2", true, true},
      {9, "Windows Metafile", "WMF", true, false},
      {10, "Enhanced Metafile", "EMF", true, false},
      {11, "Targa Image", "TARGA;TGA;VDA;ICB;VST", true, true},
      {12, "Portable Pixmap", "PXM;PBM;PGM;PPM", true, true},
      {16, "Wireless Bitmap", "WBMP", true, true},
      {13, "JPEG2000", "JP2", true, true},
      {14, "JPEG2000 Code Stream", "J2K;JPC;J2C", true, true},
      {17, "PostScript", "PS;EPS", false, true},
      {18, "Adobe PDF", "PDF;PDFA;EPDF", true, true},
      {19, "Multipage PCX", "DCX", true, true},
      {20, "Camera Raw Image",
       "CRW;CR2;CR3;DNG;NEF;RAW;RAF;X3F;ORF;SRF;MRW;DCR;BAY;PEF;SR2;ARW;KDC;MEF;3FR;K25;ERF;CAM;CS1;DC2;DCS;FFF;"
       "MDC;MOS;NRW;PTX;PXN;RDC;RW2;RWL;IIQ;SRW",
       true, false},
      {24, "Photoshop PSD", "PSD;PSB", true, true},
      {25, "Vector Objects File", "LVV", true, true},
      {27, "Vector Advanced File", "ALL", true, true},
      {26, "Lorvane Layers", "LVL;LORVANE;LYR", true, true},
      {31, "Scalable Vector Graphics", "SVG", true, true},
      {29, "Microsoft HD Photo", "HDP;WDP;JXR", true, false},
      {33, "High Efficiency Image File", "HEIC;HEIF;HEICS;AVCS;HEIFS;AVIF;AVIFS", true, false},
      {34, "WebP", "WEBP", true, true},
      {35, "JPEG XL", "JXL", true, false},
  };
  ASSERT_GE(GetFileFormatCount(), static_cast<int>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    const TLvFileFormatInfo* f = GetFileFormat(static_cast<int>(i));
    ASSERT_NE(f, nullptr) << i;
    EXPECT_EQ(f->FileType, rows[i].code) << i;
    EXPECT_EQ(f->FullName, rows[i].name) << i;
    EXPECT_EQ(f->Extensions, rows[i].exts) << f->FullName;
    EXPECT_EQ(f->ReadFunction != nullptr, rows[i].read) << f->FullName;
    EXPECT_EQ(f->WriteFunction != nullptr, rows[i].write) << f->FullName;
    EXPECT_TRUE(f->InternalFormat) << f->FullName;
  }
  // Anything after them was added at run time (a test's own format, say).
  for (int i = static_cast<int>(rows.size()); i < GetFileFormatCount(); ++i)
    EXPECT_FALSE(GetFileFormat(i)->InternalFormat) << GetFileFormat(i)->FullName;
}

TEST(FormatTable, DetectionRunsTheTestsInTheDocumentedOrder) {
  // 0 is the step that asks the formats added at run time.
  const std::vector<TIOFileType> order = {
      3,  2,  4,  4,  4,  1,  29, 1,  20, 8,  28, 6,  7,  11, 12, 13,
      14, 15, 19, 9,  10, 24, 26, 3,  5,  0,  20, 18, 31, 34, 33, 35, 8292,
  };
  EXPECT_EQ(LvDetectionOrder(), order);
}

TEST(FormatTable, EveryExtensionHasOneOwner) {
  std::map<std::string, TIOFileType> owner;
  for (const TLvFormatDescriptor* d : LvFormatDescriptors()) {
    std::string list = d->Extensions;
    size_t start = 0;
    while (start < list.size()) {
      size_t end = list.find(';', start);
      if (end == std::string::npos) end = list.size();
      std::string e = LvUpperCase(list.substr(start, end - start));
      auto [at, fresh] = owner.emplace(e, d->FileType);
      EXPECT_TRUE(fresh) << e << " is claimed by " << at->second << " and " << d->FileType;
      start = end + 1;
    }
  }
  // Codes are unique too: a second row of a code would never be found.
  std::set<TIOFileType> codes;
  for (const TLvFormatDescriptor* d : LvFormatDescriptors()) {
    EXPECT_TRUE(codes.insert(d->FileType).second) << d->FileType;
    for (TIOFileType also : d->AlsoCodes)
      if (also != ioUnknown) {
        EXPECT_TRUE(codes.insert(also).second) << also;
      }
  }
}

TEST(FormatTable, DispatchRowsAndLoaders) {
  // Every code of the dispatcher's table; PostScript is registered write-only and goes the
  // generic path, which refuses it.
  for (TIOFileType c : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 18, 8196, 9222, 19, 20, 24, 25, 27, 26,
                        28, 29, 32, 33, 99, 31, 34, 8292})
    EXPECT_TRUE(HasDispatchRow(c)) << c;
  EXPECT_FALSE(HasDispatchRow(ioPS));
  EXPECT_FALSE(HasDispatchRow(ioSVG2));
  EXPECT_FALSE(HasDispatchRow(ioUnknown));
  // The PDF variants load through the PDF row and are recorded as PDF.
  EXPECT_EQ(FindFormatDescriptor(ioPDF2), FindFormatDescriptor(ioPDF));
  EXPECT_EQ(FindFormatLoader(ioPDF3), FindFormatLoader(ioPDF));
  EXPECT_EQ(LvRecordedFileType(ioPDF3), ioPDF);
  EXPECT_EQ(LvRecordedFileType(ioWMV), ioWMV);
  // A built reader is found by its code; a format without one is not.
  ASSERT_NE(FindFormatLoader(ioBMP), nullptr);
  EXPECT_EQ(FindFormatLoader(ioBMP)->FileType, ioBMP);
  EXPECT_EQ(FindFormatLoader(ioPS), nullptr);
  EXPECT_EQ(FindFormatLoader(ioLVV), nullptr);
  EXPECT_EQ(LvParamsGroupPrefixes(ioDCX), std::vector<std::string>{"PCX_"});
  EXPECT_EQ(LvParamsGroupPrefixes(ioHDP), (std::vector<std::string>{"HDP_", "WIC_"}));
}

}  // namespace
