/*
 * Converts rows of pixels between colour layouts, with BGR at one end of the built-in conversions,
 * and loads the ICC profiles that can steer them. DefaultConvertColorFunction tries the profiles
 * in the parameters first, for BGR output only, and falls back to the built-in CMYK pair or to
 * plain formulas. Where the colour engine is used, samples are widened to 16 bits, transformed in
 * short runs and cut back to 8 bits. The built-in pair is shared by the whole process, while
 * opened profiles and the last transform belong to one thread. TLvICC keeps a profile's raw bytes
 * next to the engine handle opened from them.
 */
#include "colorconv.h"

#include <lcms2.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "params.h"
#include "settings.h"

// imageio/data/cmyk_profile.icc.z, made into an array at build time.
extern const uint8_t kLvCMYKProfileZ[];
extern const size_t kLvCMYKProfileZSize;

// Callers that go through this pointer can be given another converter with the same signature;
// until then they get the default one.
TLvConvertColorFunction ConvertColorFunction = &DefaultConvertColorFunction;

namespace {

// Rows go through the colour engine in runs of this many pixels, in buffers on the stack,
// so that no conversion allocates.
constexpr int kRun = 256;

// ICC files store their numbers big-endian, so sizes, counts and offsets of a profile are read
// through this.
uint32_t BE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Drops the fraction instead of rounding, and limits the value first because converting an
// out-of-range double to uint8_t is undefined.
uint8_t Clamp255(double v) { return v <= 0 ? 0 : v >= 255 ? 255 : static_cast<uint8_t>(v); }

// Reads a sample in the host's byte order; memcpy keeps this legal when the row address is odd.
uint16_t Load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// ---- the built-in CMYK profile pair

struct TBuiltinPair {
  cmsHPROFILE cmyk = nullptr;
  cmsHPROFILE srgb = nullptr;
  cmsHTRANSFORM toRGB = nullptr;   // CMYK inks (16 bits) -> BGR 16 bits
  cmsHTRANSFORM toCMYK = nullptr;  // BGR 16 bits -> CMYK inks 16 bits
  // Set only when both transforms exist, so users of the pair need to test nothing else.
  bool ok = false;
};

// The built-in profile, inflated: its own header says how long it is.
std::vector<uint8_t> InflateBuiltinProfile() {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return {};
  // The length of the profile is not known yet, so just its 128-byte header is inflated first; the
  // first four bytes there give the full size.
  std::vector<uint8_t> icc(128);
  z.next_in = const_cast<Bytef*>(kLvCMYKProfileZ);
  z.avail_in = static_cast<uInt>(kLvCMYKProfileZSize);
  z.next_out = icc.data();
  z.avail_out = static_cast<uInt>(icc.size());
  int r = inflate(&z, Z_SYNC_FLUSH);
  const uint32_t size = z.avail_out == 0 ? BE32(icc.data()) : 0;
  // The size is checked before it is used for an allocation: it must cover the header and stay
  // within 64 MiB.
  if ((r == Z_OK || r == Z_STREAM_END) && size >= 128 && size <= (uint32_t(64) << 20)) {
    icc.resize(size);
    // The resize may have moved the buffer, so the output pointer is set again, just past the
    // header bytes that are already in place.
    z.next_out = icc.data() + 128;
    z.avail_out = size - 128;
    r = inflate(&z, Z_FINISH);
  } else {
    r = Z_DATA_ERROR;
  }
  // Both conditions matter: the stream must have ended and must have filled the buffer exactly,
  // otherwise the profile is cut short and an empty vector is returned.
  const bool whole = r == Z_STREAM_END && z.avail_out == 0;
  inflateEnd(&z);
  return whole ? icc : std::vector<uint8_t>{};
}

TBuiltinPair MakeBuiltinPair() {
  TBuiltinPair p;
  const std::vector<uint8_t> icc = InflateBuiltinProfile();
  if (icc.empty()) return p;
  // The engine takes its own copy of the bytes, so the local vector may go away when this function
  // returns.
  p.cmyk = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  p.srgb = cmsCreate_sRGBProfile();
  if (!p.cmyk || !p.srgb) return p;
  p.toRGB = cmsCreateTransform(p.cmyk, TYPE_CMYK_16, p.srgb, TYPE_BGR_16, INTENT_PERCEPTUAL, 0);
  p.toCMYK = cmsCreateTransform(p.srgb, TYPE_BGR_16, p.cmyk, TYPE_CMYK_16, INTENT_PERCEPTUAL, 0);
  p.ok = p.toRGB && p.toCMYK;
  return p;
}

// Made once, on first use, from whichever thread gets there first; kept until the process
// ends (transforms are read-only once made, so threads share them).
const TBuiltinPair& BuiltinPair() {
  // Initialisation of a local static is thread-safe in C++, so no lock is needed here. A failed
  // attempt is kept too: ok stays false and no later call tries again.
  static const TBuiltinPair pair = MakeBuiltinPair();
  return pair;
}

// The setting is tested first, so with it switched off this call does not inflate the profile or
// build the transforms.
bool UseBuiltinCMYK() { return LvGlobalSettings().UseCMYKProfile && BuiltinPair().ok; }

// ---- profiles from the parameter record

// Opening a profile and building a transform is far dearer than converting a row, and
// readers call once a row: keep the last few profiles and the last transform per thread.
struct TProfileEntry {
  std::vector<uint8_t> bytes;
  TLvICC icc;
  // Identifies the entry in the transform cache. Numbers are not reused, so a profile that was
  // dropped and loaded again gets a new one and cannot match a transform made for the old entry.
  uint64_t id = 0;
};

// Keeps entries in order of last use, newest at the front. They are held by pointer, so an entry's
// address stays good while the vector shifts its elements.
struct TProfileCache {
  static constexpr size_t kEntries = 4;
  std::vector<std::unique_ptr<TProfileEntry>> entries;
  // Starts at 1 because 0 stands for the built-in sRGB output in the transform cache.
  uint64_t nextId = 1;

