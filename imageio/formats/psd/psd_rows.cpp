// Parallel decoding of raw and PackBits rows, shared by the merged picture and the layers.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "psd_internal.h"

namespace lvpsd {

// False tells the caller to stop. Without a total there is no percentage to compute, and the
// division is avoided; otherwise 150 of 400 rows report 37.
bool Advance(TContext& c, int64_t done, int64_t total) {
  if (total <= 0) return !c.progress.IsAborting();
  int per = int(std::min<int64_t>(100, done * 100 / total));
  return ReportProgress(c.progress, per, c.lastPercent);
}

namespace {

constexpr int64_t kChunkBytes = int64_t(4) << 20;
constexpr int64_t kGapBytes = int64_t(1) << 16;

// The bytes run from the first task's start to the last one's end, gaps included.
struct Chunk {
  size_t first = 0, last = 0;  // tasks [first, last)
  int64_t start = 0, bytes = 0;
};

}  // namespace

// Decodes chunk by chunk, with the next chunk read while the current one is decoded. Tasks should
// come sorted by offset: an unsorted list still works, but each step back starts a new chunk. For
// each target the result holds the lowest row whose data were short.
TRowDecodeResult DecodeRows(TContext& c, const std::vector<TRowTask>& tasks, const std::vector<TRowTarget>& targets,
                            const std::vector<bool>& packBits, int64_t& progressDone, int64_t progressTotal) {
  TRowDecodeResult res;
  res.firstShort.assign(targets.size(), INT_MAX);
  if (tasks.empty()) return res;
  const int depth = c.header.Depth;
  size_t rbMax = 0;
  for (const auto& t : targets) rbMax = std::max(rbMax, size_t(RowBytes(t.width, depth)));
  const int64_t fileSize = c.in.Size();

  // Chunks of tasks whose bytes follow one another, or nearly: small gaps (a channel's
  // compression field and row table) are read along.
  std::vector<Chunk> chunks;
  for (size_t i = 0; i < tasks.size(); ++i) {
    const TRowTask& t = tasks[i];
    const int64_t end = chunks.empty() ? 0 : chunks.back().start + chunks.back().bytes;
    // A task that starts before the chunk's end can't extend it, as a chunk only grows forward. A
    // task longer than kChunkBytes still gets a chunk of its own.
    if (chunks.empty() || t.offset < end || t.offset - end > kGapBytes ||
        t.offset + int64_t(t.length) - chunks.back().start > kChunkBytes) {
      chunks.push_back({i, i, t.offset, 0});
    }
    chunks.back().last = i + 1;
    chunks.back().bytes = t.offset + int64_t(t.length) - chunks.back().start;
  }

  std::vector<std::atomic<int>> shortRow(targets.size());
  for (auto& s : shortRow) s = INT_MAX;
  // Keeps the minimum without a lock. A failed exchange reloads cur, so the loop ends once the
  // stored row is as low: with 9 stored, row 7 replaces it and row 12 does nothing.
  auto noteShort = [&](int target, int row) {
    int cur = shortRow[target].load();
    while (row < cur && !shortRow[target].compare_exchange_weak(cur, row)) {
    }
  };

  TLvWorkPool& pool = c.Pool();
  const int lanes = pool.Size();
  std::vector<uint8_t> buffers[2];
  // Bytes of a chunk: in place for memory streams, else read; `avail` says how many exist.
  auto fetch = [&](const Chunk& ch, int slot, int64_t& avail) -> const uint8_t* {
    avail = std::clamp<int64_t>(fileSize - ch.start, 0, ch.bytes);
    if (c.memory) return c.memory + std::min(ch.start, fileSize);
    std::vector<uint8_t>& b = buffers[slot];
    b.resize(size_t(ch.bytes));
    if (avail > 0) {
      c.in.Seek(ch.start);
      int64_t got = c.in.Stream().Read(b.data(), avail);
      avail = std::max<int64_t>(got, 0);
    }
    return b.data();
  };
  auto decodeTasks = [&](size_t a, size_t b, const uint8_t* data, int64_t avail, int64_t start) {
    std::vector<uint8_t> row(rbMax);
    for (size_t i = a; i < b; ++i) {
      const TRowTask& t = tasks[i];
      const TRowTarget& target = targets[size_t(t.target)];
      const size_t rb = size_t(RowBytes(target.width, depth));
      const int64_t at = t.offset - start;
      const int64_t have = std::clamp<int64_t>(avail - at, 0, t.length);
      // With no bytes at hand src points to the row buffer, so no pointer past the chunk's data is
      // formed.
      const uint8_t* src = have > 0 ? data + at : row.data();
      const uint8_t* samples = src;
      bool whole = have == int64_t(t.length);
      if (packBits[size_t(t.target)]) {
        whole = UnpackBitsRow(src, size_t(have), row.data(), rb) && whole;
        // Complete raw rows are placed straight from the chunk. A cut one is copied and filled
        // with zeros: of 300 bytes with 120 present, 180 are cleared.
        samples = row.data();
      } else if (have < int64_t(rb)) {
        whole = false;
        if (have > 0) std::memcpy(row.data(), src, size_t(have));
        std::memset(row.data() + have, 0, rb - size_t(have));
        samples = row.data();
      }
      if (!whole) noteShort(t.target, t.row);
      for (const TPlacement& p : target.places) PlaceRow(p, samples, target.width, t.row);
    }
  };

  int64_t avail = 0;
  const uint8_t* data = fetch(chunks[0], 0, avail);
  for (size_t k = 0; k < chunks.size(); ++k) {
    const Chunk& ch = chunks[k];
    const size_t n = ch.last - ch.first;
    // About four pieces per lane even out the load, but none is planned below 8 tasks. With 1000
    // tasks and 4 lanes a piece has 62, which makes 17 pieces, the last of 8.
    const size_t piece = std::max<size_t>(8, n / size_t(lanes * 4));
    const int64_t pieces = int64_t((n + piece - 1) / piece);
    // Job 0 reads the next chunk while the others decode this one.
    const bool readAhead = k + 1 < chunks.size();
    int64_t nextAvail = 0;
    const uint8_t* next = nullptr;
    pool.ParallelFor(pieces + (readAhead ? 1 : 0), [&](int64_t j) {
      if (readAhead && j == pieces) {
        // Chunks alternate between the two buffers, so this read can't overwrite the one being
        // decoded. Only this job touches the stream.
        next = fetch(chunks[k + 1], int((k + 1) & 1), nextAvail);
        return;
      }
      const size_t a = ch.first + size_t(j) * piece;
      decodeTasks(a, std::min(ch.last, a + piece), data, avail, ch.start);
    });
    data = next;
    avail = nextAvail;
    progressDone += int64_t(n);
    // A cancel takes effect between chunks; the short rows found so far are still returned.
    if (!Advance(c, progressDone, progressTotal)) {
      res.cancelled = true;
      break;
    }
  }
  for (size_t i = 0; i < targets.size(); ++i) res.firstShort[i] = shortRow[i];
  return res;
}

}  // namespace lvpsd
