/*
 * Reads one page of a TIFF stream: the header, the page's directory, the tags that drive decoding
 * and the caller's parameter record. ReadStream runs these steps in order, because ReadHeader sets
 * the byte order and offset width that the directory reader works with, and FillParams copies
 * fields that ReadDecodingTags has filled. The pixels are then left to AssembleTIFFPage. Most
 * failures are reported through Progress, while ReadStream's own result tells only whether the
 * header and the directory were read. LoadTIFF and CountTIFFPages both go through ReadTIFFStream,
 * which makes a fresh context for each call, so no state passes from one page to the next.
 */
#include "tiff.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "../../loadcontext.h"
#include "../../settings.h"
#include "../../metadata/exif.h"
#include "tiffassemble.h"
#include "tiffjpeg.h"

namespace {

// A value from the file as a 32-bit field; what does not fit reads as 0 (absent).
int32_t ToInt32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX ? static_cast<int32_t>(v) : 0; }
// The unsigned overload needs only the upper bound: 4294967295 lies above INT32_MAX and reads as
// 0, not as -1.
int32_t ToInt32(uint64_t v) { return v <= static_cast<uint64_t>(INT32_MAX) ? static_cast<int32_t>(v) : 0; }
// The negated test also catches NaN, for which both comparisons are false. Casting NaN or an
// out-of-range double to int would be undefined behaviour.
int SafeInt(double v) {
  if (!(v > INT_MIN && v < INT_MAX)) return 0;
  return static_cast<int>(v);  // truncates toward zero
}

// For code 3, bit 0 of t4 picks the two-dimensional form: 5 gives G3FAX2D, 4 gives G3FAX1D. Codes
// 8 and 32946 keep separate names although the assembler decodes both as Deflate. An unlisted code
// becomes ioTIFF_UNKNOWN, which LoadTIFF turns into a failure when pixels are wanted.
TIOTIFFCompression MapCompression(int c, int t4) {
  switch (c) {
    case 1: return ioTIFF_UNCOMPRESSED;
    case 2: return ioTIFF_CCITT1D;
    case 3: return (t4 & 1) ? ioTIFF_G3FAX2D : ioTIFF_G3FAX1D;
    case 4: return ioTIFF_G4FAX;
    case 5: return ioTIFF_LZW;
    case 6: return ioTIFF_OLDJPEG;
    case 7: return ioTIFF_JPEG;
    case 8: return ioTIFF_DEFLATE;
    case 32773: return ioTIFF_PACKBITS;
    case 32946: return ioTIFF_ZIP;
    default: return ioTIFF_UNKNOWN;
  }
}

// Code 0 and any unlisted code share the default, so the result cannot tell them apart. The
// decoder works from the numeric tag instead.
TIOTIFFPhotometInterpret MapPhotometric(int p) {
  switch (p) {
    case 1: return ioTIFF_BLACKISZERO;
    case 2: return ioTIFF_RGB;
    case 3: return ioTIFF_RGBPALETTE;
    case 4: return ioTIFF_TRANSPMASK;
    case 5: return ioTIFF_CMYK;
    case 6: return ioTIFF_YCBCR;
    case 8: return ioTIFF_CIELAB;
    default: return ioTIFF_WHITEISZERO;
  }
}

}  // namespace

const char* TIFFCompressionName(TIOTIFFCompression c) {
  // Indexed by the enum's numeric value, so the order here has to match the declaration of
  // TIOTIFFCompression.
  static const char* kNames[] = {"ioTIFF_UNCOMPRESSED", "ioTIFF_CCITT1D", "ioTIFF_G3FAX1D", "ioTIFF_G3FAX2D",
                                 "ioTIFF_G4FAX",        "ioTIFF_LZW",     "ioTIFF_OLDJPEG", "ioTIFF_JPEG",
                                 "ioTIFF_PACKBITS",     "ioTIFF_ZIP",     "ioTIFF_DEFLATE", "ioTIFF_UNKNOWN"};
  return c >= 0 && c <= ioTIFF_UNKNOWN ? kNames[c] : "ioTIFF_UNKNOWN";
}

const char* TIFFPhotometName(TIOTIFFPhotometInterpret p) {
  static const char* kNames[] = {"ioTIFF_WHITEISZERO", "ioTIFF_BLACKISZERO", "ioTIFF_RGB",   "ioTIFF_RGBPALETTE",
                                 "ioTIFF_TRANSPMASK",  "ioTIFF_CMYK",        "ioTIFF_YCBCR", "ioTIFF_CIELAB"};
  return p >= 0 && p <= ioTIFF_CIELAB ? kNames[p] : "ioTIFF_WHITEISZERO";
}