  const TProfileEntry* Get(const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < entries.size(); ++i) {
      auto& e = entries[i];
      if (e->bytes.size() == bytes.size() &&
          std::memcmp(e->bytes.data(), bytes.data(), bytes.size()) == 0) {
        // Moves the hit to the front and shifts the ones before it back by one: with A B C D, a
        // hit on C gives C A B D.
        if (i) std::rotate(entries.begin(), entries.begin() + i, entries.begin() + i + 1);
        return entries.front().get();
      }
    }
    auto e = std::make_unique<TProfileEntry>();
    e->bytes = bytes;
    // The result is not tested: bytes that do not form a valid profile are cached as well, so they
    // are not parsed again for each row. Callers test IsValid themselves.
    e->icc.LoadFromBuffer(bytes);
    e->id = nextId++;
    if (entries.size() >= kEntries) entries.pop_back();
    entries.insert(entries.begin(), std::move(e));
    return entries.front().get();
  }
};

// Holds one transform with the three things it was built for: input profile, output profile and
// colour space. If any of them differs, the transform has to be rebuilt.
struct TTransformCache {
  uint64_t inId = 0, outId = 0;
  int cs = -1;
  cmsHTRANSFORM xf = nullptr;
  ~TTransformCache() { Reset(); }
  // May be called repeatedly, since the handle is nulled after deletion; the destructor of
  // TThreadCMS and the one above both rely on that.
  void Reset() {
    if (xf) cmsDeleteTransform(xf);
    xf = nullptr;
    inId = outId = 0;
    cs = -1;
  }
};

struct TThreadCMS {
  TProfileCache profiles;
  TTransformCache xform;
  cmsHPROFILE srgb = nullptr;
  // Opened on first demand and owned by this thread; null when the engine cannot create it, which
  // the caller tests.
  cmsHPROFILE SRGB() {
    if (!srgb) srgb = cmsCreate_sRGBProfile();
    return srgb;
  }
  ~TThreadCMS() {
    xform.Reset();
    if (srgb) cmsCloseProfile(srgb);
  }
};

// One instance per thread, so the caches need no locking. They are freed when the thread ends, and
// a reference must not be handed to another thread.
TThreadCMS& ThreadCMS() {
  thread_local TThreadCMS cms;
  return cms;
}

// Compares the profile's colour space signature with the row's layout, so that a CMYK profile,
// say, is not applied to RGB samples. Signatures are four characters long, hence the blanks in
// "Lab " and "RGB ". A profile without a signature is let through.
bool ProfileSuits(const TLvICC& icc, TLvCMSColorSpace cs) {
  const std::string& sig = icc.ColorSpace();
  if (sig.empty() || sig == std::string(4, '\0')) return true;
  switch (cs) {
    case lvcmsCMYK:
    case lvcmsCMYK6: return sig == "CMYK";
    case lvcmsCIELab: return sig == "Lab ";
    case lvcmsGray8:
    case lvcmsGray16: return sig == "GRAY";
    case lvcmsYCBCR: return sig == "YCbr";
    default: return sig == "RGB ";
  }
}

