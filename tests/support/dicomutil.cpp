/*
 * Makes DICOM files with DCMTK's command-line tools, reads them back through the same tools, and
 * loads them with the reader under test, so that a test can compare the answers. A failed tool run
 * gives an empty path or picture, while a failed read still gives a DicomLoad whose status holds
 * the reason. Both public loaders go through LoadFrom and differ in the stream they open.
 */
#include "support/dicomutil.h"

#include <fstream>
#include <regex>
#include <sstream>

#include "imageio/errors.h"
#include "imageio/formats/dicom/dicom.h"
#include "imageio/progress.h"
#include "imageio/stream.h"

namespace lvtest {

bool HaveDcmtk() { return HaveTool("dump2dcm") && HaveTool("dcmj2pnm") && HaveTool("dcmdump"); }

std::string MakeDicom(const std::string& name, const std::string& dump, const std::vector<uint8_t>& pixels,
                      const std::string& flags, const std::string& vr) {
  const std::string raw = TempPath(name + ".raw"), txt = TempPath(name + ".dump"), out = TempPath(name + ".dcm");
  WriteFileBytes(raw, pixels);
  std::ofstream d(txt);
  // The pixel element refers to the raw file by its path, so that file has to be on disk before
  // dump2dcm runs.
  d << "(0008,0016) UI =SecondaryCaptureImageStorage\n(0008,0018) UI [1.2.826.0.1.3680043.2.1143.1]\n"
    << dump << "(7fe0,0010) " << vr << " =" << raw << "\n";
  // Flushes the dump, which another process is about to read.
  d.close();
  if (Run("dump2dcm " + flags + " " + txt + " " + out) != 0) return {};
  return out;
}

std::string DcmConvert(const std::string& tool, const std::string& args, const std::string& in,
                       const std::string& suffix) {
  const std::string out = in + "." + suffix + ".dcm";
  if (Run(tool + " " + args + " " + in + " " + out) != 0) return {};
  return out;
}

RGBA Dcmj2pnm(const std::string& path, const std::string& options) {
  const std::string out = path + ".oracle.pnm";
  if (Run("dcmj2pnm " + options + " " + path + " " + out) != 0) return {};
  return ReadPAM(out);
}

std::string TrimValue(const std::string& s) {
  // The count of 2 keeps the zero byte in the search set; as a C string the set would end before
  // it. Text that is all padding comes back empty.
  size_t b = s.find_first_not_of(" \0", 0, 2), e = s.find_last_not_of(" \0", std::string::npos, 2);
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::map<std::pair<uint16_t, uint16_t>, std::string> Dcmdump(const std::string& path) {
  std::map<std::pair<uint16_t, uint16_t>, std::string> out;
  std::istringstream in(Capture("dcmdump +L -q " + path));
  std::string line;
  // Anchored at the line start, so the indented elements inside sequences are skipped. The value
  // is matched lazily and stops at the first blanks followed by #.
  const std::regex el(R"(^\(([0-9a-f]{4}),([0-9a-f]{4})\) ([A-Z?]{2}) (.*?)\s+#)");
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, el)) continue;
    const auto key = std::make_pair(uint16_t(std::stoi(m[1], nullptr, 16)), uint16_t(std::stoi(m[2], nullptr, 16)));
    const std::string vr = m[3];
    std::string v = m[4];
    // These elements keep their key but get an empty value. For [ABC] the closing bracket is at 4,
    // so substr(1, 3) gives ABC.
    if (vr == "OB" || vr == "OW" || vr == "UN" || vr == "SQ" || v.empty() || v[0] == '=' || v[0] == '(') v.clear();
    else if (v[0] == '[') v = v.substr(1, v.find(']') - 1);
    // A backslash separates the values of one element, so 40\400 becomes 40.
    v = v.substr(0, v.find('\\'));
    out[key] = TrimValue(v);
  }
  return out;
}

namespace {

std::unique_ptr<DicomLoad> LoadFrom(TLvStream& s, int index, bool paramsOnly) {
  auto r = std::make_unique<DicomLoad>();
  r->params.SetImageIndex(index);
  bool aborting = false;
  TProgressRec prog;
  InitProgress(prog, nullptr, &aborting, nullptr, &r->status);
  try {
    ReadDICOMStream(s, r->params, &r->bmp, paramsOnly, prog);
  } catch (const ELvException& e) {
    // Turns the exception into a status, so the test can report the reason.
    r->status.Set(lvlrInvalidData, std::string("raised: ") + e.what());
  }
  return r;
}

}  // namespace

std::unique_ptr<DicomLoad> LoadDicom(const std::string& path, int index, bool paramsOnly) {
  TLvFileStream f(path);
  return LoadFrom(f, index, paramsOnly);
}

std::unique_ptr<DicomLoad> LoadDicomBytes(const std::vector<uint8_t>& bytes, int index, bool paramsOnly) {
  TLvReadOnlyMemoryStream s(bytes.data(), int64_t(bytes.size()));
  return LoadFrom(s, index, paramsOnly);
}

std::vector<int> GreySamples(TLvBitmap& bmp) {
  std::vector<int> v;
  for (int y = 0; y < bmp.Height(); ++y) {
    const uint8_t* r = bmp.GetScanline(y);
    for (int x = 0; x < bmp.Width(); ++x)
      v.push_back(bmp.PixelFormat() == lv16g ? reinterpret_cast<const uint16_t*>(r)[x] : r[x]);
  }
  return v;
}

}  // namespace lvtest
