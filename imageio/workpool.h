#pragma once
// A small pool of worker threads for readers whose data come in independent pieces (tiles,
// strips, bands of rows). A reader makes one for its read; its threads start on the first
// batch that has more than one job and end with the pool.
#include <cstdint>
#include <functional>
#include <memory>

class TLvWorkPool {
 public:
  // threads: how many threads run jobs, the caller's included; 0 means one a core.
  explicit TLvWorkPool(int threads = 0);
  ~TLvWorkPool();
  TLvWorkPool(const TLvWorkPool&) = delete;
  TLvWorkPool& operator=(const TLvWorkPool&) = delete;

  int Size() const { return size_; }
  // Runs job(i) for every i in [0, count) and returns when all have ended; the caller's
  // thread runs jobs too. The first exception a job raises is raised here once the batch has
  // ended; jobs not yet started are then skipped.
  void ParallelFor(int64_t count, const std::function<void(int64_t)>& job);
  // As ParallelFor, and done(i) runs on the calling thread only, in the order of i, once
  // job(i) and every job before it have ended: readers report progress and see the abort
  // flag there. When done answers false, jobs not yet started are skipped (and so are their
  // done calls).
  void ForEachOrdered(int64_t count, const std::function<void(int64_t)>& job,
                      const std::function<bool(int64_t)>& done);

 private:
  struct State;
  int size_;
  std::unique_ptr<State> state_;
};
