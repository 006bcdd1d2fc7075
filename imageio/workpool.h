#pragma once
// A small pool of worker threads for readers whose data come in independent pieces (strips,
// tiles, layers, channels). Jobs are grouped: a group's owner waits for its own jobs and runs
// queued jobs itself meanwhile, so groups may nest and a pool of no threads still works.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class TLvWorkPool {
 public:
  // threads: workers besides the caller; 0 runs every job on the thread that waits.
  explicit TLvWorkPool(int threads);
  ~TLvWorkPool();
  TLvWorkPool(const TLvWorkPool&) = delete;
  TLvWorkPool& operator=(const TLvWorkPool&) = delete;

  // The pool the readers share: one worker per core beside the caller, at most 7.
  static TLvWorkPool& Shared();
  int Threads() const { return static_cast<int>(workers_.size()); }

  void Post(std::function<void()> job);
  // Runs one queued job on the calling thread; answers false when none was queued.
  bool RunOne();

 private:
  void Work(std::stop_token stop);
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::jthread> workers_;
};

// Jobs whose end one waits for. The first exception a job raises is raised again by Wait.
class TLvWorkGroup {
 public:
  explicit TLvWorkGroup(TLvWorkPool& pool = TLvWorkPool::Shared());
  ~TLvWorkGroup();
  TLvWorkGroup(const TLvWorkGroup&) = delete;
  TLvWorkGroup& operator=(const TLvWorkGroup&) = delete;

  void Run(std::function<void()> job);
  void Wait();
  // Jobs started and not finished.
  int64_t Pending();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    int64_t pending = 0;
    std::exception_ptr error;
  };
  TLvWorkPool& pool_;
  std::shared_ptr<State> state_;
};

// fn(begin, end) over [0, count) in pieces of about `grain`, on the pool and the caller.
void LvParallelFor(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)>& fn,
                   TLvWorkPool& pool = TLvWorkPool::Shared());