// The format must agree with what To16 writes for the same colour space, in channel count and in
// order.
cmsUInt32Number EngineInputFormat(TLvCMSColorSpace cs) {
  switch (cs) {
    case lvcmsRGB: return TYPE_RGB_16;
    case lvcmsBGR: return TYPE_BGR_16;
    case lvcmsCMYK: return TYPE_CMYK_16;  // inks: the complemented bytes are turned around
    case lvcmsCMYK6: return TYPE_CMYK_16;
    case lvcmsCIELab: return TYPE_Lab_16;
    case lvcmsGray8:
    case lvcmsGray16: return TYPE_GRAY_16;
    case lvcmsRGB48:
    case lvcmsRGB48_SE: return TYPE_RGB_16;
    case lvcmsYCBCR: return TYPE_YCbCr_16;
  }
  return 0;
}

// One pixel of the row as the engine's 16-bit channels.
int To16(const uint8_t* p, TLvCMSColorSpace cs, uint16_t* o) {
  // Returns the number of channels written, by which the caller moves its output pointer. It is at
  // most four, which is what the run buffers are sized for.
  switch (cs) {
    case lvcmsRGB:
    case lvcmsBGR:
    case lvcmsYCBCR:
      // Multiplying by 257 repeats the byte in both halves, so 0 stays 0 and 255 becomes exactly
      // 65535; a shift by 8 would stop at 65280.
      o[0] = p[0] * 257; o[1] = p[1] * 257; o[2] = p[2] * 257;
      return 3;
    case lvcmsCMYK:
      // These bytes are stored complemented: 255 means no ink and gives 0, while 0 means full ink
      // and gives 65535.
      for (int i = 0; i < 4; ++i) o[i] = 65535 - 257 * p[i];
      return 4;
    case lvcmsCMYK6:
      // Here the bytes are the ink amounts themselves. Of the six bytes of a pixel only the first
      // four are read.
      for (int i = 0; i < 4; ++i) o[i] = p[i] * 257;
      return 4;
    case lvcmsCIELab:
      o[0] = p[0] * 257;
      // The signed value is moved up by 128 to fit the engine's unsigned encoding: -128 becomes 0
      // and a neutral 0 becomes 128 * 257 = 32896.
      o[1] = uint16_t((int8_t(p[1]) + 128) * 257);
      o[2] = uint16_t((int8_t(p[2]) + 128) * 257);
      return 3;
    case lvcmsGray8:
      o[0] = p[0] * 257;
      return 1;
    case lvcmsGray16:
      o[0] = Load16(p);
      return 1;
    case lvcmsRGB48:
      for (int i = 0; i < 3; ++i) o[i] = Load16(p + 2 * i);
      return 3;
    case lvcmsRGB48_SE:
      for (int i = 0; i < 3; ++i) o[i] = uint16_t((p[2 * i] << 8) | p[2 * i + 1]);
      return 3;
  }
  return 0;
}

// The file's own profile towards the output profile; answers false when it does not apply.
bool ConvertThroughFileProfile(const uint8_t* in, TLvCMSColorSpace inCS, uint8_t* out, int width,
                               TIOParams& params) {
  TThreadCMS& cms = ThreadCMS();
  // At most three profiles are fetched here and the cache holds four, so no entry fetched
  // in this call is dropped by a later fetch.
  const TProfileEntry* outEntry =
      params.OutputICCProfile.empty() ? nullptr : cms.profiles.Get(params.OutputICCProfile);
  const TProfileEntry* file = nullptr;
  if (!params.InputICCProfile.empty()) {
    file = cms.profiles.Get(params.InputICCProfile);
    // An input profile that cannot be used gives way to the default one. Without a default it is
    // kept here and turned down by the validity test below.
    if (!file->icc.IsValid() && !params.DefaultICCProfile.empty()) file = nullptr;
  }
  if (!file && !params.DefaultICCProfile.empty()) file = cms.profiles.Get(params.DefaultICCProfile);
  if (!file || !file->icc.IsValid() || file->icc.Applied || !ProfileSuits(file->icc, inCS)) return false;

  // An empty output profile stands for the built-in sRGB profile.
  cmsHPROFILE outProfile = outEntry ? outEntry->icc.Handle() : cms.SRGB();
  uint64_t outId = outEntry ? outEntry->id : 0;
  if (!outProfile) return false;

  TTransformCache& xc = cms.xform;
  // Consecutive rows of one picture match on all three keys and reuse the transform. The keys are
  // stored only after creation succeeds, so a failure leaves the cache empty.
  if (!xc.xf || xc.inId != file->id || xc.outId != outId || xc.cs != inCS) {
    xc.Reset();
    xc.xf = cmsCreateTransform(file->icc.Handle(), EngineInputFormat(inCS), outProfile, TYPE_BGR_16,
                               INTENT_PERCEPTUAL, 0);
    if (!xc.xf) return false;
    xc.inId = file->id;
    xc.outId = outId;
    xc.cs = inCS;
  }
  const int inBytes = CMSColorSpaceBytes(inCS);
  uint16_t src[kRun * 4];
  uint16_t dst[kRun * 3];
  // A row of 600 pixels goes through as runs of 256, 256 and 88. The pixel offsets are computed in
  // 64 bits so that wide rows do not overflow.
  for (int x0 = 0; x0 < width; x0 += kRun) {
    int n = std::min(kRun, width - x0);
    uint16_t* s = src;
    for (int i = 0; i < n; ++i) s += To16(in + int64_t(x0 + i) * inBytes, inCS, s);
    cmsDoTransform(xc.xf, src, dst, static_cast<cmsUInt32Number>(n));
    uint8_t* o = out + int64_t(x0) * 3;
    for (int i = 0; i < 3 * n; ++i) o[i] = dst[i] >> 8;
  }
  return true;
}

