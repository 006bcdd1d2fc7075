#pragma once
// The command line's first file, read on a thread of its own while the application object
// and the windows are made: start-up then costs the longer of the two, not their sum. The
// windows take the picture over when they are up (the rows are shared, not copied).
#include <QString>

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "imageio.h"

class TLvEarlyLoad {
 public:
  // Starts reading `argument` ("name" or "name::N") when it names an existing file whose
  // format reads the same with or without a view; Started() says whether it did.
  explicit TLvEarlyLoad(const QString& argument);
  ~TLvEarlyLoad();
  TLvEarlyLoad(const TLvEarlyLoad&) = delete;
  TLvEarlyLoad& operator=(const TLvEarlyLoad&) = delete;

  bool Started() const { return thread_.joinable() || done_; }
  const QString& Argument() const { return argument_; }
  // Waits until the read is over.
  void Wait();
  // Runs `then` once the read is over: on the reading thread when it is still reading, at
  // once on the caller's when it is not (or never started).
  void WhenDone(std::function<void()> then);

  // The outcome, once Wait returned.
  QString Name;   // the file
  int Index = 0;  // its image
  TLvBitmap Bitmap;
  TImageIO IO{&Bitmap};
  bool Ok = false;
  bool Threw = false;  // the reader raised Error instead of answering
  std::string Error;

 private:
  QString argument_;
  std::thread thread_;
  bool done_ = false;
  std::mutex lock_;
  bool finished_ = false;
  std::function<void()> then_;
};
