// Reading TIFF files: our reader against libtiff, over the same bytes in one run.
//
// BM_ParamsFromFile_500 / BM_libtiff_500: open the file, count the pages and read the tags
// of the first page (what the probe reports). BM_*_AllPages: the tags of every page.
//
// BM_Page/<coding>/<threads> against BM_libtiffPage/<coding>: one 24-megapixel RGB page (an
// A4 600-dpi page for G4) decoded from memory; ours into the container, libtiff through
// TIFFReadEncodedStrip / TIFFReadEncodedTile into one buffer (JPEG as RGB). The ratio of the
// two times is the figure: ours on 1 thread against libtiff, and on 4.
// BM_PageRatio/<coding>: the same comparison on one thread with both decoders alternating in
// one loop (for a machine that is not quiet).
// BM_PeakMemory/<coding>: the peak of one page load in a child process, against the
// picture's bytes (counters peak_MiB, picture_MiB, budget_MiB = 1.1 x picture + 20).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "imageio/settings.h"

#include "imageio/formats/tiff/tiff.h"
#include "imageio/imageio.h"
#include "support/benchutil.h"

namespace {

// The writer, the probe check and the two page loops share this count. The benchmark names and the
// file name spell out 500 by hand, so they have to be changed along with it.
constexpr int kPages = 500;

// The file is written on the first call and its path kept in a static. Callers fetch it before
// their timing loop, so the cost of writing stays out of the figures.
const std::string& File() {
  static const std::string path = [] {
    std::string p = lvbench::TempPath("pages500.tif");
    TIFF* t = TIFFOpen(p.c_str(), "w");
    // One row is 16 pixels of 3 bytes, 48 bytes in all. With 8 rows a page and 2 rows a strip,
    // each page has 4 strips, so its strip offsets are a real array and not a single value held in
    // the tag entry.
    std::vector<uint8_t> row(16 * 3, 0x40);
    for (int i = 0; i < kPages; ++i) {
      TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 16);
      TIFFSetField(t, TIFFTAG_IMAGELENGTH, 8);
      TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
      TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
      TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
      TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
      TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0);
      TIFFSetField(t, TIFFTAG_YRESOLUTION, 300.0);
      TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
      TIFFSetField(t, TIFFTAG_PAGENUMBER, i, kPages);
      std::string d = "page " + std::to_string(i);
      TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, d.c_str());
      TIFFSetField(t, TIFFTAG_PAGENAME, d.c_str());
      for (int y = 0; y < 8; ++y) TIFFWriteScanline(t, row.data(), y, 0);
      // Writing the directory closes the page and clears the tags, which is why every field is set
      // again on the next pass.
      TIFFWriteDirectory(t);
    }
    TIFFClose(t);
    return p;
  }();
  return path;
}

// The tags our record reports for a page, read the libtiff way.
int64_t LibtiffTags(TIFF* t) {
  // TIFFGetField leaves its argument alone when the tag is absent, so these starting values stand
  // for missing tags. The Defaulted calls fill in the standard's default instead.
  uint32_t w = 0, h = 0;
  uint16_t bps = 0, spp = 0, comp = 0, photo = 0, planar = 0, orient = 1, unit = 0, pn = 0, pc = 0;
  float xr = 0, yr = 0;
  // Both strings belong to the open TIFF and last until the next directory is read or the file is
  // closed, so their first characters are used at once and no pointer leaves the function.
  char* desc = nullptr;
  char* name = nullptr;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &comp);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photo);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &orient);
  TIFFGetField(t, TIFFTAG_XRESOLUTION, &xr);
  TIFFGetField(t, TIFFTAG_YRESOLUTION, &yr);
  TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
  TIFFGetField(t, TIFFTAG_PAGENUMBER, &pn, &pc);
  TIFFGetField(t, TIFFTAG_IMAGEDESCRIPTION, &desc);
  TIFFGetField(t, TIFFTAG_PAGENAME, &name);
  // The sum has no meaning of its own. It folds the values into one result that the callers pass
  // to DoNotOptimize.
  return int64_t(w) + h + bps + spp + comp + photo + planar + orient + unit + pn + pc + int64_t(xr + yr) +
         (desc ? desc[0] : 0) + (name ? name[0] : 0);
}

