#pragma once
// Row colour conversion: turns decoded rows of a file's colour space into the container's
// layout (blue-green-red bytes), through the file's ICC profile when colour management is on,
// otherwise through fixed formulas (CMYK through the built-in profile pair by default).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bitmap.h"

class TIOParams;

enum TLvCMSColorSpace {
  lvcmsRGB = 0,      // 3 bytes: red, green, blue
  lvcmsBGR = 1,      // 3 bytes: blue, green, red (lv24RGB)
  lvcmsCMYK = 2,     // 4 bytes: complemented inks (255 = no ink), the lvCMYK layout
  lvcmsCMYK6 = 3,    // 6 bytes: C, M, Y, K ink amounts, then two bytes not read
  lvcmsCIELab = 4,   // 3 bytes: L 0..255 for 0..100, a and b signed
  lvcmsGray8 = 5,    // 1 byte
  lvcmsGray16 = 6,   // 2 bytes, host order
  lvcmsRGB48 = 7,    // 3 x 16 bits, host order
  lvcmsRGB48_SE = 8, // 3 x 16 bits, big-endian
  lvcmsYCBCR = 9     // 3 bytes: Y, Cb, Cr
};

// Converts one row of ImageWidth pixels. IOParams (may be null) supplies the file's profiles.
// Unsupported pairs write nothing. The buffers do not overlap, except that a lvcmsCMYK6 row
// may be converted into its own buffer (its input is modified in place).
using TLvConvertColorFunction = void (*)(void* InputScanline, TLvCMSColorSpace InputColorSpace,
                                         void* OutputScanline, TLvCMSColorSpace OutputColorSpace,
                                         int ImageWidth, TIOParams* IOParams);

// The converter readers call; a program may install its own.
extern TLvConvertColorFunction ConvertColorFunction;

// The converter installed by default.
void DefaultConvertColorFunction(void* InputScanline, TLvCMSColorSpace InputColorSpace,
                                 void* OutputScanline, TLvCMSColorSpace OutputColorSpace,
                                 int ImageWidth, TIOParams* IOParams);

// Bytes a pixel of a colour space.
int CMSColorSpaceBytes(TLvCMSColorSpace cs);

// Display conversion of lvCMYK pixels (complemented inks) to blue-green-red, as the row
// converter does it without a file profile: through the built-in profile pair when
// UseCMYKProfile is set, else by the plain formula.
void LvCMYKToBGR(const uint8_t* cmyk, uint8_t* bgr, int count);
inline TRGB LvCMYKPixelToRGB(const uint8_t* cmyk) {
  TRGB c;
  LvCMYKToBGR(cmyk, &c.b, 1);
  return c;
}

// True when the built-in CMYK profile pair was made and is usable (makes it on first call).
bool LvBuiltinCMYKAvailable();
// The built-in CMYK profile's ICC bytes (inflated afresh on each call; empty if it is damaged).
std::vector<uint8_t> LvBuiltinCMYKProfile();

// Checks that a profile's header and tag table fit and every tag lies inside the profile.
// Answers the profile length to hand to the colour engine (the header's size, at most the
// bytes given), 0 when unsound.
size_t LvCheckICCProfile(const uint8_t* data, size_t size);

// A colour profile: the raw ICC bytes as a reader found them, opened through the colour engine.
class TLvICC {
 public:
  TLvICC() = default;
  ~TLvICC();
  TLvICC(const TLvICC& other);
  TLvICC& operator=(const TLvICC& other);

  // Keeps the bytes and opens them; answers IsValid().
  bool LoadFromBuffer(const uint8_t* data, size_t size);
  bool LoadFromBuffer(const std::vector<uint8_t>& bytes) {
    return LoadFromBuffer(bytes.data(), bytes.size());
  }
  void Clear();
  // The built-in sRGB profile.
  void Assign_sRGB();
  // An Adobe RGB (1998) compatible profile, made from its primaries, white point and gamma.
  void Assign_AdobeRGB1998();

  bool IsValid() const { return handle_ != nullptr; }
  bool IsEmpty() const { return raw_.empty(); }
  const std::vector<uint8_t>& Raw() const { return raw_; }
  // Data colour space and connection space signatures ("RGB ", "CMYK", "Lab " ...), empty
  // when the profile is too short to have them.
  const std::string& ColorSpace() const { return colorSpace_; }
  const std::string& PCS() const { return pcs_; }
  const std::string& Description() const { return description_; }
  const std::string& Copyright() const { return copyright_; }
  // The colour engine's profile handle (null when not valid).
  void* Handle() const { return handle_; }

  bool Applied = false;

 private:
  void Close();
  void ParseHeader();
  std::vector<uint8_t> raw_;
  std::string colorSpace_, pcs_, description_, copyright_;
  void* handle_ = nullptr;
};

// The bytes of profiles the program carries.
std::vector<uint8_t> LvSRGBProfileBytes();
std::vector<uint8_t> LvAdobeRGB1998ProfileBytes();
