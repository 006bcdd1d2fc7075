#pragma once
// The progress record every reader receives, with its abort flag and the place where the
// reader says why it stopped.
#include <functional>
#include <string>

#include "result.h"

using TLvProgressEvent = std::function<void(void* Sender, int per)>;

struct TProgressRec {
  TLvProgressEvent OnProgress;  // may be empty
  void* Sender = nullptr;
  int val = 0;
  int tot = 0;
  double per1 = 0;
  double per2 = 0;
  bool* Aborting = nullptr;         // may be null
  TLvLoadStatus* Status = nullptr;  // may be null: reasons are then dropped

  // Sets the abort flag when there is one. Prefer Fail, which also says why.
  void Abort() const {
    if (Aborting) *Aborting = true;
  }
  bool IsAborting() const { return Aborting && *Aborting; }

  // Stops the read with its reason (the first reason recorded wins) and sets the abort flag.
  void Fail(TLvLoadResult result, std::string message) const;
  // The data ended (or broke) after rowsDecoded of rowsTotal rows: the picture is delivered
  // with what was decoded, and the read counts as aborted.
  void FailIncomplete(std::string message, int64_t rowsDecoded, int64_t rowsTotal) const;
  // A problem the read survives (a CRC error, data after the end): the load still succeeds.
  void Warn(std::string message) const;
};

void InitProgress(TProgressRec& rec, void* sender, bool* aborting, TLvProgressEvent callback,
                  TLvLoadStatus* status = nullptr);

// Calls OnProgress when per differs from last (and updates last); answers false when the
// abort flag is set. Errors raised by the callback are swallowed. A handler that sets the
// abort flag is recorded as a cancel.
bool ReportProgress(TProgressRec& rec, int per, int& last);
// Calls OnProgress every time.
bool ReportProgress(TProgressRec& rec, int per);
