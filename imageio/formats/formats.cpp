// The format table: one descriptor a format. Everything the loading frame knows of a format
// is derived from its row here: the registry rows and their order (GetFileFormat,
// FileFormatInfoByType/ByExtension), the order of the content tests (DetectStreamFormat),
// the loader look-up (FindFormatLoader), whether the dispatcher runs the format through its
// own table or the generic path (HasDispatchRow), the field group lorvane-info shows, and
// the Open dialog's filter (LvOpenFilter).
//
// How to add a format
//   1. Write the reader in its own files under formats/ (or a service under services/):
//      `void LoadXXX(TLvLoadContext& ctx)` in a small header. A format that has no code in
//      filetypes.h yet declares `constexpr TIOFileType ioXXX = N;` in that header.
//   2. If it has a signature no test below knows, write its content test in detect.cpp as
//      one function of namespace lvdetect (declared in detect.h).
//   3. Include the reader's header below and fill its row (or add one). Fields:
//        FileType, FullName, Extensions   the registry row ("A;B;C", no dots); the first
//                                         row holding an extension claims it
//        Flags        lvfRead / lvfWrite as registered; lvfUnregistered for a code the
//                     dispatcher handles without a registry row; lvfImagingService and
//                     lvfServiceReadOnly for the imaging-service rows, with lvfOwnLibrary
//                     when a library of ours reads it without the service; lvfGenericPath
//                     when the dispatcher has no row of its own for it
//        Tests        up to three {rank, &lvdetect::Test}; the rank places the test in the
//                     detection order (the first test that answers yes names the format).
//                     Ranks in use: 100..800 stream tags, GIF, PCX, HD Photo and TIFF;
//                     900..2500 PNG to BMP; 2600 the formats added at run time; 2700 the
//                     camera RAW engine; 2800..3200 PDF, SVG, WebP, HEIF, JPEG XL,
//                     archives. Pick a free rank where the new signature cannot steal
//                     another format's files.
//        Load         &LoadXXX (null: recognised, refused as "not read by this build")
//        ParamsGroup  the prefixes of its fields in TIOParams ("PSD_"; "" for none). A new
//                     field group also joins the group list in params.h, since the record
//                     is one class made of its groups.
//        Filter       only where the Open dialog lists the format: {place, text, mask}
//        AlsoCodes    further codes that load the same way (PDF variants)
//   Nothing else in the tree changes: the tests in formats_test.cpp check the derived
//   registry, detection order and filter against the documented ones, so a row that
//   changes them by mistake fails there.
#include "../formats.h"

#include <algorithm>
#include <cstring>

#include "../detect.h"
#include "../loaders.h"

// Reader headers, one a line.
#include "bmp.h"
#include "bmpraw.h"
#include "cameraraw.h"
#include "dicom/dicom.h"
#include "gif/gif.h"
#include "ico.h"
#include "jpeg.h"
#include "jpeg2000.h"
#include "layers.h"
#include "pcx.h"
#include "png.h"
#include "psd/psd.h"
#include "pxm.h"
#include "tga.h"
#include "tiff/tiff.h"
#include "wbmp.h"
#include "../services/hdphoto.h"
#include "../services/heif.h"
#include "../services/jxl.h"
#include "../services/metafile.h"
#include "../services/pdf.h"
#include "../services/video.h"
#include "../services/webp.h"

