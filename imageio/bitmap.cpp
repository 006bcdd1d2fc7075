/*
 * Holds pictures as rows of bytes and converts them between pixel formats. Allocate fixes the
 * geometry and Reserve finds room for the rows: one memory block, several blocks, or a mapped
 * temporary file, all behind TLvBitmapStorage. Assign lets bitmaps share one storage, and the
 * writable GetScanline and Fill call Unshare first, so a write never reaches another bitmap's
 * picture. Most conversions pass through 8-bit blue-green-red rows made by ConvertRowToRGB; a few
 * 16-bit and float pairs go directly. Transparency is a second bitmap owned by the first.
 */
#include "bitmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "colorconv.h"
#include "errors.h"
#include "settings.h"

// The enum's value is the index, here and in the two functions below, so a new format needs an
// entry at the same place in all three tables, and a wider range check if it comes after lv32RGB.
int BitCountOf(TLvPixelFormat f) {
  static const int bits[] = {0, 1, 8, 8, 16, 24, 32, 32, 48, 24, 32};
  return (f >= lvNull && f <= lv32RGB) ? bits[f] : 0;
}

int ChannelCountOf(TLvPixelFormat f) {
  static const int ch[] = {0, 1, 1, 1, 1, 3, 1, 4, 3, 3, 4};
  return (f >= lvNull && f <= lv32RGB) ? ch[f] : 0;
}

const char* PixelFormatName(TLvPixelFormat f) {
  static const char* names[] = {"lvNull", "lv1g",  "lv8p",   "lv8g",     "lv16g", "lv24RGB",
                                "lv32f",  "lvCMYK", "lv48RGB", "lvCIELab", "lv32RGB"};
  return (f >= lvNull && f <= lv32RGB) ? names[f] : "lvNull";
}

// ---- mask

