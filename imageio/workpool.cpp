#include "workpool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// One ParallelFor call. A worker that wakes late holds the batch it saw, whose jobs are all
// taken by then, so it never runs a job of a batch that has ended.
struct Batch {
  const std::function<void(int64_t)>* job = nullptr;
  int64_t count = 0;
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  int64_t finished = 0;  // under the pool's mutex
  std::exception_ptr error;
};

}  // namespace

struct TLvWorkPool::State {
  std::mutex m;
  std::condition_variable wake;   // a batch was posted, or the pool ends
  std::condition_variable ended;  // a batch's last job ended
  std::vector<std::jthread> threads;
  std::shared_ptr<Batch> batch;
  uint64_t generation = 0;
  bool stop = false;

  void RunJobs(Batch& b) {
    int64_t done = 0;
    for (int64_t i; (i = b.next.fetch_add(1)) < b.count;) {
      if (!b.failed.load()) {
        try {
          (*b.job)(i);
        } catch (...) {
          std::lock_guard<std::mutex> lock(m);
          if (!b.error) b.error = std::current_exception();
          b.failed.store(true);
        }
      }
      ++done;
    }
    if (done == 0) return;
    std::lock_guard<std::mutex> lock(m);
    b.finished += done;
    if (b.finished >= b.count) ended.notify_all();
  }

  // Takes and runs one job of the batch on the calling thread; answers false when none is left.
  bool RunOne(Batch& b) {
    const int64_t i = b.next.fetch_add(1);
    if (i >= b.count) return false;
    if (!b.failed.load()) {
      try {
        (*b.job)(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(m);
        if (!b.error) b.error = std::current_exception();
        b.failed.store(true);
      }
    }
    std::lock_guard<std::mutex> lock(m);
    if (++b.finished >= b.count) ended.notify_all();
    return true;
  }

  void Worker() {
    uint64_t seen = 0;
    for (;;) {
      std::shared_ptr<Batch> b;
      {
        std::unique_lock<std::mutex> lock(m);
        wake.wait(lock, [&] { return stop || (batch && generation != seen); });
        if (stop) return;
        seen = generation;
        b = batch;
      }
      RunJobs(*b);
    }
  }
};

TLvWorkPool::TLvWorkPool(int threads) : state_(std::make_unique<State>()) {
  if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  size_ = std::min(threads, 256);
}

TLvWorkPool::~TLvWorkPool() {
  {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->stop = true;
  }
  state_->wake.notify_all();
  state_->threads.clear();  // joins
}

void TLvWorkPool::ParallelFor(int64_t count, const std::function<void(int64_t)>& job) {
  if (count <= 0) return;
  if (size_ <= 1 || count == 1) {
    for (int64_t i = 0; i < count; ++i) job(i);
    return;
  }
  State& s = *state_;
  if (s.threads.empty())
    for (int i = 1; i < size_; ++i) s.threads.emplace_back([&s] { s.Worker(); });
  auto b = std::make_shared<Batch>();
  b->job = &job;
  b->count = count;
  {
    std::lock_guard<std::mutex> lock(s.m);
    s.batch = b;
    ++s.generation;
  }
  s.wake.notify_all();
  s.RunJobs(*b);
  {
    std::unique_lock<std::mutex> lock(s.m);
    s.ended.wait(lock, [&] { return b->finished >= b->count; });
    if (s.batch == b) s.batch.reset();
  }
  if (b->error) std::rethrow_exception(b->error);
}

void TLvWorkPool::ForEachOrdered(int64_t count, const std::function<void(int64_t)>& job,
                                 const std::function<bool(int64_t)>& done) {
  if (count <= 0) return;
  if (size_ <= 1 || count == 1) {
    for (int64_t i = 0; i < count; ++i) {
      job(i);
      if (!done(i)) return;
    }
    return;
  }
  State& s = *state_;
  if (s.threads.empty())
    for (int i = 1; i < size_; ++i) s.threads.emplace_back([&s] { s.Worker(); });
  // Under fm: which jobs have ended, and the first error.
  std::mutex fm;
  std::condition_variable changed;
  std::vector<uint8_t> finished(static_cast<size_t>(count), 0);
  std::exception_ptr error;
  std::atomic<bool> skip{false};
  const std::function<void(int64_t)> tracked = [&](int64_t i) {
    std::exception_ptr e;
    if (!skip.load()) {
      try {
        job(i);
      } catch (...) {
        e = std::current_exception();
        skip.store(true);
      }
    }
    {
      std::lock_guard<std::mutex> lock(fm);
      finished[static_cast<size_t>(i)] = 1;
      if (e && !error) error = e;
    }
    changed.notify_all();
  };
  auto b = std::make_shared<Batch>();
  b->job = &tracked;
  b->count = count;
  {
    std::lock_guard<std::mutex> lock(s.m);
    s.batch = b;
    ++s.generation;
  }
  s.wake.notify_all();

  bool stopped = false;
  for (int64_t reported = 0; reported < count;) {
    bool ready, failed;
    {
      std::lock_guard<std::mutex> lock(fm);
      ready = finished[static_cast<size_t>(reported)] != 0;
      failed = error != nullptr;
    }
    if (failed) break;
    if (ready) {
      if (!stopped && !done(reported)) {
        stopped = true;
        skip.store(true);
      }
      ++reported;
      continue;
    }
    // The job awaited runs elsewhere or is not taken yet: run one here, or wait for one to end.
    if (s.RunOne(*b)) continue;
    std::unique_lock<std::mutex> lock(fm);
    changed.wait(lock, [&] { return finished[static_cast<size_t>(reported)] != 0 || error != nullptr; });
  }
  // Every job must have ended before `tracked` and the flags go out of scope.
  skip.store(true);
  while (s.RunOne(*b)) {
  }
  {
    std::unique_lock<std::mutex> lock(s.m);
    s.ended.wait(lock, [&] { return b->finished >= b->count; });
    if (s.batch == b) s.batch.reset();
  }
  if (error) std::rethrow_exception(error);
}