// The handlers are process-wide, so once this has run libtiff stays silent for the benchmarks that
// follow too.
void Quiet() {
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
}

void BM_ParamsFromFile_500(benchmark::State& state) {
  const std::string& f = File();
  for (auto _ : state) {
    TImageIO io;
    bool ok = io.ParamsFromFile(f, ioTIFF);
    // SkipWithError marks the run as failed and ends the loop before its next pass; the rest of
    // the current pass still runs.
    if (!ok || io.Params.ImageCount() != kPages) state.SkipWithError("probe failed");
    benchmark::DoNotOptimize(io.Params.Width);
  }
}
BENCHMARK(BM_ParamsFromFile_500);

void BM_libtiff_500(benchmark::State& state) {
  Quiet();
  const std::string& f = File();
  for (auto _ : state) {
    TIFF* t = TIFFOpen(f.c_str(), "r");
    // Counting walks the whole chain of directories but leaves the first one current, so
    // LibtiffTags then reads page 0.
    tdir_t n = TIFFNumberOfDirectories(t);
    if (n != kPages) state.SkipWithError("libtiff count");
    benchmark::DoNotOptimize(LibtiffTags(t));
    TIFFClose(t);
  }
}
BENCHMARK(BM_libtiff_500);

void BM_Reader_AllPages(benchmark::State& state) {
  const std::string& f = File();
  for (auto _ : state) {
    TLvFileStream fs(f);
    // One pair of streams serves all pages, while the parameters are fresh for each page, so
    // nothing read for one page carries over to the next.
    TLvBufferedReadStream s(fs, 8192, false);
    for (int i = 0; i < kPages; ++i) {
      TIOParams p;
      p.SetTIFF_ImageIndex(i);
      bool ab = false;
      TProgressRec pr;
      // The reader gets a pointer to the flag, so the flag has to outlive the call.
      pr.Aborting = &ab;
      std::unique_ptr<TLvMask> alpha;
      int numi = 0;
      // The previous call leaves the stream wherever it stopped reading, so each page starts again
      // from the header.
      s.Seek(0, soBeginning);
      // No bitmap is passed, and two flags are true that OurDecode passes as false: this call is
      // after the tags, not the pixels.
      ReadTIFFStream(nullptr, s, numi, nullptr, false, false, true, true, alpha, true, pr, p);
      benchmark::DoNotOptimize(p.Width);
    }
  }
}
BENCHMARK(BM_Reader_AllPages)->Unit(benchmark::kMillisecond);

void BM_libtiff_AllPages(benchmark::State& state) {
  Quiet();
  const std::string& f = File();
  for (auto _ : state) {
    TIFF* t = TIFFOpen(f.c_str(), "r");
    benchmark::DoNotOptimize(TIFFNumberOfDirectories(t));
    int64_t sum = 0;
    // Opening the file has already read the first directory, so its tags are taken before
    // TIFFReadDirectory moves on. That call returns 0 after the last page and ends the loop.
    do {
      sum += LibtiffTags(t);
    } while (TIFFReadDirectory(t));
    benchmark::DoNotOptimize(sum);
    TIFFClose(t);
  }
}
BENCHMARK(BM_libtiff_AllPages)->Unit(benchmark::kMillisecond);

// ---- page decoding

enum Coding {
  // The values serve as benchmark arguments, as indexes into kCodingNames and as the range 0 to 9
  // in the registrations below, so a new coding has to be added in all of those places.
  kLZW, kDeflate, kPackBits, kJPEGTiles, kG4, kLZWTiles, kDeflateTiles,
  kLZWOneStrip, kDeflateOneStrip, kPackBitsOneStrip  // the whole page in one strip
};
const char* const kCodingNames[] = {"LZW", "Deflate+predictor", "PackBits", "JPEG-YCbCr-tiles", "G4-A4-600dpi",
                                    "LZW-tiles", "Deflate+predictor-tiles", "LZW-one-strip",
                                    "Deflate+predictor-one-strip", "PackBits-one-strip"};