bool TLvMask::Allocate(int width, int height, int bitsPerPixel) {
  // Emptied first, so a refused size or a failed allocation leaves an empty mask and not the old
  // one.
  width_ = height_ = 0;
  rowLen_ = 0;
  data_.clear();
  if (width <= 0 || height <= 0 || (bitsPerPixel != 1 && bitsPerPixel != 8)) return false;
  // Rows are padded to 32 bits: 10 pixels of 1 bit give (10 + 31) / 32 = 1 word, 4 bytes; 33
  // pixels of 8 bits give 9 words, 36 bytes.
  int64_t rowLen = ((int64_t(width) * bitsPerPixel + 31) / 32) * 4;
  int64_t total = rowLen * height;
  if (total / height != rowLen) return false;
  try {
    data_.assign(static_cast<size_t>(total), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  width_ = width;
  height_ = height;
  bpp_ = bitsPerPixel;
  rowLen_ = rowLen;
  return true;
}

void TLvMask::Fill(uint8_t value) { std::fill(data_.begin(), data_.end(), value); }

// ---- storage

class TLvBitmapStorage {
 public:
  virtual ~TLvBitmapStorage() = default;
  // Address of the stored row `index` (0 = first row in storage order).
  virtual uint8_t* Row(int64_t index) = 0;
  // Assign reads this to set its location to match the rows it has taken over.
  virtual TLvLocation Kind() const = 0;
};

namespace {

// All rows in one block, from the heap (block_) or, from 16 MiB up, from a mapping of its own
// (map_). base_ points at row 0 in both cases and owns nothing.
class MemoryStorage : public TLvBitmapStorage {
 public:
  static std::unique_ptr<MemoryStorage> Create(int64_t rowLen, int64_t rows) {
    // Dividing the limit keeps rowLen * rows from overflowing. Failure is a null result, not an
    // exception, so that CreateMemoryStorage can go on to smaller blocks.
    if (rows <= 0 || rowLen <= 0 || rowLen > kMaxBytes / rows) return nullptr;
    auto s = std::make_unique<MemoryStorage>();
    s->rowLen_ = rowLen;
    const size_t bytes = static_cast<size_t>(rowLen * rows);
    if (bytes >= kLargeBlock) {
      // Large pictures are mapped on their own, in huge pages where the system has them:
      // a fresh picture then costs a few dozen page faults rather than thousands.
      const size_t mapped = bytes + kHugePage;
      void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return nullptr;
      s->map_ = static_cast<uint8_t*>(p);
      s->mapped_ = mapped;
      const uintptr_t start = reinterpret_cast<uintptr_t>(p);
      // Moves up to the next 2 MiB boundary, for which the extra page in the mapping leaves room.
      // A mapping that starts 4096 bytes past a boundary is advanced by 2093056; the outer
      // remainder makes the step 0 when it is aligned already.
      s->base_ = s->map_ + ((kHugePage - start % kHugePage) % kHugePage);
#ifdef MADV_HUGEPAGE
      ::madvise(s->map_, mapped, MADV_HUGEPAGE);
#endif
      return s;
    }
    try {
      // These bytes are not cleared, so after an Allocate without a fill the rows hold garbage
      // until they are written.
      s->block_ = std::make_unique_for_overwrite<uint8_t[]>(bytes);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    s->base_ = s->block_.get();
    return s;
  }
  ~MemoryStorage() override {
    if (map_) ::munmap(map_, mapped_);
  }
  uint8_t* Row(int64_t index) override { return base_ + index * rowLen_; }
  TLvLocation Kind() const override { return lvMemory; }
  static constexpr int64_t kMaxBytes = int64_t(1) << 46;

 private:
  static constexpr size_t kLargeBlock = size_t(16) << 20;
  static constexpr size_t kHugePage = size_t(2) << 20;
  std::unique_ptr<uint8_t[]> block_;
  // The address and length as mmap gave them: munmap needs these, not the aligned base_.
  uint8_t* map_ = nullptr;
  size_t mapped_ = 0;
  uint8_t* base_ = nullptr;
  int64_t rowLen_ = 0;
};

// When one block cannot be had, whole rows spread over several smaller blocks often can.
class ChunkedMemoryStorage : public TLvBitmapStorage {
 public:
  static std::unique_ptr<ChunkedMemoryStorage> Create(int64_t rowLen, int64_t rows) {
    if (rows <= 0 || rowLen <= 0 || rowLen > MemoryStorage::kMaxBytes / rows) return nullptr;
    auto s = std::make_unique<ChunkedMemoryStorage>();
    s->rowLen_ = rowLen;
    // As many whole rows as fit in 16 MiB, and at least one when a single row is longer. Rows of
    // 3000 bytes go 5592 to a block.
    s->rowsPerBlock_ = std::max<int64_t>(1, (int64_t(16) << 20) / rowLen);
    try {
      for (int64_t done = 0; done < rows; done += s->rowsPerBlock_) {
        // The last block holds only the rows that remain.
        int64_t n = std::min(s->rowsPerBlock_, rows - done);
        s->blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(n * rowLen)));
      }
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    return s;
  }
  uint8_t* Row(int64_t index) override {
    // With 5592 rows to a block, row 6000 is row 408 of block 1. Neighbouring rows may lie in
    // different blocks, so code must ask for each row and not step from one to the next by the row
    // length.
    return blocks_[static_cast<size_t>(index / rowsPerBlock_)].get() + (index % rowsPerBlock_) * rowLen_;
  }
  TLvLocation Kind() const override { return lvMemory; }

 private:
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  int64_t rowLen_ = 0;
  int64_t rowsPerBlock_ = 1;
};

// Null only when both ways fail. A size above kMaxBytes is refused by both.
std::unique_ptr<TLvBitmapStorage> CreateMemoryStorage(int64_t rowLen, int64_t rows) {
  if (auto s = MemoryStorage::Create(rowLen, rows)) return s;
  return ChunkedMemoryStorage::Create(rowLen, rows);
}

// Pixels in an unlinked temporary file, mapped whole: the address of a row stays valid,
// which is more than the container promises.
class FileStorage : public TLvBitmapStorage {
 public:
  static std::unique_ptr<FileStorage> Create(int64_t rowLen, int64_t rows) {
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/lorvane-XXXXXX";
    // mkstemp writes the chosen name over the X's, hence a string that can be modified.
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return nullptr;
    ::unlink(tmpl.c_str());
    if (rows <= 0 || rowLen <= 0 || rowLen > MemoryStorage::kMaxBytes / rows) {
      ::close(fd);
      return nullptr;
    }
    int64_t bytes = rowLen * rows;
    // Gives the empty file its full length; touching a mapped page beyond the end of a file raises
    // a bus error.
    if (::ftruncate(fd, bytes) != 0) {
      ::close(fd);
      return nullptr;
    }
    // The mapping keeps the unlinked file alive after its descriptor is closed, and the space is
    // given back at munmap. Being shared, its pages can be written out to the file when memory is
    // short.
    void* p = ::mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return nullptr;
    auto s = std::make_unique<FileStorage>();
    s->base_ = static_cast<uint8_t*>(p);
    s->bytes_ = bytes;
    s->rowLen_ = rowLen;
    return s;
  }
  ~FileStorage() override {
    if (base_) ::munmap(base_, static_cast<size_t>(bytes_));
  }
  uint8_t* Row(int64_t index) override { return base_ + index * rowLen_; }
  TLvLocation Kind() const override { return lvFile; }

 private:
  uint8_t* base_ = nullptr;
  int64_t bytes_ = 0;
  int64_t rowLen_ = 0;
};

// The size in bytes above which Reserve tries a file before memory. Without a positive setting it
// is the physical memory divided by 1.1, about 14.5 GiB on a 16 GiB machine, or 32 MiB when the
// system does not tell. The product is taken as a double so that it cannot overflow.
int64_t MinFileSize() {
  int64_t s = LvGlobalSettings().BitmapMinFileSize;
  if (s > 0) return s;
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return int64_t(32) << 20;
  return static_cast<int64_t>(static_cast<double>(pages) * pageSize / 1.1);
}

}  // namespace

// ---- bitmap

TLvBitmap::TLvBitmap() = default;
TLvBitmap::~TLvBitmap() = default;

// Values that are not whole bytes are ignored. Rows already laid out keep their length; the new
// alignment counts from the next Allocate that builds them afresh.
void TLvBitmap::SetBitAlignment(int bits) {
  if (bits >= 8 && bits % 8 == 0) bitAlignment_ = bits;
}

void TLvBitmap::SetLocation(TLvLocation l) {
  if (l == location_) return;
  location_ = l;
  if (allocated_ && !IsEmpty()) {
    // Move the pixels into the new storage.
    int w = width_, h = height_;
    TLvPixelFormat f = format_;
    std::vector<uint8_t> rows(static_cast<size_t>(rowLen_ * h));
    // The const GetScanline only reads; the other one would first copy rows that are shared, for
    // nothing.
    for (int y = 0; y < h; ++y) std::memcpy(rows.data() + y * rowLen_, std::as_const(*this).GetScanline(y), rowLen_);
    // Otherwise Allocate could take the equal size and format for the same picture and keep the
    // old storage.
    allocated_ = false;
    if (Allocate(w, h, f))
      for (int y = 0; y < h; ++y) std::memcpy(GetScanline(y), rows.data() + y * rowLen_, rowLen_);
  }
}

// Lets go of the rows, which live on in any bitmap that shares them. Location, origin, alignment
// and the palette entries stay as they were.
void TLvBitmap::MakeEmpty() {
  storage_.reset();
  alpha_.reset();
  allocated_ = false;
  width_ = height_ = 0;
  rowLen_ = 0;
  format_ = lvNull;
}

// Needs rowLen_ and height_ to be set. lvTBitmap gets memory or nothing. Otherwise a total above
// MinFileSize tries a file first, then memory is tried, and a file is the last resort if
// AllowFileBitmaps permits it. location_ is rewritten to name what was obtained, so a small
// picture that asked for lvFile ends as lvMemory.
bool TLvBitmap::Reserve() {
  int64_t total = rowLen_ * height_;
  if (location_ == lvTBitmap) {
    storage_ = CreateMemoryStorage(rowLen_, height_);
    return storage_ != nullptr;
  }
  if (total > MinFileSize()) {
    storage_ = FileStorage::Create(rowLen_, height_);
    location_ = lvFile;
    if (storage_) return true;
  }
  storage_ = CreateMemoryStorage(rowLen_, height_);
  if (storage_) {
    location_ = lvMemory;
    return true;
  }
  if (LvGlobalSettings().AllowFileBitmaps) {
    storage_ = FileStorage::Create(rowLen_, height_);
    location_ = lvFile;
  }
  return storage_ != nullptr;
}

bool TLvBitmap::Allocate(int ImageWidth, int ImageHeight, TLvPixelFormat ImagePixelFormat,
                         double FillValue, int Alpha) {
  // This comes before any change, so a throw here leaves the old picture whole, and SetPixelFormat
  // counts on that. lv16g turns into lv8g without an error, so a caller must look at the resulting
  // format and not at the one it asked for.
  if (location_ == lvTBitmap) {
    switch (ImagePixelFormat) {
      case lv16g: ImagePixelFormat = lv8g; break;
      case lv32f: throw ELvException("lv32f pixel format not allowed when LvBitmap.Location=lvTBitmap");
      case lvCMYK: throw ELvException("lvCMYK pixel format not allowed when LvBitmap.Location=lvTBitmap");
      case lv48RGB: throw ELvException("lvRGB48 pixel format not allowed when LvBitmap.Location=lvTBitmap");
      case lvCIELab: throw ELvException("lvCIELab pixel format not allowed when LvBitmap.Location=lvTBitmap");
      default: break;
    }
  }
  // An equal request without fill or alpha keeps the rows with their contents, the palette and the
  // alpha channel, and takes no new storage.
  bool same = allocated_ && ImageWidth == width_ && ImageHeight == height_ &&
              ImagePixelFormat == format_ && FillValue == -1 && Alpha == 255;
  // The rows kept must be this container's own before anyone writes them, and a decoder
  // may write them from several threads at once.
  if (same && (!Unshare() || (alpha_ && !alpha_->Unshare()))) same = false;
  if (!same) {
    // From here the old picture is gone: a false result or the throw at the pixel limit leaves the
    // bitmap empty.
    MakeEmpty();
    if (ImageWidth <= 0 || ImageHeight <= 0 || ImagePixelFormat == lvNull ||
        ImagePixelFormat > lv32RGB)
      return false;
    int64_t pixels = int64_t(ImageWidth) * ImageHeight;
    int64_t limit = LvGlobalSettings().MaxImagePixels;
    if (limit > 0 && pixels > limit)
      throw ELvException("Picture too large: " + std::to_string(ImageWidth) + " x " +
                         std::to_string(ImageHeight) + " pixels is above the limit of " +
                         std::to_string(limit) + " pixels");
    int64_t a = bitAlignment_;
    // The row's bits are rounded up to the alignment: 10 pixels of lv24RGB are 240 bits, which at
    // an alignment of 32 gives (240 + 31) / 32 = 8 units of 4 bytes, 32 bytes.
    int64_t rowLen = ((int64_t(ImageWidth) * BitCountOf(ImagePixelFormat) + a - 1) / a) * (a / 8);
    // Reserve multiplies the two, so the product must fit in 64 bits.
    if (rowLen <= 0 || rowLen > INT64_MAX / ImageHeight) return false;
    width_ = ImageWidth;
    height_ = ImageHeight;
    format_ = ImagePixelFormat;
    rowLen_ = rowLen;
    if (!Reserve()) {
      MakeEmpty();
      return false;
    }
    allocated_ = true;
    if (format_ == lv8p) {
      // All black: whoever allocates an lv8p picture has to supply its colours.
      palette_.assign(256, TRGB{0, 0, 0});
    }
  }
  // clNone means fully transparent: white pixels under an alpha of 0. A fill of -1 leaves the rows
  // as they are.
  if (FillValue == double(clNone)) {
    Fill(double(clWhite));
    AlphaChannel()->Fill(0);
  } else if (FillValue != -1) {
    Fill(FillValue);
  }
  // An opaque request makes no channel, since AlphaChannel creates one when called.
  if (Alpha < 255) AlphaChannel()->Fill(Alpha);
  Modified = true;
  return true;
}

bool TLvBitmap::Allocate(int ImageWidth, int ImageHeight, TLvColor FillColor, int Alpha) {
  return Allocate(ImageWidth, ImageHeight, lv24RGB, double(FillColor.value), Alpha);
}

// Access for writing, so shared rows are copied first. A pointer fetched before this bitmap was
// assigned to another still leads to the rows both now share; fetch it again before writing. Row
// is not checked. With a bottom-left origin and 100 rows, Row 0 is stored row 99.
uint8_t* TLvBitmap::GetScanline(int Row) {
  if (storage_.use_count() > 1 && !Unshare()) throw std::bad_alloc();
  int64_t index = origin_ == lvboBOTTOMLEFT ? int64_t(height_) - 1 - Row : Row;
  return storage_->Row(index);
}

// Reads in place and never copies; code that only looks reaches it through std::as_const.
const uint8_t* TLvBitmap::GetScanline(int Row) const {
  int64_t index = origin_ == lvboBOTTOMLEFT ? int64_t(height_) - 1 - Row : Row;
  return storage_->Row(index);
}

// Gives the bitmap rows of its own when others hold the same storage. With keepRows false the new
// rows are left unwritten, which suits only a caller that overwrites all of them. False means
// there was no room, and the bitmap still shares as before.
bool TLvBitmap::Unshare(bool keepRows) {
  if (!storage_ || storage_.use_count() == 1) return true;
  // Reserve overwrites storage_ and location_. This reference keeps the old rows alive for the
  // copy below and allows both to be put back on failure.
  std::shared_ptr<TLvBitmapStorage> shared = storage_;
  const TLvLocation location = location_;
  if (!Reserve()) {
    storage_ = std::move(shared);
    location_ = location;
    return false;
  }
  if (keepRows)
    for (int64_t i = 0; i < height_; ++i) std::memcpy(storage_->Row(i), shared->Row(i), static_cast<size_t>(rowLen_));
  return true;
}

TRGB TLvBitmap::Palette(int index) const {
  if (index < 0 || index >= static_cast<int>(palette_.size())) return TRGB{0, 0, 0};
  return palette_[index];
}

void TLvBitmap::SetPalette(int index, TRGB color) {
  // Filled up to 256 at once, because ConvertRowToRGB shows a palette of any other size as black.
  if (palette_.size() < 256) palette_.resize(256, TRGB{0, 0, 0});
  if (index >= 0 && index < 256) palette_[index] = color;
}

// Asking for the channel creates it, opaque throughout and with the picture's size and origin;
// HasAlphaChannel asks without creating. The bitmap owns the result, so the pointer dies when the
// channel is removed or the picture is emptied.
TLvBitmap* TLvBitmap::AlphaChannel() {
  if (!alpha_) {
    alpha_ = std::make_unique<TLvBitmap>();
    alpha_->isAlpha_ = true;
    alpha_->location_ = location_ == lvTBitmap ? lvMemory : location_;
    alpha_->origin_ = origin_;
    if (!IsEmpty()) alpha_->Allocate(width_, height_, lv8g, 255);
    alpha_->Full = true;
    alphaLocation_ = iaAlphaChannel;
  }
  return alpha_.get();
}

// With Validate this is more than a question: a channel that is 255 everywhere is deleted, and
// pointers to it with it.
bool TLvBitmap::HasAlphaChannel(bool Validate) {
  if (!alpha_) return false;
  if (Validate) {
    bool full = true;
    for (int y = 0; y < alpha_->Height() && full; ++y) {
      const uint8_t* r = std::as_const(*alpha_).GetScanline(y);
      for (int x = 0; x < alpha_->Width(); ++x)
        if (r[x] != 255) {
          full = false;
          break;
        }
    }
    if (full) {
      alpha_.reset();
      return false;
    }
  }
  return true;
}

void TLvBitmap::RemoveAlphaChannel(bool Merge, uint32_t BackgroundColor) {
  // A bitmap that serves as an alpha channel has no transparency of its own to remove.
  if (isAlpha_ || !alpha_) return;
  if (Merge && !IsEmpty()) {
    // Blend over the background; palette and grey pictures become colour to hold the result.
    TLvPixelFormat f = format_;
    if (f != lv24RGB && f != lv32RGB) SetPixelFormat(lv24RGB);
    int bpp = format_ == lv32RGB ? 4 : 3;
    int br = BackgroundColor & 0xFF, bg = (BackgroundColor >> 8) & 0xFF, bb = (BackgroundColor >> 16) & 0xFF;
    for (int y = 0; y < height_; ++y) {
      const uint8_t* a = std::as_const(*alpha_).GetScanline(y);
      uint8_t* p = GetScanline(y);
      for (int x = 0; x < width_; ++x, p += bpp) {
        // Weighted mean of pixel and background, cut to a whole number. A sample of 200 at alpha
        // 128 over white gives (200 * 128 + 255 * 127) / 255 = 227. The background holds red in
        // its low byte while the pixels begin with blue, hence bb at p[0].
        int al = a[x];
        p[0] = static_cast<uint8_t>((p[0] * al + bb * (255 - al)) / 255);
        p[1] = static_cast<uint8_t>((p[1] * al + bg * (255 - al)) / 255);
        p[2] = static_cast<uint8_t>((p[2] * al + br * (255 - al)) / 255);
      }
    }
  }
  alpha_.reset();
}

void TLvBitmap::CopyFromTLvMask(const TLvMask* Source) {
  // No mask means nothing is transparent, so the bitmap becomes 255 throughout.
  if (!Source || Source->IsEmpty()) {
    Fill(255);
    return;
  }
  TLvPixelFormat f = Source->BitsPerPixel() == 1 ? lv1g : lv8g;
  if (!Allocate(Source->Width(), Source->Height(), f)) return;
  // Mask rows are padded to 32 bits and these to bitAlignment_, so the lengths can differ; the
  // shorter one still holds all the pixels.
  int64_t n = std::min(rowLen_, Source->RowLen());
  for (int y = 0; y < height_; ++y) std::memcpy(GetScanline(y), Source->GetScanline(y), n);
  Full = Source->Full;
  // Blending and validation read one byte per pixel from an alpha channel.
  if (isAlpha_ && f == lv1g) SetPixelFormat(lv8g);
}

void TLvBitmap::Fill(double value) {
  if (IsEmpty()) return;
  // Every row is overwritten: shared rows need no copy first.
  if (!Unshare(false)) throw std::bad_alloc();
  uint32_t v = static_cast<uint32_t>(value);
  // One row is built and then copied to all. What the value means depends on the format: any
  // nonzero value is white in lv1g, lv32f takes the number itself, and lvCMYK takes the bytes as
  // they lie in memory.
  std::vector<uint8_t> row(static_cast<size_t>(rowLen_));
  switch (format_) {
    case lv1g:
      std::fill(row.begin(), row.end(), v ? 0xFF : 0x00);
      break;
    case lv8p:
    case lv8g:
      std::fill(row.begin(), row.end(), static_cast<uint8_t>(v));
      break;
    case lv16g:
      for (int x = 0; x < width_; ++x) {
        row[2 * x] = v & 0xFF;
        row[2 * x + 1] = (v >> 8) & 0xFF;
      }
      break;
    case lv32f: {
      float fv = static_cast<float>(value);
      for (int x = 0; x < width_; ++x) std::memcpy(&row[4 * x], &fv, 4);
      break;
    }
    case lv24RGB:
      for (int x = 0; x < width_; ++x) {  // the value is a 0xBBGGRR colour
        row[3 * x] = (v >> 16) & 0xFF;
        row[3 * x + 1] = (v >> 8) & 0xFF;
        row[3 * x + 2] = v & 0xFF;
      }
      break;
    case lv32RGB:
      for (int x = 0; x < width_; ++x) {
        row[4 * x] = (v >> 16) & 0xFF;
        row[4 * x + 1] = (v >> 8) & 0xFF;
        row[4 * x + 2] = v & 0xFF;
        row[4 * x + 3] = 255;
      }
      break;
    case lvCMYK:
      for (int x = 0; x < width_; ++x) std::memcpy(&row[4 * x], &v, 4);
      break;
    case lv48RGB:
      for (int x = 0; x < width_; ++x) {
        // Times 257 stretches 8 bits over the whole 16-bit range: 128 becomes 32896 and 255
        // becomes 65535. This format stores red first, unlike lv24RGB.
        uint16_t r = (v & 0xFF) * 257, g = ((v >> 8) & 0xFF) * 257, b = ((v >> 16) & 0xFF) * 257;
        std::memcpy(&row[6 * x], &r, 2);
        std::memcpy(&row[6 * x + 2], &g, 2);
        std::memcpy(&row[6 * x + 4], &b, 2);
      }
      break;
    case lvCIELab:
      for (int x = 0; x < width_; ++x) std::memcpy(&row[3 * x], &v, 3);
      break;
    default:
      break;
  }
  for (int y = 0; y < height_; ++y) std::memcpy(GetScanline(y), row.data(), rowLen_);
  if (isAlpha_) Full = format_ == lv8g ? (v & 0xFF) == 255 : (format_ == lv1g && v != 0);
  Modified = true;
}

// The result shows the same picture but keeps this bitmap's own origin and alignment. When those
// differ from the source's, the rows go one by one through GetScanline, which turns them over
// where needed.
void TLvBitmap::Assign(const TLvBitmap& Source) {
  if (&Source == this) return;
  const TLvBitmap& src = Source;
  if (src.IsEmpty()) {
    MakeEmpty();
    return;
  }
  TLvPixelFormat f = src.format_;
  if (location_ == lvTBitmap && f != lv1g && f != lv8p && f != lv8g && f != lv24RGB && f != lv32RGB) {
    // The legacy storage holds only the displayable formats: grey stays grey (as its
    // allocation rule has it), the rest becomes colour as shown.
    const bool grey = f == lv16g;
    if (!Allocate(src.width_, src.height_, grey ? lv8g : lv24RGB)) return;
    std::vector<TRGB> rgb(static_cast<size_t>(width_));
    for (int y = 0; y < height_; ++y) {
      src.RowRGB(y, rgb.data());
      uint8_t* d = GetScanline(y);
      if (grey)
        for (int x = 0; x < width_; ++x) d[x] = rgb[x].g;
      else
        std::memcpy(d, rgb.data(), size_t(width_) * 3);
    }
  } else if (src.storage_ && src.allocated_ && src.origin_ == origin_ && src.bitAlignment_ == bitAlignment_ &&
             (location_ != lvTBitmap || src.storage_->Kind() == lvMemory)) {
    // Rows laid out alike are shared; the first write on either side copies them.
    MakeEmpty();
    storage_ = src.storage_;
    width_ = src.width_;
    height_ = src.height_;
    format_ = f;
    rowLen_ = src.rowLen_;
    if (location_ != lvTBitmap) location_ = storage_->Kind();
    allocated_ = true;
    Modified = true;
  } else {
    if (!Allocate(src.width_, src.height_, f)) return;
    // A different alignment gives different row lengths; only the common part is copied.
    int64_t n = std::min(rowLen_, src.rowLen_);
    for (int y = 0; y < height_; ++y) std::memcpy(GetScanline(y), src.GetScanline(y), n);
  }
  // Has to follow Allocate, which blackens the palette of an lv8p picture.
  palette_ = src.palette_;
  paletteUsed_ = src.paletteUsed_;
  alphaLocation_ = src.alphaLocation_;
  if (src.alpha_) {
    if (!alpha_) {
      // As AlphaChannel makes it, without filling rows that the copy replaces at once.
      alpha_ = std::make_unique<TLvBitmap>();
      alpha_->isAlpha_ = true;
      alpha_->location_ = location_ == lvTBitmap ? lvMemory : location_;
      alpha_->origin_ = origin_;
      alpha_->Full = true;
      alphaLocation_ = iaAlphaChannel;
    }
    // The channel goes through the same choice, so its rows may be shared as well.
    alpha_->Assign(*src.alpha_);
  } else {
    alpha_.reset();
  }
}

namespace {

// Grey of a float sample: out-of-range values are clamped and NaN counts as black, since
// files can hold anything in a float.
inline uint8_t FloatToByte(float f) {
  if (!(f > 0.0f)) return 0;  // NaN too
  if (f >= 1.0f) return 255;
  // Cut, not rounded: 0.5 gives 127.
  return static_cast<uint8_t>(std::trunc(static_cast<double>(f) * 255));
}

// Samples of 16 bits are read and written low byte first, whatever the machine.
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

// CMYK and Lab pixels go through the row colour conversion (CMYK through the built-in
// profile pair when UseCMYKProfile is set), so that they show as the readers convert them.
static void CMYKToBGR(const uint8_t* cmyk, uint8_t* bgr, int count) { LvCMYKToBGR(cmyk, bgr, count); }
static void LabToBGR(const uint8_t* lab, uint8_t* bgr, int count) {
  ConvertColorFunction(const_cast<uint8_t*>(lab), lvcmsCIELab, bgr, lvcmsBGR, count, nullptr);
}
static void BGRToCMYK(const uint8_t* bgr, uint8_t* cmyk, int count) {
  ConvertColorFunction(const_cast<uint8_t*>(bgr), lvcmsBGR, cmyk, lvcmsCMYK, count, nullptr);
}
static void BGRToLab(const uint8_t* bgr, uint8_t* lab, int count) {
  ConvertColorFunction(const_cast<uint8_t*>(bgr), lvcmsBGR, lab, lvcmsCIELab, count, nullptr);
}

// Uses only width_, format_ and palette_, no storage, so SetPixelFormat can run it on a scratch
// bitmap that owns no rows. out must have room for width_ pixels.
void TLvBitmap::ConvertRowToRGB(const uint8_t* r, TRGB* out) const {
  const int w = width_;
  switch (format_) {
    case lv1g:
      for (int x = 0; x < w; ++x) {
        // The leftmost pixel is the top bit: pixel 10 is in byte 1 under the mask 0x80 >> 2 =
        // 0x20.
        uint8_t v = (r[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
        out[x] = TRGB{v, v, v};
      }
      break;
    case lv8p:
      for (int x = 0; x < w; ++x) out[x] = palette_.size() == 256 ? palette_[r[x]] : TRGB{0, 0, 0};
      break;
    case lv8g:
      for (int x = 0; x < w; ++x) out[x] = TRGB{r[x], r[x], r[x]};
      break;
    case lv16g:
      for (int x = 0; x < w; ++x) {
        // The high byte, which is the sample divided by 256.
        uint8_t v = r[2 * x + 1];
        out[x] = TRGB{v, v, v};
      }
      break;
    case lv24RGB:
      std::memcpy(out, r, size_t(w) * 3);
      break;
    case lv32RGB:
      for (int x = 0; x < w; ++x) out[x] = TRGB{r[4 * x], r[4 * x + 1], r[4 * x + 2]};
      break;
    case lv32f:
      for (int x = 0; x < w; ++x) {
        float f;
        std::memcpy(&f, r + 4 * x, 4);
        uint8_t b = FloatToByte(f);
        out[x] = TRGB{b, b, b};
      }
      break;
    case lv48RGB:
      // The high bytes of blue, green and red, turned from the stored red-first order.
      for (int x = 0; x < w; ++x) out[x] = TRGB{r[6 * x + 5], r[6 * x + 3], r[6 * x + 1]};
      break;
    case lvCMYK:
      CMYKToBGR(r, reinterpret_cast<uint8_t*>(out), w);
      break;
    case lvCIELab:
      LabToBGR(r, reinterpret_cast<uint8_t*>(out), w);
      break;
    default:
      std::memset(out, 0, size_t(w) * 3);
      break;
  }
}

void TLvBitmap::RowRGB(int y, TRGB* out) const { ConvertRowToRGB(GetScanline(y), out); }

// Gives one pixel the colour that ConvertRowToRGB gives it in a row, so a change to a format
// belongs in both. x and y are not checked. For many pixels RowRGB is the better way, since CMYK
// and Lab start a colour conversion here for each one.
TRGB TLvBitmap::PixelRGB(int x, int y) const {
  const uint8_t* r = GetScanline(y);
  switch (format_) {
    case lv1g: {
      uint8_t v = (r[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
      return TRGB{v, v, v};
    }
    case lv8p:
      return Palette(r[x]);
    case lv8g:
      return TRGB{r[x], r[x], r[x]};
    case lv16g: {
      uint8_t v = r[2 * x + 1];
      return TRGB{v, v, v};
    }
    case lv24RGB:
      return TRGB{r[3 * x], r[3 * x + 1], r[3 * x + 2]};
    case lv32RGB:
      return TRGB{r[4 * x], r[4 * x + 1], r[4 * x + 2]};
    case lv32f: {
      float f;
      std::memcpy(&f, r + 4 * x, 4);
      uint8_t b = FloatToByte(f);
      return TRGB{b, b, b};
    }
    case lv48RGB:
      return TRGB{r[6 * x + 5], r[6 * x + 3], r[6 * x + 1]};
    case lvCMYK: {
      TRGB c;
      // The conversion writes three bytes starting at b, so TRGB must stay packed in the order
      // blue, green, red.
      CMYKToBGR(r + 4 * x, &c.b, 1);
      return c;
    }
    case lvCIELab: {
      TRGB c;
      LabToBGR(r + 3 * x, &c.b, 1);
      return c;
    }
    default:
      return TRGB{0, 0, 0};
  }
}

void TLvBitmap::SetPixelFormat(TLvPixelFormat f) {
  if (f == format_) return;
  if (IsEmpty()) {
    // Without pixels there is nothing to convert; only the format is noted.
    format_ = f;
    return;
  }
  // Convert from a copy of the rows; the alpha channel is kept as it is.
  const int w = width_, h = height_;
  const TLvPixelFormat from = format_;
  const int64_t srcLen = rowLen_;
  std::vector<uint8_t> src;
  try {
    src.resize(static_cast<size_t>(srcLen * h));
  } catch (const std::bad_alloc&) {
    return;  // no room to convert: the pixels stay as they are
  }
  for (int y = 0; y < h; ++y) std::memcpy(src.data() + y * srcLen, std::as_const(*this).GetScanline(y), srcLen);
  // Allocate empties the bitmap, alpha included, so the channel waits here until the new rows are
  // done.
  std::unique_ptr<TLvBitmap> keepAlpha = std::move(alpha_);
  allocated_ = false;
  try {
    if (!Allocate(w, h, f)) return;
  } catch (...) {
    // Refused before anything was freed (the legacy storage's format rule).
    allocated_ = storage_ != nullptr;
    alpha_ = std::move(keepAlpha);
    throw;
  }
  const TLvPixelFormat to = format_;  // the legacy storage may have chosen another one
  // Pixels are written below as grey levels, so entry i must be grey i for them to show correctly.
  if (to == lv8p && from != lv8p)
    for (int i = 0; i < 256; ++i) palette_[i] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};

  // The source rows are shown through a scratch container of the old format.
  TLvBitmap view;
  view.width_ = w;
  view.height_ = 1;
  view.format_ = from;
  // Still the source's colours: Allocate resets the palette only for lv8p, and an lv8p source is
  // never converted to lv8p.
  view.palette_ = palette_;
  std::vector<TRGB> rgb(static_cast<size_t>(w));
  const TLvGlobalSettings& g = LvGlobalSettings();
  const int cr = g.RedToGrayCoef, cg = g.GreenToGrayCoef, cb = g.BlueToGrayCoef;
  // At least 1, so that coefficients that are all zero do not divide by zero. With weights 1, 2
  // and 1 the colour 100, 200, 40 gives (100 + 400 + 40) / 4 = 135.
  const int csum = std::max(1, cr + cg + cb);
  auto grey = [&](const TRGB& c) { return (c.r * cr + c.g * cg + c.b * cb) / csum; };
  static const uint8_t kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src.data() + y * srcLen;
    uint8_t* d = GetScanline(y);
    // Grey and 16-bit targets keep the precision of 16-bit sources.
    if (to == lv16g && from == lv48RGB) {
      for (int x = 0; x < w; ++x) {
        const uint8_t* p = s + 6 * x;
        // The sum is formed in 32 bits, which holds full-range samples while the three
        // coefficients add up to at most 65537.
        Put16(d + 2 * x, (Get16(p) * uint32_t(cr) + Get16(p + 2) * uint32_t(cg) + Get16(p + 4) * uint32_t(cb)) / csum);
      }
      continue;
    }
    if (to == lv48RGB && from == lv16g) {
      for (int x = 0; x < w; ++x) {
        uint16_t v = Get16(s + 2 * x);
        Put16(d + 6 * x, v);
        Put16(d + 6 * x + 2, v);
        Put16(d + 6 * x + 4, v);
      }
      continue;
    }
    if (to == lv32f && from == lv16g) {
      for (int x = 0; x < w; ++x) {
        float v = Get16(s + 2 * x) / 65535.0f;
        std::memcpy(d + 4 * x, &v, 4);
      }
      continue;
    }
    if (to == lv16g && from == lv32f) {
      for (int x = 0; x < w; ++x) {
        float v;
        std::memcpy(&v, s + 4 * x, 4);
        // NaN is taken out first, because clamp would let it through and turning it into an
        // integer is undefined. A value of 0.5 becomes 32767.
        double c = std::isnan(v) ? 0.0 : std::clamp(static_cast<double>(v), 0.0, 1.0);
        Put16(d + 2 * x, static_cast<uint32_t>(std::trunc(c * 65535)));
      }
      continue;
    }
    view.ConvertRowToRGB(s, rgb.data());
    switch (to) {
      case lv1g:
        // Only set bits are written below, and the new row may hold garbage.
        std::memset(d, 0, static_cast<size_t>((w + 7) / 8));
        for (int x = 0; x < w; ++x) {
          // The ordered thresholds run from 8 to 248, so black stays black and white stays white.
          // A grey of 100 passes where the table holds 0 to 5, which lights 6 pixels in each block
          // of 16. Without dithering the line is at 128.
          int t = DefaultDitherMethod == lvOrdered ? kBayer[y & 3][x & 3] * 16 + 8 : 128;
          if (grey(rgb[x]) >= t) d[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        }
        break;
      case lv8g:
      case lv8p:
        for (int x = 0; x < w; ++x) d[x] = static_cast<uint8_t>(grey(rgb[x]));
        break;
      case lv16g:
        for (int x = 0; x < w; ++x) Put16(d + 2 * x, grey(rgb[x]) * 257u);
        break;
      case lv24RGB:
        std::memcpy(d, rgb.data(), size_t(w) * 3);
        break;
      case lv32RGB:
        for (int x = 0; x < w; ++x) {
          d[4 * x] = rgb[x].b;
          d[4 * x + 1] = rgb[x].g;
          d[4 * x + 2] = rgb[x].r;
          d[4 * x + 3] = 255;
        }
        break;
      case lv32f:
        for (int x = 0; x < w; ++x) {
          float v = grey(rgb[x]) / 255.0f;
          std::memcpy(d + 4 * x, &v, 4);
        }
        break;
      case lv48RGB:
        for (int x = 0; x < w; ++x) {
          Put16(d + 6 * x, rgb[x].r * 257u);
          Put16(d + 6 * x + 2, rgb[x].g * 257u);
          Put16(d + 6 * x + 4, rgb[x].b * 257u);
        }
        break;
      case lvCMYK:
        BGRToCMYK(
            reinterpret_cast<const uint8_t*>(rgb.data()), d, w);
        break;
      case lvCIELab:
        BGRToLab(
            reinterpret_cast<const uint8_t*>(rgb.data()), d, w);
        break;
      default:
        break;
    }
  }
  // The size has not changed, so the old channel still fits the new rows.
  alpha_ = std::move(keepAlpha);
}