// ---- the formulas

void CMYKRowToBGR(const uint8_t* in, int inStride, uint8_t* out, int width) {
  // The stride lets four-byte and six-byte pixels share this code; in both, the first four bytes
  // hold complemented inks in the order C, M, Y, K.
  if (UseBuiltinCMYK()) {
    const TBuiltinPair& bp = BuiltinPair();
    uint16_t src[kRun * 4];
    uint16_t dst[kRun * 3];
    for (int x0 = 0; x0 < width; x0 += kRun) {
      int n = std::min(kRun, width - x0);
      for (int i = 0; i < n; ++i) {
        const uint8_t* p = in + int64_t(x0 + i) * inStride;
        for (int c = 0; c < 4; ++c) src[4 * i + c] = 65535 - 257 * p[c];
      }
      cmsDoTransform(bp.toRGB, src, dst, static_cast<cmsUInt32Number>(n));
      uint8_t* o = out + int64_t(x0) * 3;
      for (int i = 0; i < 3 * n; ++i) o[i] = dst[i] >> 8;
    }
    return;
  }
  for (int x = 0; x < width; ++x) {
    const uint8_t* p = in + int64_t(x) * inStride;
    uint8_t* o = out + int64_t(x) * 3;
    // With complemented inks a plain product does the mixing: k = 200 and c = 127 give a red of
    // 200 * 127 / 255 = 99. A k of 0, full black, makes all three channels 0.
    int k = p[3];
    o[0] = static_cast<uint8_t>(k * p[2] / 255);
    o[1] = static_cast<uint8_t>(k * p[1] / 255);
    o[2] = static_cast<uint8_t>(k * p[0] / 255);
  }
}

// Produces complemented inks, the form CMYKRowToBGR reads. Which branch runs depends on the same
// test as there, so both directions use the same model while the setting is unchanged.
void BGRRowToCMYK(const uint8_t* in, uint8_t* out, int width) {
  if (UseBuiltinCMYK()) {
    const TBuiltinPair& bp = BuiltinPair();
    uint16_t src[kRun * 3];
    uint16_t dst[kRun * 4];
    for (int x0 = 0; x0 < width; x0 += kRun) {
      int n = std::min(kRun, width - x0);
      const uint8_t* p = in + int64_t(x0) * 3;
      for (int i = 0; i < 3 * n; ++i) src[i] = p[i] * 257;
      cmsDoTransform(bp.toCMYK, src, dst, static_cast<cmsUInt32Number>(n));
      uint8_t* o = out + int64_t(x0) * 4;
      // The engine returns ink amounts; the top byte is kept and complemented back into the stored
      // form.
      for (int i = 0; i < 4 * n; ++i) o[i] = 255 - (dst[i] >> 8);
    }
    return;
  }
  for (int x = 0; x < width; ++x) {
    const uint8_t* p = in + int64_t(x) * 3;
    uint8_t* o = out + int64_t(x) * 4;
    int b = p[0], g = p[1], r = p[2];
    // The brightest channel becomes k and the others are scaled against it. For r = 200, g = 100,
    // b = 50 this gives 255, 127, 63 and k = 200. Converting back yields 200, 99, 49, as both
    // divisions truncate.
    int m = std::max({r, g, b});
    // Pure black is handled apart because the scaling would divide by zero: no coloured ink, full
    // black.
    if (m == 0) {
      o[0] = o[1] = o[2] = 255;
      o[3] = 0;
    } else {
      o[0] = static_cast<uint8_t>(r * 255 / m);
      o[1] = static_cast<uint8_t>(g * 255 / m);
      o[2] = static_cast<uint8_t>(b * 255 / m);
      o[3] = static_cast<uint8_t>(m);
    }
  }
}