namespace {

using namespace lvdetect;

constexpr uint32_t RW = lvfRead | lvfWrite;

// Registry order: the rows without lvfUnregistered are registered in this order.
const TLvFormatDescriptor kFormats[] = {
    {.FileType = ioTIFF, .FullName = "TIFF Image", .Extensions = "TIFF;TIF;FAX;G3F;G3N", .Flags = RW,
     .Tests = {{600, &TIFFStreamTag}, {800, &TIFFStructure}},
     .Load = &LoadTIFF, .ParamsGroup = "TIFF_",
     .Filter = {{2, "TIFF Bitmap (TIF)", "*.tif"}}},
    {.FileType = ioGIF, .FullName = "GIF Image", .Extensions = "GIF", .Flags = RW,
     .Tests = {{200, &GIFSignature}},
     .Load = &LoadGIF, .ParamsGroup = "GIF_",
     .Filter = {{3, "CompuServe Bitmap (GIF)", "*.gif"}}},
    {.FileType = ioJPEG, .FullName = "JPEG Image", .Extensions = "JPEG;JPG;JPE;JIF;JFIF", .Flags = RW,
     .Tests = {{100, &JFIFStreamTag}, {2400, &JPEGMarkerScan}},
     .Load = &LoadJPEG, .ParamsGroup = "JPEG_",
     .Filter = {{4, "JPeg Bitmap (JPG)", "*.jpg"}}},
    {.FileType = ioPCX, .FullName = "PaintBrush", .Extensions = "PCX", .Flags = RW,
     .Tests = {{300, &PCX2StreamTag}, {400, &PCXStreamTag}, {500, &PCXHeader}},
     .Load = &LoadPCX, .ParamsGroup = "PCX_",
     .Filter = {{5, "PaintBrush (PCX)", "*.pcx"}}},
    {.FileType = ioBMP, .FullName = "Windows Bitmap", .Extensions = "BMP;DIB;RLE", .Flags = RW,
     .Tests = {{2500, &BMPSignature}},
     .Load = &LoadBMP, .ParamsGroup = "BMP_",
     .Filter = {{6, "Windows Bitmap (BMP)", "*.bmp"}}},
    // Headerless pixel dumps: no extension and no signature; reached by an explicit code.
    {.FileType = ioBMPRAW, .FullName = "Raw Bitmap", .Extensions = "", .Flags = RW,
     .Load = &LoadBMPRAW, .ParamsGroup = "BMPRAW_",
     .Filter = {{22, "Bitmap RAW (RAW)", "*.bmpraw"}}},
    {.FileType = ioICO, .FullName = "Windows Icon", .Extensions = "ICO", .Flags = RW,
     .Tests = {{1100, &IconDirectory}},
     .Load = &LoadICO, .ParamsGroup = "ICO_",
     .Filter = {{7, "Windows Icon (ICO)", "*.ico"}}},
    {.FileType = ioCUR, .FullName = "Windows Cursor", .Extensions = "CUR", .Flags = lvfRead,
     .Tests = {{1200, &CursorDirectory}},
     .Load = &LoadCUR, .ParamsGroup = "CUR_",
     .Filter = {{8, "Windows Cursor (CUR)", "*.cur"}}},
    {.FileType = ioPNG, .FullName = "Portable Network Graphics", .Extensions = "PNG", .Flags = RW,
     .Tests = {{900, &PNGSignature}},
     .Load = &LoadPNG, .ParamsGroup = "PNG_",
     .Filter = {{9, "Portable Network Graphics (PNG)", "*.png"}}},
    {.FileType = ioDICOM, .FullName = "DICOM Medical Image", .Extensions = "DICOM;DCM;DIC;V2", .Flags = RW,
     .Tests = {{1000, &DICOMPreamble}},
     .Load = &LoadDICOM, .ParamsGroup = "DICOM_"},
    {.FileType = ioWMF, .FullName = "Windows Metafile", .Extensions = "WMF", .Flags = lvfRead,
     .Tests = {{1900, &WMFHeader}},
     .Load = &LoadWMF,
     .Filter = {{10, "Windows Metafile (WMF)", "*.wmf"}}},
    {.FileType = ioEMF, .FullName = "Enhanced Metafile", .Extensions = "EMF", .Flags = lvfRead,
     .Tests = {{2000, &EMFHeader}},
     .Load = &LoadEMF,
     .Filter = {{11, "Windows Enhanced Metafile (EMF)", "*.emf"}}},
    {.FileType = ioTGA, .FullName = "Targa Image", .Extensions = "TARGA;TGA;VDA;ICB;VST", .Flags = RW,
     .Tests = {{1300, &TGAHeader}},
     .Load = &LoadTGA, .ParamsGroup = "TGA_",
     .Filter = {{12, "Targa Bitmap (TGA)", "*.tga"}}},
    {.FileType = ioPXM, .FullName = "Portable Pixmap", .Extensions = "PXM;PBM;PGM;PPM", .Flags = RW,
     .Tests = {{1400, &PXMHeader}},
     .Load = &LoadPXM, .ParamsGroup = "PXM_",
     .Filter = {{13, "Portable Pixmap, GreyMap, BitMap (PXM)", "*.pxm"}}},
    {.FileType = ioWBMP, .FullName = "Wireless Bitmap", .Extensions = "WBMP", .Flags = RW,
     .Load = &LoadWBMP,
     .Filter = {{17, "Wireless Bitmap (WBMP)", "*.wbmp"}}},
    {.FileType = ioJP2, .FullName = "JPEG2000", .Extensions = "JP2", .Flags = RW,
     .Tests = {{1500, &JP2Signature}},
     .Load = &LoadJ2000, .ParamsGroup = "J2000_",
     .Filter = {{14, "Jpeg2000 (JP2)", "*.jp2"}}},
    {.FileType = ioJ2K, .FullName = "JPEG2000 Code Stream", .Extensions = "J2K;JPC;J2C", .Flags = RW,
     .Tests = {{1600, &J2KSignature}},
     .Load = &LoadJ2000, .ParamsGroup = "J2000_",
     .Filter = {{15, "Jpeg2000 (J2K)", "*.j2k"}}},
    {.FileType = ioPS, .FullName = "PostScript", .Extensions = "PS;EPS", .Flags = lvfWrite | lvfGenericPath,
     .Filter = {{18, "Postscript (PS)", "*.ps"}}},
    {.FileType = ioPDF, .FullName = "Adobe PDF", .Extensions = "PDF;PDFA;EPDF", .Flags = RW,
     .Tests = {{2800, &PDFSignature}},
     .Load = &LoadPDF, .ParamsGroup = "PDF_",
     .Filter = {{19, "Adobe PDF (PDF)", "*.pdf"}},
     .AlsoCodes = {ioPDF2, ioPDF3}},
    {.FileType = ioDCX, .FullName = "Multipage PCX", .Extensions = "DCX", .Flags = RW,
     .Tests = {{1800, &DCXDirectory}},
     .Load = &LoadDCX, .ParamsGroup = "PCX_",
     .Filter = {{20, "Multipage PCX (DCX)", "*.dcx"}}},
    {.FileType = ioRAW, .FullName = "Camera Raw Image",
     .Extensions = "CRW;CR2;CR3;DNG;NEF;RAW;RAF;X3F;ORF;SRF;MRW;DCR;BAY;PEF;SR2;ARW;KDC;MEF;3FR;"
                   "K25;ERF;CAM;CS1;DC2;DCS;FFF;MDC;MOS;NRW;PTX;PXN;RDC;RW2;RWL;IIQ;SRW",
     .Flags = lvfRead,
     .Tests = {{810, &TIFFStructureWithMakerSignature}, {2700, &CameraRawEngine}},
     .Load = &LoadRAW, .ParamsGroup = "RAW_",
     .Filter = {{21, "Digital Camera RAW (RAW)", "*.raw"}}},
    {.FileType = ioPSD, .FullName = "Photoshop PSD", .Extensions = "PSD;PSB", .Flags = RW,
     .Tests = {{2100, &PSDHeader}},
     .Load = &LoadPSD, .ParamsGroup = "PSD_",
     .Filter = {{1, "Adobe PSD Image (PSD)", "*.psd"}, {25, "Adobe Photoshop PSD (PSD)", "*.psd"}}},
    // Vector-object files: the dispatcher raises "LvVect is Unavailable" for both codes, and
    // their content tests need the vector extension, which this system does not have.
    {.FileType = ioLVV, .FullName = "Vector Objects File", .Extensions = "LVV", .Flags = RW,
     .Filter = {{26, "Vectorial objects (LVV)", "*.lvv"}}},
    {.FileType = ioALL, .FullName = "Vector Advanced File", .Extensions = "ALL", .Flags = RW},
    {.FileType = ioLYR, .FullName = "Lorvane Layers", .Extensions = "LVL;LORVANE;LYR", .Flags = RW,
     .Tests = {{2300, &LayerFile}},
     .Load = &LoadLYR, .ParamsGroup = "LYR_",
     .Filter = {{27, "Layers (LYR)", "*.lyr"}}},
    {.FileType = ioSVG, .FullName = "Scalable Vector Graphics", .Extensions = "SVG", .Flags = RW,
     .Tests = {{2900, &SVGText}}},
    // The imaging-service rows. HD Photo is read by jxrlib here, with or without the service.
    {.FileType = ioHDP, .FullName = "Microsoft HD Photo", .Extensions = "HDP;WDP;JXR",
     .Flags = RW | lvfImagingService | lvfOwnLibrary,
     .Tests = {{700, &HDPhotoDirectory}},
     .Load = &LoadHDP, .ParamsGroup = "HDP_;WIC_",
     .Filter = {{28, "Microsoft HD Photo (HDP)", "*.hdp"}, {29, "Microsoft Media Photo (WDP)", "*.wdp"}}},
    {.FileType = ioDDS, .FullName = "DirectDraw Surface", .Extensions = "DDS", .Flags = RW | lvfImagingService},
    // HEIF and AVIF are read by libheif here, with or without the service.
    {.FileType = ioHEIF, .FullName = "High Efficiency Image File", .Extensions = "HEIC;HEIF;HEICS;AVCS;HEIFS;AVIF;AVIFS",
     .Flags = RW | lvfImagingService | lvfOwnLibrary,
     .Tests = {{3050, &HEIFBrands}},
     .Load = &LoadHEIF},
    {.FileType = ioWEBP, .FullName = "WebP", .Extensions = "WEBP", .Flags = RW | lvfServiceReadOnly,
     .Tests = {{3000, &WebPRiff}},
     .Load = &LoadWEBP},
    {.FileType = ioJXL, .FullName = "JPEG XL", .Extensions = "JXL", .Flags = lvfRead,
     .Tests = {{3100, &JXLSignature}},
     .Load = &LoadJXL},
    // Its extensions come from the WICFileTypes setting.
    {.FileType = ioOTHERWIC, .FullName = "Other Windows Images", .Extensions = "", .Flags = lvfRead | lvfImagingService},

    // ---- codes without a registry row
    // AVI is taken by its ".avi" extension in the dispatcher itself.
    {.FileType = ioAVI, .FullName = "AVI Video", .Flags = lvfRead | lvfUnregistered,
     .Tests = {{1700, &AVIRiff}},
     .Load = &LoadVideoFrame, .ParamsGroup = "AVI_",
     .Filter = {{16, "AVI Video (AVI)", "*.avi"}}},
    {.FileType = ioMPEG, .FullName = "Media File", .Extensions = "MPEG;MPG;MP4;MKV", .Flags = lvfRead | lvfUnregistered,
     .Load = &LoadVideoFrame, .ParamsGroup = "MEDIAFILE_",
     .Filter = {{24, "Video MPEG (MPEG)", "*.mpg"}}},
    {.FileType = ioWMV, .FullName = "Windows Media Video", .Extensions = "WMV", .Flags = lvfRead | lvfUnregistered,
     .Load = &LoadVideoFrame, .ParamsGroup = "MEDIAFILE_",
     .Filter = {{23, "Windows Media (WMV)", "*.wmv"}}},
    // Registered only by the optional archive library, which this system does not have.
    {.FileType = ioARCHIVE, .FullName = "Archive", .Flags = lvfRead | lvfUnregistered,
     .Tests = {{3200, &ArchiveSignature}}},
};

std::vector<std::string> SplitList(const char* list) {
  std::vector<std::string> out;
  std::string s = list ? list : "";
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find(';', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

const std::vector<const TLvFormatDescriptor*>& LvFormatDescriptors() {
  static const std::vector<const TLvFormatDescriptor*> all = [] {
    std::vector<const TLvFormatDescriptor*> v;
    for (const auto& d : kFormats) v.push_back(&d);
    return v;
  }();
  return all;
}

const TLvFormatDescriptor* FindFormatDescriptor(TIOFileType code) {
  if (code == ioUnknown) return nullptr;
  for (const auto& d : kFormats) {
    if (d.FileType == code) return &d;
    for (TIOFileType also : d.AlsoCodes)
      if (also != ioUnknown && also == code) return &d;
  }
  return nullptr;
}

const TLvFormatLoader* FindFormatLoader(TIOFileType code) {
  const TLvFormatDescriptor* d = FindFormatDescriptor(code);
  return d && d->Load ? d : nullptr;
}

bool HasDispatchRow(TIOFileType code) {
  const TLvFormatDescriptor* d = FindFormatDescriptor(code);
  return d && !(d->Flags & lvfGenericPath);
}

TIOFileType LvRecordedFileType(TIOFileType code) {
  const TLvFormatDescriptor* d = FindFormatDescriptor(code);
  return d ? d->FileType : code;
}

std::vector<std::string> LvParamsGroupPrefixes(TIOFileType code) {
  const TLvFormatDescriptor* d = FindFormatDescriptor(code);
  return d ? SplitList(d->ParamsGroup) : std::vector<std::string>{};
}

std::vector<std::pair<std::string, TIOFileType>> LvUnregisteredExtensions() {
  std::vector<std::pair<std::string, TIOFileType>> out;
  for (const auto& d : kFormats) {
    if (!(d.Flags & lvfUnregistered)) continue;
    for (const std::string& e : SplitList(d.Extensions)) out.emplace_back(e, d.FileType);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> LvOpenFilter() {
  std::vector<const TLvFilterEntry*> entries;
  for (const auto& d : kFormats)
    for (const TLvFilterEntry& f : d.Filter)
      if (f.Description) entries.push_back(&f);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const TLvFilterEntry* a, const TLvFilterEntry* b) { return a->Place < b->Place; });
  // The first choice offers every single entry's mask, in the list's order.
  std::string all;
  for (const TLvFilterEntry* f : entries) all += (all.empty() ? "" : ";") + std::string(f->Mask);
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("All Supported File Types", all);
  for (const TLvFilterEntry* f : entries) out.emplace_back(f->Description, f->Mask);
  return out;
}