TTIFFReaderContext::TTIFFReaderContext()
    : MainIFD(std::make_unique<TLvTIFFIFDReader>()),
      ExifIFD(std::make_unique<TLvTIFFIFDReader>()),
      GpsIFD(std::make_unique<TLvTIFFIFDReader>()),
      InteropIFD(std::make_unique<TLvTIFFIFDReader>()) {}

// Fills the byte order, the offset width and the first directory's offset, either from a header
// the caller already holds or from the stream's first 8 bytes (16 for BigTIFF). StreamBase must be
// set beforehand, since the final range check adds it to the offset.
bool TTIFFReaderContext::ReadHeader(TLvStream& Stream, const TTIFFHeader* ProvidedHeader, uint64_t& firstIFD) {
  TLvTIFFIFDReader& m = *MainIFD;
  uint16_t id = 0;
  if (ProvidedHeader) {
    id = ProvidedHeader->Id;
    m.LittleEndian = id == 0x4949;
    firstIFD = m.LittleEndian ? ProvidedHeader->PosIFD : __builtin_bswap32(ProvidedHeader->PosIFD);
    m.IsBigTIFF = false;
    m.DataPosSize = 4;
  } else {
    uint8_t b[8];
    if (Stream.Read(b, 4) != 4) return false;
    // Both bytes of a valid mark are equal (0x4949 or 0x4D4D), so it can be read before the byte
    // order is known.
    id = static_cast<uint16_t>(b[0] | (b[1] << 8));
    m.LittleEndian = id == 0x4949;
    auto w16 = [&](const uint8_t* p) {
      return m.LittleEndian ? uint16_t(p[0] | (p[1] << 8)) : uint16_t(p[1] | (p[0] << 8));
    };
    uint16_t ver = w16(b + 2);
    // Only 43 selects the BigTIFF layout. Its next four bytes must give an offset size of 8 and a
    // zero, and the 8-byte directory offset follows.
    if (ver == 43) {
      m.IsBigTIFF = true;
      m.DataPosSize = 8;
      if (Stream.Read(b, 4) != 4 || w16(b) != 8 || w16(b + 2) != 0) return false;
      if (Stream.Read(b, 8) != 8) return false;
      uint64_t v;
      std::memcpy(&v, b, 8);
      firstIFD = m.LittleEndian ? v : __builtin_bswap64(v);
    } else {
      m.IsBigTIFF = false;
      m.DataPosSize = 4;
      if (Stream.Read(b, 4) != 4) return false;
      uint32_t v;
      std::memcpy(&v, b, 4);
      firstIFD = m.LittleEndian ? v : __builtin_bswap32(v);
    }
    if (firstIFD == 0) return false;
  }
  LittleEndian = m.LittleEndian;
  if (id != 0x4949 && id != 0x4D4D) return false;
  int64_t size = Stream.Size();
  // The first comparison keeps the sum in the second from overflowing: a BigTIFF offset near 2^64
  // is refused before it is cast and added.
  return firstIFD < static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(m.StreamBase) &&
         m.StreamBase + static_cast<int64_t>(firstIFD) < size;
}