void BGRRowToLab(const uint8_t* in, uint8_t* out, int width) {
  // The conversion runs in three steps: undo the sRGB curve, form XYZ relative to the white point,
  // then apply the cube-root curve. Both curves have a straight part near zero.
  auto lin = [](float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); };
  auto f = [](float t) { return t > 0.008856f ? std::cbrt(t) : 7.787f * t + 16.0f / 116.0f; };
  for (int x = 0; x < width; ++x) {
    const uint8_t* p = in + int64_t(x) * 3;
    float r = lin(p[2] / 255.0f), g = lin(p[1] / 255.0f), b = lin(p[0] / 255.0f);
    float X = (0.412453f * r + 0.35758f * g + 0.180423f * b) / 0.95047f;
    float Y = 0.212671f * r + 0.71516f * g + 0.072169f * b;
    float Z = (0.019334f * r + 0.119193f * g + 0.950227f * b) / 1.088883f;
    float fx = f(X), fy = f(Y), fz = f(Z);
    float L = Y > 0.008856f ? 116.0f * fy - 16.0f : 903.3f * Y;
    uint8_t* o = out + int64_t(x) * 3;
    o[0] = static_cast<uint8_t>(static_cast<int>(std::trunc(2.55f * L)));
    // The detour through int matters, as converting a negative float straight to uint8_t is
    // undefined. From int it wraps: -20 is stored as 236, which LabRowToBGR reads back as -20.
    o[1] = static_cast<uint8_t>(static_cast<int>(std::trunc(500.0f * (fx - fy))));
    o[2] = static_cast<uint8_t>(static_cast<int>(std::trunc(200.0f * (fy - fz))));
  }
}

void LabRowToBGR(const uint8_t* in, uint8_t* out, int width) {
  // Inverts the cube-root curve of BGRRowToLab, including the straight part for small values;
  // 0.13793103448 is 16/116.
  auto finv = [](double v) {
    double c = v * v * v;
    return c > 0.008856 ? c : (v - 0.13793103448) / 7.787;
  };
  auto enc = [](double c) {
    c = c > 0.0031308 ? 1.055 * std::pow(c, 1 / 2.4) - 0.055 : 12.92 * c;
    // Rounded to the nearest value and then limited, because Lab colours outside the sRGB range
    // give results below 0 or above 1.
    double v = std::nearbyint(255 * c);
    return static_cast<uint8_t>(v <= 0 ? 0 : v >= 255 ? 255 : v);
  };
  for (int x = 0; x < width; ++x) {
    const uint8_t* p = in + int64_t(x) * 3;
    // Lightness is an unsigned byte for the range 0 to 100, while a and b are signed. A byte of
    // 255 gives a lightness of about 100 and an fy of about 1.
    double L = p[0], A = int8_t(p[1]), B = int8_t(p[2]);
    double fy = (L * 0.39215686275 + 16) / 116, fx = fy + A / 500, fz = fy - B / 200;
    double X = 0.95047 * finv(fx), Y = finv(fy), Z = 1.08883 * finv(fz);
    double r = 3.2406 * X - 1.5372 * Y - 0.4986 * Z;
    double g = -0.9689 * X + 1.8758 * Y + 0.0415 * Z;
    double b = 0.0557 * X - 0.204 * Y + 1.057 * Z;
    uint8_t* o = out + int64_t(x) * 3;
    o[0] = enc(b);
    o[1] = enc(g);
    o[2] = enc(r);
  }
}

int GrayOf(const uint8_t* bgr) {
  const TLvGlobalSettings& s = LvGlobalSettings();
  // The coefficients are percentages taken from the settings. With 30, 59 and 11, for example, r =
  // 200, g = 100, b = 50 give 12450 / 100 = 124. The result is clamped because the settings need
  // not add up to 100.
  int64_t v = (int64_t(bgr[2]) * s.RedToGrayCoef + int64_t(bgr[1]) * s.GreenToGrayCoef +
               int64_t(bgr[0]) * s.BlueToGrayCoef) / 100;
  return static_cast<int>(std::clamp<int64_t>(v, 0, 255));
}

}  // namespace

// The distance in bytes from one pixel to the next in an input row; 0 for a value outside the
// list.
int CMSColorSpaceBytes(TLvCMSColorSpace cs) {
  switch (cs) {
    case lvcmsRGB:
    case lvcmsBGR:
    case lvcmsCIELab:
    case lvcmsYCBCR: return 3;
    case lvcmsCMYK: return 4;
    case lvcmsCMYK6:
    case lvcmsRGB48:
    case lvcmsRGB48_SE: return 6;
    case lvcmsGray8: return 1;
    case lvcmsGray16: return 2;
  }
  return 0;
}

