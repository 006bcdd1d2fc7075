/*
 * Carries progress to a caller's handler and brings back the wish to stop, through an abort flag
 * and an optional load status. InitProgress comes first; ReportProgress then returns false once
 * reading should end.
 */
#include "progress.h"

void TProgressRec::Fail(TLvLoadResult result, std::string message) const {
  if (Status) Status->Set(result, std::move(message));
  Abort();
}

void TProgressRec::FailIncomplete(std::string message, int64_t rowsDecoded, int64_t rowsTotal) const {
  if (Status) Status->SetIncomplete(std::move(message), rowsDecoded, rowsTotal);
  Abort();
}

void TProgressRec::Warn(std::string message) const {
  if (Status) Status->Warn(std::move(message));
}

void InitProgress(TProgressRec& rec, void* sender, bool* aborting, TLvProgressEvent callback,
                  TLvLoadStatus* status) {
  rec.OnProgress = std::move(callback);
  rec.Sender = sender;
  rec.Aborting = aborting;
  rec.Status = status;
  rec.val = 0;
  rec.tot = 0;
  rec.per1 = 0;
  rec.per2 = 0;
}

namespace {

bool CallHandler(TProgressRec& rec, int per) {
  // Remembered so that only a stop requested during this call is recorded as cancelled; an earlier
  // failure keeps its own result.
  bool before = rec.IsAborting();
  try {
    rec.OnProgress(rec.Sender, per);
  } catch (...) {
    return true;
  }
  if (!before && rec.IsAborting()) rec.Fail(lvlrCancelled, "Reading was stopped");
  return !rec.IsAborting();
}

}  // namespace

// Calls the handler only when the percentage changes: with last at 41, another 41 is skipped and
// 42 gets through.
bool ReportProgress(TProgressRec& rec, int per, int& last) {
  if (rec.OnProgress && per != last) {
    last = per;
    return CallHandler(rec, per);
  }
  return !rec.IsAborting();
}

bool ReportProgress(TProgressRec& rec, int per) {
  if (rec.OnProgress) return CallHandler(rec, per);
  return !rec.IsAborting();
}