// A photograph-like picture: smooth shapes with a little noise, so that the codings work
// as they do on real pages.
void PhotoRow(int y, int w, std::vector<uint8_t>& row) {
  row.resize(size_t(w) * 3);
  // The seed depends on the row number alone, so a row comes out the same whether it ends up in
  // strips or in tiles, and the codings compress the same picture.
  uint32_t seed = uint32_t(y) * 2654435761u;
  for (int x = 0; x < w; ++x) {
    seed = seed * 1664525u + 1013904223u;
    // The top three bits give 0 to 7, so the noise is -4 to 3. The waves stay within 38 to 218,
    // which puts the samples within 34 to 221, inside the clamp.
    const int noise = int(seed >> 29) - 4;
    const double fx = x / 600.0, fy = y / 400.0;
    const int r = int(128 + 90 * std::sin(fx * 2.1 + fy)) + noise;
    const int g = int(128 + 90 * std::sin(fy * 1.7 - fx * 0.5)) + noise;
    const int b = int(128 + 90 * std::cos((fx + fy) * 1.3)) + noise;
    row[3 * x] = uint8_t(std::clamp(r, 0, 255));
    row[3 * x + 1] = uint8_t(std::clamp(g, 0, 255));
    row[3 * x + 2] = uint8_t(std::clamp(b, 0, 255));
  }
}

// Text-like bilevel rows of a scanned page: lines of word-sized blocks with margins.
void FaxRow(int y, int w, std::vector<uint8_t>& row) {
  // Zero bits are white here, because the G4 page is written as MINISWHITE; the code below sets
  // bits for ink.
  row.assign(size_t(w + 7) / 8, 0);
  const int line = y % 100;
  if (line >= 60 || y < 300 || y > 6700) return;
  // The seed comes from the text line's number, not the row's, so all 60 rows of a line get the
  // same word widths and the words form upright blocks.
  uint32_t seed = uint32_t(y / 100) * 2246822519u;
  for (int x = 300; x < w - 300;) {
    seed = seed * 1664525u + 1013904223u;
    // The top six bits give 0 to 63, so a word is 40 to 103 pixels wide, followed by a gap of 25.
    const int word = 40 + int(seed >> 26);
    for (int k = 0; k < word && x + k < w - 300; ++k)
      if (((x + k) * 7 + line * 3) % 11 < 5) row[size_t(x + k) / 8] |= uint8_t(0x80 >> ((x + k) % 8));
    x += word + 25;
  }
}

