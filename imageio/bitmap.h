#pragma once
// TLvBitmap, the image container every reader fills, and TLvMask, through which readers
// hand transparency back to the load dispatcher.
#include <cstdint>
#include <memory>
#include <vector>

enum TLvPixelFormat {
  lvNull = 0,
  lv1g,
  lv8p,
  lv8g,
  lv16g,
  lv24RGB,
  lv32f,
  lvCMYK,
  lv48RGB,
  lvCIELab,
  lv32RGB
};

#pragma pack(push, 1)
struct TRGB {
  uint8_t b, g, r;
  bool operator==(const TRGB&) const = default;
};
struct TRGBA {
  uint8_t b, g, r, a;
};
struct TRGB48 {
  uint16_t r, g, b;
};
struct TCMYK {
  uint8_t c, m, y, k;
};
struct TCIELab {
  uint8_t l;
  int8_t a, b;
};
#pragma pack(pop)

// A 0xBBGGRR colour, as a type of its own so that it does not mix with fill values.
struct TLvColor {
  uint32_t value;
};

enum TLvAlphaLocation { iaAlphaChannel, iaRGBA };
enum TLvBitmapOrigin { lvboBOTTOMLEFT, lvboTOPLEFT };
enum TLvLocation { lvMemory, lvFile, lvTBitmap };
enum TLvDitherMethod { lvThreshold, lvOrdered };

int BitCountOf(TLvPixelFormat f);
int ChannelCountOf(TLvPixelFormat f);
const char* PixelFormatName(TLvPixelFormat f);

class TLvMask {
 public:
  // bitsPerPixel is 1 (1 = opaque) or 8 (alpha values). Answers false for sizes <= 0,
  // or when the memory cannot be had.
  bool Allocate(int width, int height, int bitsPerPixel);
  int Width() const { return width_; }
  int Height() const { return height_; }
  int BitsPerPixel() const { return bpp_; }
  int64_t RowLen() const { return rowLen_; }
  uint8_t* GetScanline(int row) { return data_.data() + row * rowLen_; }
  const uint8_t* GetScanline(int row) const { return data_.data() + row * rowLen_; }
  bool IsEmpty() const { return width_ <= 0 || height_ <= 0; }
  void Fill(uint8_t value);
  bool Full = false;

 private:
  int width_ = 0, height_ = 0, bpp_ = 1;
  int64_t rowLen_ = 0;
  std::vector<uint8_t> data_;
};

class TLvBitmapStorage;  // where the pixel rows live (memory block, mapped file, legacy)

class TLvBitmap {
 public:
  TLvBitmap();
  ~TLvBitmap();
  TLvBitmap(const TLvBitmap&) = delete;
  TLvBitmap& operator=(const TLvBitmap&) = delete;

  // Sizes the container. FillValue -1 leaves the pixels unspecified; clNone (0x1FFFFFFF)
  // fills white with alpha 0; Alpha < 255 fills the alpha channel. Answers false for an
  // empty size, lvNull, sizes that overflow, or memory that cannot be had. Raises
  // ELvException above the global MaxImagePixels, and for formats the legacy storage refuses.
  bool Allocate(int ImageWidth, int ImageHeight, TLvPixelFormat ImagePixelFormat,
                double FillValue = -1, int Alpha = 255);
  bool Allocate(int ImageWidth, int ImageHeight, TLvColor FillColor, int Alpha);

  // Row 0 is the top row. For file-backed storage the address is valid until the next call.
  // Rows shared with another container (see Assign) are copied before the first write
  // through this form; reading goes through the const form, which never copies.
  uint8_t* GetScanline(int Row);
  const uint8_t* GetScanline(int Row) const;

  int Width() const { return width_; }
  int Height() const { return height_; }
  TLvPixelFormat PixelFormat() const { return format_; }
  void SetPixelFormat(TLvPixelFormat f);  // converts the pixels
  int BitCount() const { return BitCountOf(format_); }
  int ChannelCount() const { return ChannelCountOf(format_); }
  int64_t RowLen() const { return rowLen_; }
  int BitAlignment() const { return bitAlignment_; }
  void SetBitAlignment(int bits);
  bool IsEmpty() const { return width_ <= 0 || height_ <= 0; }

  TRGB Palette(int index) const;
  void SetPalette(int index, TRGB color);
  const TRGB* PaletteData() const { return palette_.data(); }
  int PaletteUsed() const { return paletteUsed_; }
  void SetPaletteUsed(int n) { paletteUsed_ = n; }

  TLvBitmap* AlphaChannel();  // created on demand, filled with 255
  bool HasAlphaChannel(bool Validate = false);
  void RemoveAlphaChannel(bool Merge = false, uint32_t BackgroundColor = 0xFFFFFF);
  void CopyFromTLvMask(const TLvMask* Source);
  void Fill(double value);

  // Makes this container a copy of Source (pixels, palette, alpha channel). Where the two
  // lay out their rows alike, the rows are shared until either side writes to them, so a
  // copy costs no time and no memory until then. A decoder that writes rows from several
  // threads gets them from Allocate, which always leaves them unshared.
  void Assign(const TLvBitmap& Source);
  // Pixel at (x, y) as shown, in blue-green-red order (every format's display rule).
  TRGB PixelRGB(int x, int y) const;
  // Row `y` as shown, `Width()` TRGB entries (same display rule as PixelRGB).
  void RowRGB(int y, TRGB* out) const;

  bool IsAlpha() const { return isAlpha_; }
  TLvAlphaLocation AlphaLocation() const { return alphaLocation_; }
  void SetAlphaLocation(TLvAlphaLocation l) { alphaLocation_ = l; }
  TLvBitmapOrigin Origin() const { return origin_; }
  void SetOrigin(TLvBitmapOrigin o) { origin_ = o; }
  TLvLocation Location() const { return location_; }
  // Choosing lvTBitmap makes this the view's legacy storage with its format rules.
  void SetLocation(TLvLocation l);
  TLvDitherMethod DefaultDitherMethod = lvThreshold;
  // The sample values shown as black and as white, for readers that leave the samples in
  // their own units (DICOM's black-and-white range mode); both 0 when unused.
  double BlackValue = 0;
  double WhiteValue = 0;
  bool Full = false;
  bool Modified = false;

 private:
  // Drops the pixels and the alpha channel: the picture is empty afterwards.
  void MakeEmpty();
  bool Reserve();
  // Gives this container rows of its own when they are shared (a copy, or fresh rows when
  // the caller overwrites them all); false when the memory cannot be had.
  bool Unshare(bool keepRows = true);
  void ConvertRowToRGB(const uint8_t* src, TRGB* out) const;
  int width_ = 0, height_ = 0;
  TLvPixelFormat format_ = lvNull;
  int64_t rowLen_ = 0;
  int bitAlignment_ = 32;
  bool allocated_ = false;
  std::vector<TRGB> palette_;
  int paletteUsed_ = 256;
  std::unique_ptr<TLvBitmap> alpha_;
  bool isAlpha_ = false;
  TLvAlphaLocation alphaLocation_ = iaAlphaChannel;
  TLvBitmapOrigin origin_ = lvboBOTTOMLEFT;
  TLvLocation location_ = lvFile;
  std::shared_ptr<TLvBitmapStorage> storage_;
};
