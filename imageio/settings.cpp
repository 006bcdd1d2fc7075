/*
 * Derives the default pixel limit from the machine's memory and disk space, and holds the one
 * settings object, whose MaxImagePixels is filled by that calculation on first use.
 */
#include "settings.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

int64_t LvDefaultMaxImagePixels() {
  double bytes = 0;
  long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && pageSize > 0) bytes += double(pages) * double(pageSize);
  // File-backed pictures go where the container puts its temporary files.
  const char* dir = std::getenv("TMPDIR");
  struct statvfs fs {};
  if (::statvfs(dir && *dir ? dir : "/tmp", &fs) == 0) bytes += double(fs.f_bavail) * double(fs.f_frsize);
  const double kFloor = 256.0 * 1000 * 1000;
  // Four bytes a pixel: 16e9 bytes of memory and 84e9 free give 25e9 pixels. The 1e15 cap keeps
  // the cast within int64_t.
  return static_cast<int64_t>(std::min(std::max(bytes / 4, kFloor), 1e15));
}

TLvGlobalSettings& LvGlobalSettings() {
  static TLvGlobalSettings settings;
  return settings;
}