void DefaultConvertColorFunction(void* InputScanline, TLvCMSColorSpace InputColorSpace,
                                 void* OutputScanline, TLvCMSColorSpace OutputColorSpace,
                                 int ImageWidth, TIOParams* IOParams) {
  if (ImageWidth <= 0 || !InputScanline || !OutputScanline) return;
  auto* in = static_cast<uint8_t*>(InputScanline);
  auto* out = static_cast<uint8_t*>(OutputScanline);
  const int w = ImageWidth;

  // The profile route comes first and covers BGR input too, so such a row is not just copied when
  // a suitable profile is present. If it declines, nothing has been written yet and the
  // conversions below do the work.
  if (OutputColorSpace == lvcmsBGR && IOParams && LvGlobalSettings().EnableCMS &&
      ConvertThroughFileProfile(in, InputColorSpace, out, w, *IOParams))
    return;

  if (InputColorSpace == lvcmsBGR) {
    switch (OutputColorSpace) {
      case lvcmsBGR:
        std::memcpy(out, in, size_t(w) * 3);
        return;
      case lvcmsCMYK:
        BGRRowToCMYK(in, out, w);
        return;
      case lvcmsCIELab:
        BGRRowToLab(in, out, w);
        return;
      case lvcmsGray8:
        for (int x = 0; x < w; ++x) out[x] = static_cast<uint8_t>(GrayOf(in + 3 * int64_t(x)));
        return;
      case lvcmsGray16:
        for (int x = 0; x < w; ++x) {
          // The grey value goes into the high byte, so 124 is stored as 31744 and white as 65280,
          // in the host's byte order.
          uint16_t v = static_cast<uint16_t>(GrayOf(in + 3 * int64_t(x)) << 8);
          std::memcpy(out + 2 * int64_t(x), &v, 2);
        }
        return;
      default:
        return;
    }
  }
  // From here on only conversions to BGR remain. A pair with BGR at neither end returns without
  // touching the output row.
  if (OutputColorSpace != lvcmsBGR) return;

  switch (InputColorSpace) {
    case lvcmsRGB:
      for (int64_t x = 0; x < w; ++x) {
        out[3 * x] = in[3 * x + 2];
        out[3 * x + 1] = in[3 * x + 1];
        out[3 * x + 2] = in[3 * x];
      }
      return;
    case lvcmsCMYK:
      CMYKRowToBGR(in, 4, out, w);
      return;
    case lvcmsCMYK6:
      // Turned into complemented inks where they stand, then converted as lvcmsCMYK. Run by
      // run, so that a row converted into its own buffer is read before it is overwritten.
      for (int x0 = 0; x0 < w; x0 += kRun) {
        int n = std::min(kRun, w - x0);
        for (int i = 0; i < n; ++i) {
          uint8_t* p = in + int64_t(x0 + i) * 6;
          // This changes the caller's row, so it has to be filled again before it can be converted
          // a second time.
          for (int c = 0; c < 4; ++c) p[c] = 255 - p[c];
        }
        uint8_t tmp[kRun * 3];
        CMYKRowToBGR(in + int64_t(x0) * 6, 6, tmp, n);
        std::memcpy(out + int64_t(x0) * 3, tmp, size_t(n) * 3);
      }
      return;
    case lvcmsCIELab:
      LabRowToBGR(in, out, w);
      return;
    case lvcmsGray8:
      for (int64_t x = 0; x < w; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = in[x];
      return;
    case lvcmsGray16:
      for (int64_t x = 0; x < w; ++x)
        out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = static_cast<uint8_t>(Load16(in + 2 * x) >> 8);
      return;
    case lvcmsRGB48:
      for (int64_t x = 0; x < w; ++x) {
        const uint8_t* p = in + 6 * x;
        out[3 * x] = static_cast<uint8_t>(Load16(p + 4) >> 8);
        out[3 * x + 1] = static_cast<uint8_t>(Load16(p + 2) >> 8);
        out[3 * x + 2] = static_cast<uint8_t>(Load16(p) >> 8);
      }
      return;
    case lvcmsRGB48_SE:
      for (int64_t x = 0; x < w; ++x) {
        const uint8_t* p = in + 6 * x;
        // Each sample has its high byte first, so taking bytes 4, 2 and 0 keeps the top 8 bits of
        // blue, green and red without a swap.
        out[3 * x] = p[4];
        out[3 * x + 1] = p[2];
        out[3 * x + 2] = p[0];
      }
      return;
    case lvcmsYCBCR:
      for (int64_t x = 0; x < w; ++x) {
        const uint8_t* p = in + 3 * x;
        // Chroma is centred on 128. With Y = 100, Cb = 128 and Cr = 228, red is 240.2, green
        // 28.586 and blue 100, stored as 240, 28 and 100.
        double Y = p[0], cb = p[1] - 128.0, cr = p[2] - 128.0;
        out[3 * x + 2] = Clamp255(std::trunc(Y + 1.402 * cr));
        out[3 * x + 1] = Clamp255(std::trunc(Y - 0.34414 * cb - 0.71414 * cr));
        out[3 * x] = Clamp255(std::trunc(Y + 1.772 * cb));
      }
      return;
    default:
      return;
  }
}

// Takes four complemented bytes per pixel and ignores any profile from a file; a count of zero or
// less does nothing.
void LvCMYKToBGR(const uint8_t* cmyk, uint8_t* bgr, int count) {
  if (count > 0) CMYKRowToBGR(cmyk, 4, bgr, count);
}

bool LvBuiltinCMYKAvailable() { return BuiltinPair().ok; }

// Inflates the data anew on each call and gives the caller its own copy, empty on failure.
std::vector<uint8_t> LvBuiltinCMYKProfile() { return InflateBuiltinProfile(); }

// ---- profiles

size_t LvCheckICCProfile(const uint8_t* data, size_t size) {
  // Returns how many bytes may be handed to the engine, or 0 to refuse the profile. The minimum of
  // 132 is the 128-byte header plus the four-byte tag count.
  if (!data || size < 132) return 0;
  uint64_t declared = BE32(data);
  if (declared < 132) return 0;
  // Bytes beyond the header's size are padding. A header that claims more than there is
  // (some writers count wrongly) is taken at the bytes that exist, as long as every tag does.
  declared = std::min<uint64_t>(declared, size);
  uint64_t count = BE32(data + 128);
  if (count > 1000 || 132 + count * 12 > declared) return 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* t = data + 132 + i * 12;
    uint64_t off = BE32(t + 4), len = BE32(t + 8);
    // The sum is formed in 64 bits and cannot wrap. With 4096 usable bytes, a tag at 4000 may be
    // 96 bytes long but not 97.
    if (off < 128 || off + len > declared) return 0;
  }
  return static_cast<size_t>(declared);
}

