#pragma once
// The progress record every reader receives, with its abort flag.
#include <functional>

using TLvProgressEvent = std::function<void(void* Sender, int per)>;

struct TProgressRec {
  TLvProgressEvent OnProgress;  // may be empty
  void* Sender = nullptr;
  int val = 0;
  int tot = 0;
  double per1 = 0;
  double per2 = 0;
  bool* Aborting = nullptr;  // may be null

  // Sets the abort flag when there is one: how a reader reports a failed read.
  void Abort() const {
    if (Aborting) *Aborting = true;
  }
  bool IsAborting() const { return Aborting && *Aborting; }
};

void InitProgress(TProgressRec& rec, void* sender, bool* aborting, TLvProgressEvent callback);

// Calls OnProgress when per differs from last (and updates last); answers false when the
// abort flag is set. Errors raised by the callback are swallowed.
bool ReportProgress(TProgressRec& rec, int per, int& last);
// Calls OnProgress every time.
bool ReportProgress(TProgressRec& rec, int per);
