#pragma once
// A small pool of worker threads shared by the readers, for formats whose data come in
// independent pieces (strips, tiles, layers, frames). One pool for the process, a few threads,
// never a thread per piece.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class TLvWorkPool {
 public:
  // The process's pool, made on first use with one thread a core (at most kMaxThreads).
  static TLvWorkPool& Shared();

  explicit TLvWorkPool(int threads);
  ~TLvWorkPool();
  TLvWorkPool(const TLvWorkPool&) = delete;
  TLvWorkPool& operator=(const TLvWorkPool&) = delete;

  // Threads that work on a batch, the calling thread included (1: everything runs on the
  // caller). Changing it waits for running batches to end.
  int Threads() const { return threads_; }
  void SetThreads(int threads);

  // Runs job(i) for every i below count, on the pool's threads and on the calling thread.
  // done(i) runs on the calling thread only, in the order of i, once job(i) and every job
  // before it have finished; when it answers false, jobs not yet started are skipped (and
  // so are their done calls). Returns when every started job has finished. The first
  // exception a job raises is raised here after that; later jobs are then skipped too.
  void ForEachOrdered(int64_t count, const std::function<void(int64_t)>& job,
                      const std::function<bool(int64_t)>& done);

  static constexpr int kMaxThreads = 8;

 private:
  void Start(int threads);
  void Stop();
  void WorkerLoop(std::stop_token st);
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::jthread> workers_;
  int threads_ = 1;
};
