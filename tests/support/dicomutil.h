#pragma once
// Helpers for the DICOM tests: files written by DCMTK's dump2dcm from a text dump, the
// oracles' answers, and loads through our reader with their reasons.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "imageio/bitmap.h"
#include "imageio/params.h"
#include "imageio/result.h"
#include "support/testutil.h"

namespace lvtest {

bool HaveDcmtk();
// Writes NAME.dcm from the dump lines (without the pixel data) and `pixels` as the pixel
// data element of VR `vr`, through dump2dcm with `flags` ("+te", "+tb", "+ti", "+td", "-F").
// An SOP class and instance are added. Answers the path.
std::string MakeDicom(const std::string& name, const std::string& dump, const std::vector<uint8_t>& pixels,
                      const std::string& flags, const std::string& vr = "OW");
// Runs a dcmtk tool as `TOOL ARGS IN OUT` and answers OUT (a temporary path named after IN).
std::string DcmConvert(const std::string& tool, const std::string& args, const std::string& in,
                       const std::string& suffix);
// dcmj2pnm's picture of a file (8 bits a sample) with its options.
RGBA Dcmj2pnm(const std::string& path, const std::string& options);
// The data set's top-level elements as dcmdump +L prints them: the first value of each text
// or number element, empty for binary data and sequences.
std::map<std::pair<uint16_t, uint16_t>, std::string> Dcmdump(const std::string& path);
// Without the spaces and zero bytes that pad DICOM values.
std::string TrimValue(const std::string& s);

struct DicomLoad {
  TLvBitmap bmp;
  TIOParams params;
  TLvLoadStatus status;
};
std::unique_ptr<DicomLoad> LoadDicom(const std::string& path, int index, bool paramsOnly = false);
std::unique_ptr<DicomLoad> LoadDicomBytes(const std::vector<uint8_t>& bytes, int index, bool paramsOnly = false);
// Samples of a grey container (lv8g or lv16g) as numbers, row by row.
std::vector<int> GreySamples(TLvBitmap& bmp);

}  // namespace lvtest
