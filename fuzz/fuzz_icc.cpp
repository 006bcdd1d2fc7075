// The ICC profile reader: header, tag table and texts, opening through the colour engine,
// and a row converted through the profile as a reader would do it.
#include <cstddef>
#include <cstdint>

#include "imageio/colorconv.h"
#include "imageio/params.h"
#include "imageio/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TLvICC icc;
  if (!icc.LoadFromBuffer(data, size)) return 0;
  LvGlobalSettings().EnableCMS = true;
  TIOParams params;
  params.InputICCProfile.assign(data, data + size);
  uint8_t in[16 * 6], out[16 * 3];
  for (size_t i = 0; i < sizeof in; ++i) in[i] = uint8_t(i * 37);
  TLvCMSColorSpace cs = lvcmsBGR;
  const std::string& sig = icc.ColorSpace();
  if (sig == "CMYK") cs = lvcmsCMYK;
  else if (sig == "GRAY") cs = lvcmsGray8;
  else if (sig == "Lab ") cs = lvcmsCIELab;
  else if (sig == "YCbr") cs = lvcmsYCBCR;
  ConvertColorFunction(in, cs, out, lvcmsBGR, 16, &params);
  return 0;
}
