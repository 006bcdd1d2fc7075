/*
 * Decides which files count as pictures and in what order they are stepped through. The registry's
 * entries, filtered by Reads, give the accepted extensions; LvFolderPictures applies them to a
 * folder and sorts with LvNaturalCompare. LvStepInFolder searches that list with the same
 * comparison, so sorting and searching must keep using one order. The folder is listed anew for
 * each step, and no state is kept between calls.
 */
#include "browse.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "loaders.h"
#include "registry.h"

int LvNaturalCompare(const QString& a, const QString& b) {
  int i = 0, j = 0;
  const int n = int(a.size()), m = int(b.size());
  int zerosTie = 0;  // "007" and "7" are equal by value; fewer leading zeros first
  while (i < n && j < m) {
    const bool da = a[i].isDigit(), db = b[j].isDigit();
    if (da && db) {
      int si = i, sj = j;
      while (si < n && a[si] == QLatin1Char('0')) ++si;
      while (sj < m && b[sj] == QLatin1Char('0')) ++sj;
      int ei = si, ej = sj;
      while (ei < n && a[ei].isDigit()) ++ei;
      while (ej < m && b[ej].isDigit()) ++ej;
      // With leading zeros skipped, the longer run is the larger number: "page10" against "page9"
      // is 2 digits against 1. Nothing is converted to an integer, so a run of any length cannot
      // overflow.
      const int la = ei - si, lb = ej - sj;
      if (la != lb) return la < lb ? -1 : 1;
      for (int k = 0; k < la; ++k)
        if (a[si + k] != b[sj + k]) return a[si + k] < b[sj + k] ? -1 : 1;
      // Remembered, not returned, because later text still outranks it: "a07b1" comes before
      // "a7b2" through 1 < 2.
      if (zerosTie == 0 && (si - i) != (sj - j)) zerosTie = (si - i) < (sj - j) ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    const QChar ca = a[i].toCaseFolded(), cb = b[j].toCaseFolded();
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < n || j < m) return i < n ? 1 : -1;
  if (zerosTie) return zerosTie;
  // Names that differ only in case get here; comparing their text keeps them from counting as
  // equal.
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

namespace {

bool Reads(const TLvFileFormatInfo& f) {
  if (!f.ReadFunction) return false;
  // Built-in entries are read by the dispatcher's own loaders; the others by their function.
  return !f.InternalFormat || FindFormatLoader(f.FileType) != nullptr;
}

}  // namespace

bool LvIsPictureName(const QString& fileName) {
  const std::string ext = ExtensionOf(QFile::encodeName(QFileInfo(fileName).fileName()).toStdString());
  if (ext.empty()) return false;
  const TLvFileFormatInfo* f = FileFormatInfoByExtension(ext);
  return f && Reads(*f);
}

QStringList LvReadableExtensions() {
  QStringList out;
  for (int i = 0; i < GetFileFormatCount(); ++i) {
    const TLvFileFormatInfo* f = GetFileFormat(i);
    if (!f || !Reads(*f)) continue;
    for (const QString& e : QString::fromStdString(f->Extensions).split(';', Qt::SkipEmptyParts)) {
      const QString low = e.toLower();
      // An extension shared by several formats is kept once, at its first place.
      if (!out.contains(low)) out << low;
    }
  }
  return out;
}

QStringList LvFolderPictures(const QString& folder) {
  QStringList out;
  const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Readable | QDir::Hidden, QDir::NoSort);
  for (const QFileInfo& fi : entries)
    if (LvIsPictureName(fi.fileName())) out << fi.absoluteFilePath();
  std::sort(out.begin(), out.end(), [](const QString& x, const QString& y) {
    return LvNaturalCompare(QFileInfo(x).fileName(), QFileInfo(y).fileName()) < 0;
  });
  return out;
}

QString LvStepInFolder(const QString& file, TLvStep step) {
  const QFileInfo fi(file);
  const QStringList all = LvFolderPictures(fi.absolutePath());
  if (all.isEmpty()) return {};
  if (step == lvsFirst) return all.front();
  if (step == lvsLast) return all.back();
  const QString name = fi.fileName();
  // Where the file stands (or would stand) in the order.
  auto at = std::lower_bound(all.begin(), all.end(), name, [](const QString& x, const QString& n) {
    return LvNaturalCompare(QFileInfo(x).fileName(), n) < 0;
  });
  // The search stops at the first entry not before the name. If that is the file itself, next must
  // pass over it; if not, it already is the next one. With 1.png and 3.png listed, 2.png steps on
  // to 3.png and back to 1.png.
  const bool listed = at != all.end() && QFileInfo(*at).fileName() == name;
  if (step == lvsNext) {
    if (listed) ++at;
    return at == all.end() ? QString() : *at;
  }
  return at == all.begin() ? QString() : *(at - 1);
}

void LvSplitImageIndex(const QString& full, QString& name, int& index) {
  name = full;
  index = 0;
  const int at = int(full.lastIndexOf(QStringLiteral("::")));
  // A file whose real name contains "::" is taken whole.
  if (at < 0 || QFileInfo::exists(full)) return;
  const QString tail = full.mid(at + 2);
  // Nine digits at most keep toInt in range: 999999999 still fits an int.
  if (tail.isEmpty() || tail.size() > 9) return;
  for (QChar c : tail)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return;
  const QString base = full.left(at);
  if (!LvIsExistingFile(base)) return;
  name = base;
  index = tail.toInt();
}

bool LvIsExistingFile(const QString& name) {
  std::error_code ec;
  // With the error code passed, a path that cannot be examined answers false instead of throwing.
  return !name.isEmpty() &&
         std::filesystem::is_regular_file(std::filesystem::path(QFile::encodeName(name).toStdString()), ec);
}
