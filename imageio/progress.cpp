#include "progress.h"

void InitProgress(TProgressRec& rec, void* sender, bool* aborting, TLvProgressEvent callback) {
  rec.OnProgress = std::move(callback);
  rec.Sender = sender;
  rec.Aborting = aborting;
  rec.val = 0;
  rec.tot = 0;
  rec.per1 = 0;
  rec.per2 = 0;
}

bool ReportProgress(TProgressRec& rec, int per, int& last) {
  try {
    if (rec.OnProgress && per != last) {
      last = per;
      rec.OnProgress(rec.Sender, per);
    }
    return !(rec.Aborting && *rec.Aborting);
  } catch (...) {
    return true;
  }
}

bool ReportProgress(TProgressRec& rec, int per) {
  try {
    if (rec.OnProgress) rec.OnProgress(rec.Sender, per);
    return !(rec.Aborting && *rec.Aborting);
  } catch (...) {
    return true;
  }
}