// Each coding's file is built once and kept. References into a std::map survive later insertions,
// so a benchmark can hold its bytes while other files are added.
const std::vector<uint8_t>& PageFile(Coding c) {
  static std::map<Coding, std::vector<uint8_t>> files;
  auto it = files.find(c);
  if (it != files.end()) return it->second;
  const std::string path = lvbench::TempPath(std::string("page") + std::to_string(int(c)) + ".tif");
  TIFF* t = TIFFOpen(path.c_str(), "w");
  const bool fax = c == kG4;
  const int w = fax ? 4960 : 6000, h = fax ? 7016 : 4000;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, fax ? 1 : 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, fax ? 1 : 3);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, fax ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_RGB);
  const bool tiled = c == kJPEGTiles || c == kLZWTiles || c == kDeflateTiles;
  const bool oneStrip = c == kLZWOneStrip || c == kDeflateOneStrip || c == kPackBitsOneStrip;
  switch (c) {
    case kLZW: case kLZWTiles: case kLZWOneStrip: TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW); break;
    case kDeflate:
    case kDeflateTiles:
    case kDeflateOneStrip:
      TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
      TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
      break;
    case kPackBits:
    case kPackBitsOneStrip: TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS); break;
    case kJPEGTiles:
      TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
      // This replaces the RGB photometric set above. The colour mode is a setting of the JPEG
      // codec, so it comes after the compression tag; it lets the rows go in as RGB while the file
      // stores YCbCr.
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
      TIFFSetField(t, TIFFTAG_JPEGQUALITY, 85);
      TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      break;
    case kG4: TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4); break;
  }
  std::vector<uint8_t> row;
  if (tiled) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, 256);
    TIFFSetField(t, TIFFTAG_TILELENGTH, 256);
    std::vector<uint8_t> tile(256 * 256 * 3);
    for (int ty = 0; ty < h; ty += 256) {
      // A band of 256 rows is made once and then cut into 24 tiles, which saves computing every
      // row again for each tile.
      std::vector<std::vector<uint8_t>> rows(256);
      for (int r = 0; r < 256; ++r) {
        // The last band starts at row 3840 and has 160 real rows; the other 96 are zero padding.
        if (ty + r < h) PhotoRow(ty + r, w, rows[r]);
        else rows[r].assign(size_t(w) * 3, 0);
      }
      for (int tx = 0; tx < w; tx += 256) {
        for (int r = 0; r < 256; ++r) {
          // The tile buffer is reused, so each row is cleared first. The last column starts at
          // 5888 and copies 112 pixels; without the clearing, the other 144 would still show the
          // tile before.
          std::fill(tile.begin() + r * 768, tile.begin() + (r + 1) * 768, 0);
          std::memcpy(&tile[r * 768], &rows[r][size_t(tx) * 3], size_t(std::min(256, w - tx)) * 3);
        }
        TIFFWriteTile(t, tile.data(), tx, ty, 0, 0);
      }
    }
  } else {
    // The default strip size is worked out from the width and sample fields, so those have to be
    // set by now.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, oneStrip ? uint32_t(h) : TIFFDefaultStripSize(t, 0));
    for (int y = 0; y < h; ++y) {
      if (fax) FaxRow(y, w, row);
      else PhotoRow(y, w, row);
      TIFFWriteScanline(t, row.data(), y, 0);
    }
  }
  // Closing writes out the last strip and the directory, so the file can be read back only after
  // this.
  TIFFClose(t);
  return files[c] = lvbench::ReadFileBytes(path);
}

// libtiff over bytes in memory.
struct MemFile {
  // The bytes are borrowed: they and this struct have to outlive the TIFF handle opened on them.
  const std::vector<uint8_t>* bytes;
  toff_t pos = 0;
};
tmsize_t MemRead(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<MemFile*>(h);
  // A seek may go past the end. Comparing first makes that an empty read, where the unsigned
  // subtraction would wrap to a huge count.
  const toff_t left = m->pos < m->bytes->size() ? m->bytes->size() - m->pos : 0;
  const tmsize_t k = tmsize_t(std::min<toff_t>(left, toff_t(n)));
  std::memcpy(buf, m->bytes->data() + m->pos, size_t(k));
  m->pos += toff_t(k);
  return k;
}
tmsize_t MemWrite(thandle_t, void*, tmsize_t) { return 0; }
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<MemFile*>(h);
  // The offset type is unsigned, so a negative offset arrives as a very large number and the
  // addition wraps round to the right place.
  m->pos = whence == SEEK_SET ? off : whence == SEEK_CUR ? m->pos + off : m->bytes->size() + off;
  return m->pos;
}
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<MemFile*>(h)->bytes->size(); }
// Returning 0 says that mapping is not available, so libtiff fetches the data through MemRead; the
// m in the open mode asks for the same.
int MemMap(thandle_t, void**, toff_t*) { return 0; }
void MemUnmap(thandle_t, void*, toff_t) {}