TLvICC::~TLvICC() { Close(); }

TLvICC::TLvICC(const TLvICC& other) {
  // The copy opens its own handle from the raw bytes, so two objects do not close the same one.
  if (!other.raw_.empty()) LoadFromBuffer(other.raw_);
  // Has to follow the load, which resets the flag to false.
  Applied = other.Applied;
}

TLvICC& TLvICC::operator=(const TLvICC& other) {
  // Without this test a self-assignment would clear the raw bytes before they are read.
  if (this != &other) {
    Clear();
    if (!other.raw_.empty()) LoadFromBuffer(other.raw_);
    Applied = other.Applied;
  }
  return *this;
}

void TLvICC::Close() {
  if (handle_) cmsCloseProfile(static_cast<cmsHPROFILE>(handle_));
  handle_ = nullptr;
}

void TLvICC::Clear() {
  Close();
  raw_.clear();
  colorSpace_.clear();
  pcs_.clear();
  description_.clear();
  copyright_.clear();
  Applied = false;
}

namespace {

// Text of a 'desc' (textDescriptionType), 'text' or 'mluc' tag, bounded by the tag's size.
std::string TagText(const uint8_t* p, uint64_t len) {
  // The first eight bytes of a tag are its type and a reserved field. The caller has already
  // checked that len bytes exist at p.
  if (len < 8) return {};
  std::string type(reinterpret_cast<const char*>(p), 4);
  std::string s;
  if (type == "desc" && len >= 12) {
    // The stated text length is capped at what the tag holds after its 12 bytes of preamble.
    uint64_t n = std::min<uint64_t>(BE32(p + 8), len - 12);
    s.assign(reinterpret_cast<const char*>(p + 12), n);
  } else if (type == "text") {
    s.assign(reinterpret_cast<const char*>(p + 8), len - 8);
  } else if (type == "mluc" && len >= 16) {
    uint64_t records = BE32(p + 8), recSize = BE32(p + 12);
    if (records == 0 || recSize < 12 || 16 + recSize > len) return {};
    // Only the first language record is used. It starts at byte 16 with a language and a country
    // code, followed by the text's length and its offset from the start of the tag.
    uint64_t n = BE32(p + 16 + 4), off = BE32(p + 16 + 8);
    if (off > len || n > len - off) return {};
    for (uint64_t i = 0; i + 1 < n; i += 2) {  // UTF-16BE; keep what fits in 8 bits
      uint16_t c = uint16_t((p[off + i] << 8) | p[off + i + 1]);
      s.push_back(c < 0x100 ? char(c) : '?');
    }
  }
  // Stored text often carries a terminating zero or padding, so the string ends at the first zero.
  auto z = s.find('\0');
  if (z != std::string::npos) s.resize(z);
  return s;
}

}  // namespace