// Needs the directory loaded by ReadIFD. Answers false only when the samples differ in size; other
// odd values are replaced by defaults here or refused later by the assembler.
bool TTIFFReaderContext::ReadDecodingTags(TProgressRec& Progress) {
  TLvTIFFIFDReader& m = *MainIFD;
  // An absent tile tag reads as its default, -1.
  TileWidth = ToInt32(m.ReadInteger(322, 0, -1));
  TileLength = ToInt32(m.ReadInteger(323, 0, -1));
  ImageWidth = ToInt32(m.ReadInteger(256, 0, 0));
  ImageHeight = ToInt32(m.ReadInteger(257, 0, 0));
  // When one tile is asked for, the page takes that tile's size, so that the assembler lays the
  // tile out as a whole picture at (0, 0).
  if (RefParams->TIFF_GetTile != -1 && m.FindTAG(322) >= 0 && m.FindTAG(323) >= 0) {
    ImageWidth = TileWidth;
    ImageHeight = TileLength;
  }
  if (ImageWidth < 0) ImageWidth = 0;
  if (ImageHeight < 0) ImageHeight = 0;
  SamplesPerPixel = ToInt32(m.ReadInteger(277, 0, 1));

  // An absent tag means 1 bit, the TIFF default. A tag that is there but holds no values gives -1,
  // which the assembler refuses.
  int t = m.FindTAG(258);
  if (t < 0) {
    BitsPerSample = 1;
  } else if (m.GetDataNum(t) <= 0) {
    BitsPerSample = -1;
  } else {
    std::vector<int64_t> bits;
    // Falls back to the single item so that bits[0] exists for the comparison below.
    if (m.ReadArrayIntegers(bits, 258) == 0) bits.push_back(static_cast<int64_t>(m.GetItem(t, 0)));
    for (int64_t b : bits)
      if (b != bits[0]) {
        Progress.Fail(lvlrUnsupported, "Samples of different sizes are not read");
        return false;
      }
    BitsPerSample = ToInt32(bits[0]);
  }

  // A strip of no rows (or of a count that does not fit) means the whole height.
  RowsPerStrip = ToInt32(m.ReadInteger(278, 0, ImageHeight));
  // A page of 100 rows with a count of 0 or 500 gets 100. The assembler divides by this value, and
  // it has made sure by then that the height is at least 1.
  if (RowsPerStrip < 1 || RowsPerStrip > ImageHeight) RowsPerStrip = ImageHeight;
  SampleFormat = static_cast<uint16_t>(m.ReadInteger(339, 0, 1));
  PhotometricInterpretation = static_cast<uint16_t>(m.ReadInteger(262, 0, 2));
  PlanarConfiguration = static_cast<uint16_t>(m.ReadInteger(284, 0, 1));
  Orientation = static_cast<uint16_t>(m.ReadInteger(274, 0, 1));
  Compression = static_cast<uint16_t>(m.ReadInteger(259, 0, 1));
  Predictor = ToInt32(m.ReadInteger(317, 0, 1));
  T4Options = ToInt32(m.ReadInteger(292, 0, 0));
  T6Options = ToInt32(m.ReadInteger(293, 0, 0));
  FillOrder = ToInt32(m.ReadInteger(266, 0, 1));
  if (FillOrder != 1 && FillOrder != 2) FillOrder = 1;
  Software = m.ReadString(305, true);
  JPEGProc = ToInt32(m.ReadInteger(512, 0, 0));
  JPEGInterchangeFormat = ToInt32(m.ReadInteger(513, 0, 0));
  JPEGInterchangeFormatLength = ToInt32(m.ReadInteger(514, 0, 0));
  JPEGRestartInterval = ToInt32(m.ReadInteger(515, 0, 0));
  // The arrays hold seven entries, so further samples are left out.
  for (int i = 0; i < std::min(SamplesPerPixel, 7); ++i) {
    JPEGLosslessPredictors[i] = ToInt32(m.ReadInteger(517, i, 0));
    JPEGPointTransforms[i] = ToInt32(m.ReadInteger(518, i, 0));
    JPEGQTables[i] = ToInt32(m.ReadInteger(519, i, 0));
    JPEGDCTables[i] = ToInt32(m.ReadInteger(520, i, 0));
    JPEGACTables[i] = ToInt32(m.ReadInteger(521, i, 0));
  }
  ExtraSamples = ToInt32(m.ReadInteger(338, 0, 0));
  t = m.FindTAG(338);
  // Ten is the size of ExtraSamplesVal. Without the tag the count is 0, so the loop below never
  // uses t = -1.
  ExtraSamplesCount = t < 0 ? 0 : static_cast<int32_t>(std::clamp<int64_t>(m.GetDataNum(t), 0, 10));
  for (int i = 0; i < ExtraSamplesCount; ++i) ExtraSamplesVal[i] = ToInt32(m.GetItem(t, i));
  for (int i = 0; i < 2; ++i) {
    YCbCrSubSampling[i] = ToInt32(m.ReadInteger(530, i, 0));
    // A missing or zero factor becomes 2, the TIFF default for chroma subsampling.
    if (YCbCrSubSampling[i] == 0) YCbCrSubSampling[i] = 2;
  }
  auto count32 = [](int64_t n) { return static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX)); };
  StripOffsets_Num = count32(m.ReadArrayIntegers(StripOffsets, 273));
  StripByteCounts_Num = count32(m.ReadArrayIntegers(StripByteCounts, 279));
  TileOffsets_Num = count32(m.ReadArrayIntegers(TileOffsets, 324));
  TileByteCounts_Num = count32(m.ReadArrayIntegers(TileByteCounts, 325));
  JPEGTables = m.ReadRawData(347);
  JPEGTablesSize = static_cast<int64_t>(JPEGTables.size());

  // Photometric 2 is also the default for a missing tag. It makes no sense for a single 1-bit
  // sample, so codings 1 to 4 are read as WhiteIsZero. The assembler treats the remaining codings
  // as BlackIsZero.
  if (SamplesPerPixel == 1 && BitsPerSample == 1 && Compression >= 1 && Compression <= 4 &&
      PhotometricInterpretation == 2)
    PhotometricInterpretation = 0;

  // Colour maps and transfer functions have 2^bits entries: only 1 to 16 bits make sense,
  // and anything else would ask for an absurd table.
  const bool tableBits = BitsPerSample >= 1 && BitsPerSample <= 16;
  ColorMap.clear();
  ColorMap_Num = 0;
  if (m.FindTAG(320) >= 0 && tableBits) {
    ColorMap_Num = 1 << BitsPerSample;
    std::vector<int64_t> v;
    m.ReadArrayIntegers(v, 320);
    // Entries past the end of a short table read as 0 instead of reaching outside the vector.
    auto val = [&](int64_t i) -> int64_t { return i < static_cast<int64_t>(v.size()) ? v[i] : 0; };
    int64_t largest = 0;
    for (int64_t i = 0; i < 3 * int64_t(ColorMap_Num); ++i) largest = std::max(largest, val(i));
    // The largest entry decides for the whole map: if it is below 256 the values are taken as
    // 8-bit already, otherwise the high byte is used, so 65535 becomes 255.
    const int shift = largest < 256 ? 0 : 8;
    ColorMap.resize(ColorMap_Num);
    // The map lists all reds, then all greens, then all blues. With 8 bits, entry 5 is made from
    // values 5, 261 and 517.
    for (int i = 0; i < ColorMap_Num; ++i) {
      ColorMap[i].r = static_cast<uint8_t>(val(i) >> shift);
      ColorMap[i].g = static_cast<uint8_t>(val(i + ColorMap_Num) >> shift);
      ColorMap[i].b = static_cast<uint8_t>(val(i + 2 * int64_t(ColorMap_Num)) >> shift);
    }
  }
  TransferFunction.clear();
  Transferfunction_Num = 0;
  if (m.FindTAG(301) >= 0 && tableBits) {
    Transferfunction_Num = 1 << BitsPerSample;
    std::vector<int64_t> v;
    m.ReadArrayIntegers(v, 301);
    auto val = [&](int64_t i) { return static_cast<uint16_t>(i < static_cast<int64_t>(v.size()) ? v[i] : 0); };
    TransferFunction.resize(Transferfunction_Num);
    for (int64_t i = 0; i < Transferfunction_Num; ++i)
      TransferFunction[i] = {val(3 * i), val(3 * i + 1), val(3 * i + 2)};
  }
  return true;
}