// Returns the number of bytes decoded, or -1 when the file does not open. The caller keeps the
// output buffer between calls, so resizing it costs an allocation on the first call alone.
int64_t LibtiffDecode(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& out) {
  MemFile m{&bytes};
  TIFF* t = TIFFClientOpen("mem", "rm", &m, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
  if (!t) return -1;
  uint16_t comp = 0;
  TIFFGetField(t, TIFFTAG_COMPRESSION, &comp);
  // This has to come before the tile size is asked for and before any decoding, since it makes
  // libtiff deliver full RGB pixels and the size follows from that.
  if (comp == COMPRESSION_JPEG) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  int64_t total = 0;
  if (TIFFIsTiled(t)) {
    const tmsize_t sz = TIFFTileSize(t);
    const uint32_t n = TIFFNumberOfTiles(t);
    // Tiles are stored one after another, not assembled into picture rows. A 256 x 256 RGB tile is
    // 196608 bytes, and 384 of them make about 75.5 million.
    out.resize(size_t(sz) * n);
    for (uint32_t i = 0; i < n; ++i) total += TIFFReadEncodedTile(t, i, out.data() + size_t(sz) * i, sz);
  } else {
    const tmsize_t sz = TIFFStripSize(t);
    const uint32_t n = TIFFNumberOfStrips(t);
    out.resize(size_t(sz) * n);
    // Each strip gets a full-size slot. A shorter last strip fills part of its slot and adds its
    // real length to the total.
    for (uint32_t i = 0; i < n; ++i) total += TIFFReadEncodedStrip(t, i, out.data() + size_t(sz) * i, sz);
  }
  TIFFClose(t);
  return total;
}

bool OurDecode(const std::vector<uint8_t>& bytes, TLvBitmap& bmp) {
  TLvReadOnlyMemoryStream mem(bytes.data(), int64_t(bytes.size()));
  TLvBufferedReadStream s(mem, 8192, false);
  TIOParams p;
  bool ab = false;
  TProgressRec pr;
  pr.Aborting = &ab;
  std::unique_ptr<TLvMask> alpha;
  int numi = 0;
  ReadTIFFStream(&bmp, s, numi, nullptr, false, false, false, true, alpha, false, pr, p);
  // Success means that the abort flag stayed clear and that the bitmap holds a picture.
  return !ab && !bmp.IsEmpty();
}

void BM_Page(benchmark::State& state) {
  const Coding c = Coding(state.range(0));
  const std::vector<uint8_t>& bytes = PageFile(c);
  // The thread count is a global setting, so it is put back to 0 after the loop to keep it from
  // reaching later benchmarks.
  LvGlobalSettings().TIFFThreads = int(state.range(1));
  state.SetLabel(std::string(kCodingNames[c]) + ", " + std::to_string(state.range(1)) + " thread(s)");
  TLvBitmap bmp;
  bmp.SetLocation(lvMemory);
  for (auto _ : state) {
    if (!OurDecode(bytes, bmp)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bmp.GetScanline(0));
  }
  LvGlobalSettings().TIFFThreads = 0;
}

void BM_libtiffPage(benchmark::State& state) {
  Quiet();
  const Coding c = Coding(state.range(0));
  const std::vector<uint8_t>& bytes = PageFile(c);
  state.SetLabel(kCodingNames[c]);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    if (LibtiffDecode(bytes, out) <= 0) state.SkipWithError("libtiff failed");
    benchmark::DoNotOptimize(out.data());
  }
}

// VmHWM and VmRSS of this process, in bytes.
int64_t StatusField(const char* name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  // A line reads like "VmHWM: 2048 kB". The number parser skips the blanks and stops at the unit,
  // and 2048 becomes 2097152 bytes. A missing field gives -1.
  while (std::getline(f, line))
    if (line.rfind(name, 0) == 0) return std::stoll(line.substr(std::strlen(name))) * 1024;
  return -1;
}

