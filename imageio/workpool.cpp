#include "workpool.h"

#include <algorithm>
#include <exception>
#include <memory>

TLvWorkPool& TLvWorkPool::Shared() {
  static TLvWorkPool pool(static_cast<int>(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, kMaxThreads)));
  return pool;
}

TLvWorkPool::TLvWorkPool(int threads) { Start(threads); }

TLvWorkPool::~TLvWorkPool() { Stop(); }

void TLvWorkPool::Start(int threads) {
  threads_ = std::clamp(threads, 1, kMaxThreads);
  // The calling thread is one of the workers of a batch.
  for (int i = 1; i < threads_; ++i) workers_.emplace_back([this](std::stop_token st) { WorkerLoop(st); });
}

void TLvWorkPool::Stop() {
  for (auto& w : workers_) w.request_stop();
  wake_.notify_all();
  workers_.clear();  // joins
}

void TLvWorkPool::SetThreads(int threads) {
  threads = std::clamp(threads, 1, kMaxThreads);
  if (threads == threads_) return;
  Stop();
  Start(threads);
}

void TLvWorkPool::WorkerLoop(std::stop_token st) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, st, [this] { return !tasks_.empty(); })) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

namespace {

// What the threads of one batch share. Held by shared_ptr: a helper task that starts after
// the batch has ended finds nothing left to do and lets go of it.
struct TBatch {
  int64_t count = 0;
  const std::function<void(int64_t)>* job = nullptr;
  int64_t next = 0;    // under mutex
  bool stop = false;   // under mutex
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint8_t> finished;  // under mutex
  int64_t running = 0;            // under mutex
  std::exception_ptr error;       // under mutex

  // Takes and runs one job; answers false when none is left. The index is taken under the
  // lock together with the running count, so that a batch seen idle stays idle.
  bool RunOne() {
    int64_t i;
    {
      std::lock_guard lock(mutex);
      if (stop || next >= count) return false;
      i = next++;
      ++running;
    }
    std::exception_ptr e;
    try {
      (*job)(i);
    } catch (...) {
      e = std::current_exception();
    }
    {
      std::lock_guard lock(mutex);
      finished[static_cast<size_t>(i)] = 1;
      --running;
      if (e && !error) {
        error = e;
        stop = true;
      }
    }
    changed.notify_all();
    return true;
  }
};

}  // namespace

void TLvWorkPool::ForEachOrdered(int64_t count, const std::function<void(int64_t)>& job,
                                 const std::function<bool(int64_t)>& done) {
  if (count <= 0) return;
  auto batch = std::make_shared<TBatch>();
  batch->count = count;
  batch->job = &job;
  batch->finished.assign(static_cast<size_t>(count), 0);
  const int helpers = static_cast<int>(std::min<int64_t>(threads_ - 1, count - 1));
  if (helpers > 0) {
    {
      std::lock_guard lock(mutex_);
      for (int i = 0; i < helpers; ++i)
        tasks_.emplace_back([batch] {
          while (batch->RunOne()) {
          }
        });
    }
    wake_.notify_all();
  }

  int64_t reported = 0;
  bool stopped = false;
  while (reported < count) {
    bool ready;
    {
      std::lock_guard lock(batch->mutex);
      ready = batch->finished[static_cast<size_t>(reported)] != 0;
      if (batch->error) break;
    }
    if (ready) {
      if (!stopped && !done(reported)) {
        stopped = true;
        std::lock_guard lock(batch->mutex);
        batch->stop = true;
      }
      ++reported;
      continue;
    }
    // The job awaited is still running elsewhere or not yet taken: take one ourselves, or
    // wait for a job to end.
    if (batch->RunOne()) continue;
    std::unique_lock lock(batch->mutex);
    if (batch->stop && batch->running == 0 && batch->finished[static_cast<size_t>(reported)] == 0) break;
    batch->changed.wait(lock, [&] {
      return batch->finished[static_cast<size_t>(reported)] != 0 || batch->error ||
             (batch->stop && batch->running == 0);
    });
  }
  // Jobs still running elsewhere use `job`, which lives in the caller's frame: wait for them.
  {
    std::unique_lock lock(batch->mutex);
    batch->stop = true;
    batch->changed.wait(lock, [&] { return batch->running == 0; });
  }
  if (batch->error) std::rethrow_exception(batch->error);
}