// Copies the context into the caller's record. It runs before ReadStream's ParamsOnly exit, so a
// call without pixels still gets the full record.
void TTIFFReaderContext::FillParams(TLvStream& Stream, int numi, TIOParams& p) {
  TLvTIFFIFDReader& m = *MainIFD;
  const TLvGlobalSettings& g = LvGlobalSettings();
  p.TIFF_PhotoshopImageResources = m.ReadRawData(34377);
  p.TIFF_PhotoshopImageSourceData.clear();
  if (auto s = m.ReadRawDataAsStream(37724)) p.TIFF_PhotoshopImageSourceData = std::move(s->Bytes());
  if (p.GetMetaData) {
    p.IPTC_Info.Clear();
    std::vector<uint8_t> iptc = m.ReadValueBytes(m.FindTAG(33723));
    if (!iptc.empty()) p.IPTC_Info.LoadFromStandardBuffer(iptc.data(), static_cast<int64_t>(iptc.size()));
    p.XMP_Info.clear();
    int t = m.FindTAG(700);
    if (t >= 0 && m.GetDataNum(t) > 0 && (m.GetDataType(t) == 1 || m.GetDataType(t) == 7)) {
      std::vector<uint8_t> x = m.ReadValueBytes(t);
      p.XMP_Info.assign(x.begin(), x.end());
    }
  }
  p.ImagingAnnot = m.ReadValueBytes(m.FindTAG(32932));
  p.ImageAnnot.clear();
  // The range test keeps the cast to 16 bits from wrapping to some other tag; a setting outside
  // the range turns the lookup off.
  if (g.ObjectsTIFFTag >= 0 && g.ObjectsTIFFTag <= 0xFFFF) {
    std::vector<uint8_t> a = m.ReadValueBytes(m.FindTAG(static_cast<uint16_t>(g.ObjectsTIFFTag)));
    if (!a.empty()) p.ImageAnnot.push_back(std::move(a));
  }
  p.InputICCProfile = m.ReadValueBytes(m.FindTAG(34675));
  p.BitsPerSample = BitsPerSample;
  p.SamplesPerPixel = SamplesPerPixel;
  p.Width = p.OriginalWidth = ImageWidth;
  p.Height = p.OriginalHeight = ImageHeight;
  p.TIFF_BigTIFF = m.IsBigTIFF;
  p.TIFF_ByteOrder = LittleEndian ? ioLittleEndian : ioBigEndian;
  p.SetImageCount(numi);
  p.TIFF_Orientation = p.EXIF_Orientation = Orientation;
  p.TIFF_Compression = MapCompression(Compression, T4Options);
  p.TIFF_PhotometInterpret = MapPhotometric(PhotometricInterpretation);
  p.TIFF_PlanarConf = PlanarConfiguration;
  p.TIFF_DocumentName = m.ReadString(269, true);
  p.TIFF_ImageDescription = m.ReadString(270, true);
  p.TIFF_PageName = m.ReadString(285, true);
  p.TIFF_PageNumber = ToInt32(m.ReadInteger(297, 0, 0));
  p.TIFF_PageCount = ToInt32(m.ReadInteger(297, 1, 0));
  p.TIFF_FillOrder = FillOrder;
  p.TIFF_NewSubfileType = m.ReadInteger(254, 0, 0);
  LvReadEXIFFields(m, *ExifIFD, *GpsIFD, *InteropIFD, Stream, p);
  p.ColorMap.clear();
  if (ColorMap_Num >= 1) p.ColorMap = ColorMap;

  // The EXIF resolutions are already per inch, and keep their fractions; the position is in
  // the file's unit.
  const double factor = p.EXIF_ResolutionUnit == 3 ? 2.54 : 1;
  // Held aside and written back after UpdateDpi, so that the record ends with exactly these values
  // whatever that call stores.
  const double x = p.EXIF_XResolution, y = p.EXIF_YResolution;
  p.UpdateDpi(x, y);
  p.EXIF_XResolution = x;
  p.EXIF_YResolution = y;
  p.TIFF_XPos = SafeInt(m.ReadRational(286, 0, 0) * factor);
  p.TIFF_YPos = SafeInt(m.ReadRational(287, 0, 0) * factor);
}