void BM_PeakMemory(benchmark::State& state) {
  const Coding c = Coding(state.range(0));
  // The file is built in the parent, before the fork, so the memory used in making it does not
  // count as growth in the child.
  const std::vector<uint8_t>& bytes = PageFile(c);
  state.SetLabel(kCodingNames[c]);
  // Bilevel rows are padded to 4 bytes: 4960 pixels take 620 bytes, about 4.1 MiB for the page.
  // The RGB page takes 72,000,000 bytes, about 68.7 MiB, which gives a budget of about 95.5 MiB.
  const int64_t picture = c == kG4 ? int64_t((4960 + 31) / 32 * 4) * 7016 : int64_t(6000) * 3 * 4000;
  double peak = 0;
  for (auto _ : state) {
    int fd[2];
    if (pipe(fd) != 0) state.SkipWithError("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
      close(fd[0]);
      // The high-water mark starts again from what the child holds now; free memory the
      // earlier benchmarks left in the heap goes back first, or a load reusing it would not
      // show.
      malloc_trim(0);
      { std::ofstream("/proc/self/clear_refs") << "5"; }
      // The load's cost is the new high-water mark less this baseline, so the baseline is taken
      // after the trim and the reset.
      const int64_t before = StatusField("VmRSS:");
      TLvBitmap bmp;
      bmp.SetLocation(lvMemory);
      const bool ok = OurDecode(bytes, bmp);
      const int64_t grew = ok ? StatusField("VmHWM:") - before : -1;
      if (write(fd[1], &grew, sizeof grew) != sizeof grew) _exit(1);
      // _exit skips the exit handlers and the flushing of buffers copied from the parent, which
      // could otherwise print the parent's pending output a second time.
      _exit(0);
    }
    // The parent has to drop its own write end. Otherwise a child that died without writing would
    // leave the read below waiting for ever instead of reaching end of file.
    close(fd[1]);
    int64_t grew = -1;
    if (read(fd[0], &grew, sizeof grew) != sizeof grew) grew = -1;
    close(fd[0]);
    // Collects the ended child so that it does not linger as a zombie.
    waitpid(pid, nullptr, 0);
    if (grew < 0) state.SkipWithError("child failed");
    peak = double(grew);
  }
  state.counters["peak_MiB"] = peak / (1 << 20);
  state.counters["picture_MiB"] = double(picture) / (1 << 20);
  state.counters["budget_MiB"] = (1.1 * double(picture) + 20.0 * (1 << 20)) / (1 << 20);
}

// CPU time of the calling thread, in seconds.
double ThreadSeconds() {
  // This clock counts the calling thread alone. Work handed to other threads would be missed,
  // which is why BM_PageRatio sets the thread count to 1.
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// BM_PageRatio/<coding>: ours on one thread and libtiff, one after the other in each
// iteration, each timed by this thread's CPU time, so that a busy machine slows both alike.
// Counters ours_ms and libtiff_ms are the means; ratio is ours / libtiff (below 1: faster).
void BM_PageRatio(benchmark::State& state) {
  Quiet();
  const Coding c = Coding(state.range(0));
  const std::vector<uint8_t>& bytes = PageFile(c);
  state.SetLabel(std::string(kCodingNames[c]) + ", 1 thread, CPU time");
  LvGlobalSettings().TIFFThreads = 1;
  TLvBitmap bmp;
  bmp.SetLocation(lvMemory);
  std::vector<uint8_t> out;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const double t0 = ThreadSeconds();
    if (!OurDecode(bytes, bmp)) state.SkipWithError("decode failed");
    // One reading both ends our time and starts libtiff's, so no work falls between the two.
    const double t1 = ThreadSeconds();
    if (LibtiffDecode(bytes, out) <= 0) state.SkipWithError("libtiff failed");
    const double t2 = ThreadSeconds();
    ours += t1 - t0;
    theirs += t2 - t1;
    benchmark::DoNotOptimize(bmp.GetScanline(0));
    benchmark::DoNotOptimize(out.data());
  }
  LvGlobalSettings().TIFFThreads = 0;
  const double n = double(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["libtiff_ms"] = theirs / n * 1e3;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
// The minimum time of 3 seconds gives the means enough passes of both decoders to settle.
BENCHMARK(BM_PageRatio)->Arg(kJPEGTiles)->Arg(kG4)->Unit(benchmark::kMillisecond)->MinTime(3);

void PageArgs(benchmark::internal::Benchmark* b) {
  // The pairs are coding and thread count, in the order BM_Page reads them: ten runs on one thread
  // and five on four.
  for (int c : {kLZW, kDeflate, kPackBits, kJPEGTiles, kG4, kLZWTiles, kDeflateTiles, kLZWOneStrip, kDeflateOneStrip,
                kPackBitsOneStrip})
    b->Args({c, 1});
  for (int c : {kLZW, kDeflate, kLZWTiles, kDeflateTiles, kJPEGTiles}) b->Args({c, 4});
}
// Wall time is the measure here because the main thread's CPU time would leave out what worker
// threads do.
BENCHMARK(BM_Page)->Apply(PageArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_libtiffPage)
    ->DenseRange(0, 9)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// One pass is enough, as the counter keeps the last child's figure and not a mean.
BENCHMARK(BM_PeakMemory)->DenseRange(0, 9)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
