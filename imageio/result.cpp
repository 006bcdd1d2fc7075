/*
 * Records how a read ended and turns that into text for the user. SetIncomplete goes through Set,
 * which keeps only the first failure, so its row counts always belong to the reason that was kept.
 * Warnings are collected apart and leave Result alone.
 */
#include "result.h"

#include <cstdio>

const char* LvLoadResultName(TLvLoadResult r) {
  switch (r) {
    case lvlrSuccess: return "success";
    case lvlrIncomplete: return "incomplete";
    case lvlrInvalidData: return "invalid data";
    case lvlrUnsupported: return "unsupported";
    case lvlrTooLarge: return "too large";
    case lvlrCancelled: return "cancelled";
    case lvlrOutOfMemory: return "out of memory";
    case lvlrUnknownFormat: return "unknown format";
    case lvlrNoReader: return "no reader";
    case lvlrCannotOpen: return "cannot open";
    case lvlrServiceFailed: return "service failed";
  }
  // Reached only by a value outside the enumeration.
  return "unknown";
}

bool TLvLoadStatus::Set(TLvLoadResult r, std::string message) {
  if (Result != lvlrSuccess || r == lvlrSuccess) return false;
  Result = r;
  Message = std::move(message);
  return true;
}

void TLvLoadStatus::SetIncomplete(std::string message, int64_t rowsDecoded, int64_t rowsTotal) {
  if (!Set(lvlrIncomplete, std::move(message))) return;
  // Counts are brought into range: -5 rows become 0, and 120 of 100 become 100. A negative total
  // is kept, and Text then leaves the share out.
  RowsDecoded = rowsDecoded < 0 ? 0 : rowsDecoded;
  RowsTotal = rowsTotal;
  if (RowsTotal >= 0 && RowsDecoded > RowsTotal) RowsDecoded = RowsTotal;
}

void TLvLoadStatus::Warn(std::string message) {
  // Readers that walk a file once a frame meet the same damage each time.
  for (const std::string& w : Warnings)
    if (w == message) return;
  // Once the list is full, further warnings are dropped silently.
  if (Warnings.size() < kMaxWarnings) Warnings.push_back(std::move(message));
}

void TLvLoadStatus::Clear() { *this = TLvLoadStatus(); }

std::string TLvLoadStatus::Text() const {
  if (Result == lvlrSuccess) return std::string();
  std::string s = Message.empty() ? std::string(LvLoadResultName(Result)) : Message;
  // The test also keeps the division below from dividing by zero. The percentage is rounded down:
  // 199 of 200 rows give 99%.
  if (Result == lvlrIncomplete && RowsTotal > 0) {
    char buf[96];
    std::snprintf(buf, sizeof buf, " (%lld of %lld rows, %d%%)", static_cast<long long>(RowsDecoded),
                  static_cast<long long>(RowsTotal), static_cast<int>(RowsDecoded * 100 / RowsTotal));
    s += buf;
  }
  return s;
}