void TLvICC::ParseHeader() {
  size_t n = raw_.size();
  // Reads what it can from damaged profiles as well: LoadFromBuffer calls it before the validity
  // check, so it does its own bounds tests and may fill the fields of a profile that is then
  // refused.
  if (n <= 128) return;
  const uint8_t* d = raw_.data();
  colorSpace_.assign(reinterpret_cast<const char*>(d + 16), 4);
  pcs_.assign(reinterpret_cast<const char*>(d + 20), 4);
  if (n < 132) return;
  int64_t count = static_cast<int32_t>(BE32(d + 128));
  if (count < 0 || count > 1000) return;
  for (int64_t i = 0; i < count; ++i) {
    uint64_t at = 132 + uint64_t(i) * 12;
    if (at + 12 > n) break;
    std::string sig(reinterpret_cast<const char*>(d + at), 4);
    uint64_t off = BE32(d + at + 4), len = BE32(d + at + 8);
    // A tag that reaches past the data is skipped while the rest are still read. Subtracting from
    // n after testing off keeps the comparison from wrapping.
    if (off > n || len > n - off) continue;
    // The first tag that yields text wins; a later duplicate is looked at only while the field is
    // still empty.
    if (sig == "desc" && description_.empty()) description_ = TagText(d + off, len);
    else if (sig == "cprt" && copyright_.empty()) copyright_ = TagText(d + off, len);
  }
}

// The data must not point into this object's own raw bytes, as those are cleared first. The bytes
// are kept even when the profile is refused, and the result tells whether a handle was opened.
bool TLvICC::LoadFromBuffer(const uint8_t* data, size_t size) {
  Clear();
  if (!data || size == 0) return false;
  raw_.assign(data, data + size);
  ParseHeader();
  size_t len = LvCheckICCProfile(raw_.data(), raw_.size());
  // Only the checked length is passed on, so padding after the profile stays in raw_ but does not
  // reach the engine.
  if (len) handle_ = cmsOpenProfileFromMem(raw_.data(), static_cast<cmsUInt32Number>(len));
  return IsValid();
}

namespace {

// Takes ownership of the handle and closes it whether or not saving works. A null handle or a
// failed save gives an empty vector.
std::vector<uint8_t> SaveProfile(cmsHPROFILE h) {
  std::vector<uint8_t> bytes;
  cmsUInt32Number n = 0;
  // The first call, without a buffer, only asks for the size; the second one writes the bytes.
  if (h && cmsSaveProfileToMem(h, nullptr, &n) && n) {
    bytes.resize(n);
    if (!cmsSaveProfileToMem(h, bytes.data(), &n)) bytes.clear();
  }
  if (h) cmsCloseProfile(h);
  return bytes;
}

}  // namespace

std::vector<uint8_t> LvSRGBProfileBytes() {
  // Built once and then copied for each caller, so changing the returned vector does not affect
  // others.
  static const std::vector<uint8_t> bytes = SaveProfile(cmsCreate_sRGBProfile());
  return bytes;
}

std::vector<uint8_t> LvAdobeRGB1998ProfileBytes() {
  static const std::vector<uint8_t> bytes = [] {
    cmsCIExyY white = {0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE primaries = {{0.6400, 0.3300, 1.0}, {0.2100, 0.7100, 1.0}, {0.1500, 0.0600, 1.0}};
    // The exponent is 563/256 = 2.19921875. All three channels share this one curve, so it is
    // freed once, after the profile has stored its own copies.
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 563.0 / 256.0);
    cmsToneCurve* curves[3] = {gamma, gamma, gamma};
    cmsHPROFILE h = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(gamma);
    if (h) {
      cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
      cmsMLUsetASCII(mlu, "en", "US", "Adobe RGB (1998)");
      cmsWriteTag(h, cmsSigProfileDescriptionTag, mlu);
      cmsMLUfree(mlu);
    }
    return SaveProfile(h);
  }();
  return bytes;
}

// Goes through the normal load, so the previous contents are dropped and Applied is false
// afterwards.
void TLvICC::Assign_sRGB() { LoadFromBuffer(LvSRGBProfileBytes()); }

void TLvICC::Assign_AdobeRGB1998() { LoadFromBuffer(LvAdobeRGB1998ProfileBytes()); }