bool TTIFFReaderContext::ReadStream(TLvBitmap* Bitmap, TLvStream& Stream, int& numi,
                                    const TTIFFHeader* ProvidedHeader, bool IsEXIFData, bool IsExifThumb,
                                    bool IgnoreAlpha_, bool TranslateBase, std::unique_ptr<TLvMask>& AlphaChannel_,
                                    bool ParamsOnly, TProgressRec& Progress, TIOParams& IOParams) {
  RefParams = &IOParams;
  IgnoreAlpha = IgnoreAlpha_;
  AlphaChannel = AlphaChannel_.get();
  numi = 0;
  TLvTIFFIFDReader& m = *MainIFD;
  m.Stream = &Stream;
  // Taken before the header is read, because reading moves the position. With TranslateBase, file
  // offsets count from where the TIFF data begin inside a larger stream.
  m.StreamBase = TranslateBase ? Stream.Position() : 0;
  uint64_t first = 0;
  if (!ReadHeader(Stream, ProvidedHeader, first)) {
    Progress.Fail(lvlrInvalidData, "The TIFF header is not valid");
    return false;
  }
  // Nothing is reported to Progress here; LoadTIFF words the failure from numi, and CountTIFFPages
  // only needs the number.
  if (!m.ReadIFD(IOParams.TIFF_ImageIndex(), first, numi)) return false;  // no such page

  // Replaces the page's directory with one of its sub-directories. The count goes to a dummy so
  // that numi keeps the length of the main chain; a zero or missing offset leaves the main page
  // selected.
  if (IOParams.TIFF_SubIndex >= 0) {
    int64_t sub = m.ReadInteger(330, IOParams.TIFF_SubIndex, 0);
    int dummy;
    if (sub > 0) m.ReadIFD(0, static_cast<uint64_t>(sub), dummy);
  }
  if (LvOpenEXIFDirectories(m, IsEXIFData, *ExifIFD, *GpsIFD, *InteropIFD)) IOParams.EXIF_HasEXIFData = true;

  if (!ReadDecodingTags(Progress)) return true;
  FillParams(Stream, numi, IOParams);

  // An EXIF thumbnail stored as old-style JPEG often lacks the size tags, so it passes here with
  // zeros.
  if ((IOParams.Width == 0 || IOParams.Height == 0) && !IsExifThumb) {
    Progress.Fail(lvlrInvalidData, "The page has no width or height");
    return true;
  }
  if (ParamsOnly) return true;
  if (!Bitmap) return true;
  if (IsExifThumb && IsOldStyleJPEG(*this)) {
    if (ImageWidth > 1024 || ImageHeight > 1024 || !DecodeJPEGThumbnail(*Bitmap, Stream))
      Progress.Fail(lvlrInvalidData, "The thumbnail cannot be read");
    return true;
  }
  if (IsExifThumb) Bitmap->SetLocation(lvMemory);
  AssembleTIFFPage(*this, *Bitmap, Stream, IsExifThumb, AlphaChannel_, Progress, IOParams);
  return true;
}

