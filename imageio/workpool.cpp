#include "workpool.h"

#include <algorithm>

TLvWorkPool::TLvWorkPool(int threads) {
  for (int i = 0; i < threads; ++i)
    workers_.emplace_back([this](std::stop_token stop) { Work(stop); });
}

TLvWorkPool::~TLvWorkPool() {
  for (auto& w : workers_) w.request_stop();
  wake_.notify_all();
  workers_.clear();  // joins
}

TLvWorkPool& TLvWorkPool::Shared() {
  static TLvWorkPool pool([] {
    unsigned n = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp<unsigned>(n, 1, 8) - 1);
  }());
  return pool;
}

void TLvWorkPool::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

bool TLvWorkPool::RunOne() {
  std::function<void()> job;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    job = std::move(queue_.front());
    queue_.pop_front();
  }
  job();
  return true;
}

void TLvWorkPool::Work(std::stop_token stop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

TLvWorkGroup::TLvWorkGroup(TLvWorkPool& pool) : pool_(pool), state_(std::make_shared<State>()) {}

TLvWorkGroup::~TLvWorkGroup() {
  try {
    Wait();
  } catch (...) {
  }
}

void TLvWorkGroup::Run(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->pending;
  }
  pool_.Post([s = state_, job = std::move(job)] {
    try {
      job();
    } catch (...) {
      std::lock_guard lock(s->mutex);
      if (!s->error) s->error = std::current_exception();
    }
    std::lock_guard lock(s->mutex);
    if (--s->pending == 0) s->done.notify_all();
  });
}

int64_t TLvWorkGroup::Pending() {
  std::lock_guard lock(state_->mutex);
  return state_->pending;
}

void TLvWorkGroup::Wait() {
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->pending == 0) break;
    }
    // Help with whatever is queued; when nothing is, our remaining jobs are running elsewhere.
    if (pool_.RunOne()) continue;
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [&] { return state_->pending == 0; });
    break;
  }
  std::exception_ptr e;
  {
    std::lock_guard lock(state_->mutex);
    std::swap(e, state_->error);
  }
  if (e) std::rethrow_exception(e);
}

void LvParallelFor(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)>& fn,
                   TLvWorkPool& pool) {
  if (count <= 0) return;
  grain = std::max<int64_t>(grain, 1);
  const int64_t pieces = (count + grain - 1) / grain;
  if (pieces == 1 || pool.Threads() == 0) {
    fn(0, count);
    return;
  }
  TLvWorkGroup group(pool);
  for (int64_t p = 1; p < pieces; ++p) {
    int64_t b = p * grain, e = std::min(count, b + grain);
    group.Run([&fn, b, e] { fn(b, e); });
  }
  std::exception_ptr first;
  try {
    fn(0, std::min(count, grain));
  } catch (...) {
    first = std::current_exception();
  }
  group.Wait();
  if (first) std::rethrow_exception(first);
}
