#include "seam.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "hdphoto.h"
#include "heif.h"
#include "jxl.h"
#include "metafile.h"
#include "pdf.h"
#include "video.h"
#include "webp.h"

namespace {

struct Loaded {
  const TLvServiceTable* table = nullptr;
  std::string why;
};

std::string ProgramDir() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  std::string path(buf.data(), size_t(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Where the module may be: where the build put it, beside the program, and where the
// installation puts it.
std::vector<std::string> Candidates() {
  std::vector<std::string> c;
#ifdef LORVANE_SERVICES_MODULE
  c.push_back(LORVANE_SERVICES_MODULE);
#endif
  std::string dir = ProgramDir();
  if (!dir.empty()) {
    c.push_back(dir + "/lorvane_services.so");
    c.push_back(dir + "/../lib/lorvane/lorvane_services.so");
  }
#ifdef LORVANE_SERVICES_INSTALLED
  c.push_back(LORVANE_SERVICES_INSTALLED);
#endif
  return c;
}

Loaded Load() {
  Loaded l;
  for (const std::string& path : Candidates()) {
    if (::access(path.c_str(), R_OK) != 0) continue;
    // Every symbol is bound now: a library missing from this machine is found here, with
    // its name, rather than in the middle of a decode.
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = ::dlerror();
      l.why = "The decoders' module " + path + " cannot be loaded: " + (e ? e : "unknown error");
      return l;
    }
    auto entry = reinterpret_cast<TLvServiceEntry>(::dlsym(h, LV_SERVICE_ENTRY));
    l.table = entry ? entry(kLvServiceTableVersion) : nullptr;
    if (!l.table) l.why = "The decoders' module " + path + " is of another version";
    // The module stays loaded for the process: the table points into it.
    return l;
  }
  l.why = "The decoders' module (lorvane_services.so) is not installed";
  return l;
}

const TLvServiceTable* Table(const TProgressRec& progress) {
  std::string why;
  const TLvServiceTable* t = LvServices(&why);
  if (!t) progress.Fail(lvlrServiceFailed, why);
  return t;
}

}  // namespace

const TLvServiceTable* LvServices(std::string* why) {
  static const Loaded loaded = Load();
  if (!loaded.table && why) *why = loaded.why;
  return loaded.table;
}

// The frame's entry points: each hands the load to the module's decoder.
void LoadWEBP(TLvLoadContext& ctx) {
  if (const TLvServiceTable* t = Table(ctx.Progress)) t->LoadWEBP(ctx);
}
void LoadHEIF(TLvLoadContext& ctx) {
  if (const TLvServiceTable* t = Table(ctx.Progress)) t->LoadHEIF(ctx);
}
void LoadJXL(TLvLoadContext& ctx) {
  if (const TLvServiceTable* t = Table(ctx.Progress)) t->LoadJXL(ctx);
}
void LoadHDP(TLvLoadContext& ctx) {
  if (const TLvServiceTable* t = Table(ctx.Progress)) t->LoadHDP(ctx);
}
void LoadPDF(TLvLoadContext& ctx) {
  if (const TLvServiceTable* t = Table(ctx.Progress)) t->LoadPDF(ctx);
}
void LoadVideoFrame(TLvLoadContext& ctx) {
  if (const TLvServiceTable* t = Table(ctx.Progress)) t->LoadVideoFrame(ctx);
}
void LoadWMF(TLvLoadContext& ctx) {
  if (const TLvServiceTable* t = Table(ctx.Progress)) t->LoadWMF(ctx);
}
void LoadEMF(TLvLoadContext& ctx) {
  if (const TLvServiceTable* t = Table(ctx.Progress)) t->LoadEMF(ctx);
}

// Content tests that need a library: without the module they answer no.
bool IsHEIFStream(TLvStream& Stream) {
  const TLvServiceTable* t = LvServices();
  return t && t->IsHEIFStream(Stream);
}
bool IsJXLStream(TLvStream& Stream) {
  const TLvServiceTable* t = LvServices();
  return t && t->IsJXLStream(Stream);
}

bool IsWEBPStream(TLvStream& Stream) {
  uint8_t h[12];
  int64_t at = Stream.Position();
  int64_t got = Stream.Read(h, 12);
  Stream.SetPosition(at);
  return got == 12 && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WEBP", 4) == 0;
}