void ReadTIFFStream(TLvBitmap* Bitmap, TLvStream& Stream, int& numi, const TTIFFHeader* ProvidedHeader,
                    bool IsEXIFData, bool IsExifThumb, bool IgnoreAlpha, bool TranslateBase,
                    std::unique_ptr<TLvMask>& AlphaChannel, bool ParamsOnly, TProgressRec& Progress,
                    TIOParams& IOParams) {
  TTIFFReaderContext ctx;
  ctx.ReadStream(Bitmap, Stream, numi, ProvidedHeader, IsEXIFData, IsExifThumb, IgnoreAlpha, TranslateBase,
                 AlphaChannel, ParamsOnly, Progress, IOParams);
}

// Runs a parameters-only read without a bitmap and keeps just numi. Failures land in the local
// progress record and are dropped, so a bad header gives 0.
int CountTIFFPages(TLvStream& Stream) {
  TIOParams params;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  std::unique_ptr<TLvMask> alpha;
  int numi = 0;
  ReadTIFFStream(nullptr, Stream, numi, nullptr, false, false, true, true, alpha, true, progress, params);
  return numi;
}

void LoadTIFF(TLvLoadContext& ctx) {
  // The reader makes many small reads and seeks: read through a buffer unless the
  // dispatcher already gave us one.
  std::unique_ptr<TLvBufferedReadStream> buffered;
  TLvStream* s = &ctx.Stream;
  if (!dynamic_cast<TLvBufferedReadStream*>(s)) {
    buffered = std::make_unique<TLvBufferedReadStream>(ctx.Stream, 8192, LvGlobalSettings().UseRelativeStreams);
    s = buffered.get();
  }
  std::unique_ptr<TLvMask> alpha;
  int numi = 0;
  ReadTIFFStream(ctx.Bitmap, *s, numi, nullptr, false, false, false, true, alpha, ctx.ParamsOnly, ctx.Progress,
                 ctx.Params);
  // A returned mask becomes the picture's alpha channel, not the picture.
  if (alpha && ctx.Bitmap && !ctx.Progress.IsAborting()) ctx.Bitmap->AlphaChannel()->CopyFromTLvMask(alpha.get());
  // A missing page made ReadStream return without a message, so it is told here. For page 5 of a
  // file with 3, the text gives both numbers.
  const int page = ctx.Params.TIFF_ImageIndex();
  if (!ctx.Progress.IsAborting() && numi > 0 && (page < 0 || page >= numi))
    ctx.Progress.Fail(lvlrInvalidData, "The file has " + std::to_string(numi) + (numi == 1 ? " page" : " pages") +
                                           "; page " + std::to_string(page) + " does not exist");
  // A parameters-only call may succeed with an unknown coding, so that its tags can still be
  // looked at.
  if (!ctx.ParamsOnly && ctx.Params.TIFF_Compression == ioTIFF_UNKNOWN)
    ctx.Progress.Fail(lvlrUnsupported, "The page's compression is not read");
  ctx.Result = ctx.Progress.IsAborting() ? -1 : numi;
}
