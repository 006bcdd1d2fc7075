/*
 * Implements the byte streams over files, memory and other streams. The base class builds its
 * exact reads, integer helpers and size queries on the virtual Read and Seek, so a subclass gets
 * them by supplying those two. Each concrete stream keeps its own position: Read advances it by
 * the bytes delivered and Seek replaces it. Read answers a short count at the end of the data, and
 * ReadBuffer turns that into an exception. The buffered stream holds a reference to its input,
 * which must outlive it.
 */
#include "stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "errors.h"

void TLvStream::ReadBuffer(void* buffer, int64_t count) {
  if (count <= 0) return;
  if (Read(buffer, count) != count) throw ELvException("Stream read error");
}

int64_t TLvStream::Write(const void*, int64_t) { throw ELvException("Stream write error"); }

// Measures by seeking to the end and back, so the position moves for a moment. Subclasses that
// know their size override this.
int64_t TLvStream::Size() {
  int64_t pos = Seek(0, soCurrent);
  int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

int64_t TLvStream::Remaining() {
  int64_t r = Size() - Position();
  return r > 0 ? r : 0;
}

uint8_t TLvStream::ReadByte() {
  uint8_t b;
  ReadBuffer(&b, 1);
  return b;
}
uint16_t TLvStream::ReadWordLE() {
  uint8_t b[2];
  ReadBuffer(b, 2);
  // The low byte comes first: 34 12 in hex reads as 0x1234, and as 0x3412 in the BE variant.
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
uint16_t TLvStream::ReadWordBE() {
  uint8_t b[2];
  ReadBuffer(b, 2);
  return static_cast<uint16_t>(b[1] | (b[0] << 8));
}
uint32_t TLvStream::ReadDWordLE() {
  uint8_t b[4];
  ReadBuffer(b, 4);
  // Each byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted by 24
  // would not fit a signed int.
  return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}
uint32_t TLvStream::ReadDWordBE() {
  uint8_t b[4];
  ReadBuffer(b, 4);
  return uint32_t(b[3]) | (uint32_t(b[2]) << 8) | (uint32_t(b[1]) << 16) | (uint32_t(b[0]) << 24);
}

// ---- file stream

TLvFileStream::TLvFileStream(const std::string& fileName) {
  fd_ = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode))) {
    // The error is saved because close may overwrite errno, which the message below reads. Closing
    // here matters too: the destructor does not run when a constructor throws.
    int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd_);
    fd_ = -1;
    errno = err;
  }
  if (fd_ < 0)
    throw ELvException("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
  // The size is taken once; bytes appended to the file later are not seen by Seek or Size.
  size_ = st.st_size;
}

TLvFileStream::~TLvFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t TLvFileStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || pos_ >= size_) return 0;
  int64_t done = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  while (done < count) {
    // pread takes the offset explicitly, so the descriptor's own file position plays no part. The
    // loop goes on after partial reads and interrupted calls.
    ssize_t n = ::pread(fd_, out + done, static_cast<size_t>(count - done), pos_);
    if (n < 0 && errno == EINTR) continue;
    // An error ends the read like the end of the file does: the caller gets the bytes had so far.
    if (n <= 0) break;
    done += n;
    pos_ += n;
  }
  return done;
}

int64_t TLvFileStream::Seek(int64_t offset, TLvSeekOrigin origin) {
  int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? pos_ : size_;
  int64_t p = base + offset;
  // Positions before the start clamp to 0. Those past the end are kept, and Read then answers 0.
  if (p < 0) p = 0;
  pos_ = p;
  return pos_;
}

int64_t TLvFileStream::Size() { return size_; }

// ---- memory streams

static int64_t SeekIn(int64_t pos, int64_t size, int64_t offset, TLvSeekOrigin origin) {
  int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? pos : size;
  int64_t p = base + offset;
  return p < 0 ? 0 : p;
}

int64_t TLvReadOnlyMemoryStream::Read(void* buffer, int64_t count) {
  // The position may lie past the end after a seek, which would make the length below negative.
  if (count <= 0 || pos_ >= size_) return 0;
  int64_t n = std::min(count, size_ - pos_);
  std::memcpy(buffer, data_ + pos_, static_cast<size_t>(n));
  pos_ += n;
  return n;
}

int64_t TLvReadOnlyMemoryStream::Seek(int64_t offset, TLvSeekOrigin origin) {
  return pos_ = SeekIn(pos_, size_, offset, origin);
}

int64_t TLvMemoryStream::Read(void* buffer, int64_t count) {
  // Asked anew on each read, as writes and the mutable Bytes() can change the length.
  int64_t size = Size();
  if (count <= 0 || pos_ >= size) return 0;
  int64_t n = std::min(count, size - pos_);
  std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
  pos_ += n;
  return n;
}

int64_t TLvMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // After a seek past the end, resize fills the gap with zeros: writing 2 bytes at position 10 of
  // a 4-byte stream leaves 12 bytes, of which 4 to 9 are zero.
  if (pos_ + count > Size()) data_.resize(static_cast<size_t>(pos_ + count));
  std::memcpy(data_.data() + pos_, buffer, static_cast<size_t>(count));
  pos_ += count;
  return count;
}

int64_t TLvMemoryStream::Seek(int64_t offset, TLvSeekOrigin origin) {
  return pos_ = SeekIn(pos_, Size(), offset, origin);
}

// ---- buffered read stream

TLvBufferedReadStream::TLvBufferedReadStream(TLvStream& input, int64_t bufferSize,
                                             bool useRelativePosition)
    : input_(input) {
  pos_ = input_.Position();
  // Only the origin of reported positions depends on the flag; reading begins at the input's
  // current position either way.
  start_ = useRelativePosition ? pos_ : 0;
  size_ = input_.Size();
  if (bufferSize > 0) buf_.resize(static_cast<size_t>(bufferSize));
}

TLvBufferedReadStream::~TLvBufferedReadStream() {
  try {
    // Reading ahead leaves the input beyond what was consumed, so it is put back. Exceptions are
    // swallowed because one leaving a destructor ends the program.
    input_.Seek(pos_, soBeginning);
  } catch (...) {
  }
}

void TLvBufferedReadStream::Fill() {
  // Seeks each time, so it does not matter where the input was left in between.
  input_.Seek(pos_, soBeginning);
  bufStart_ = pos_;
  bufLen_ = input_.Read(buf_.data(), static_cast<int64_t>(buf_.size()));
  if (bufLen_ < 0) bufLen_ = 0;
}

int64_t TLvBufferedReadStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int64_t left = size_ - pos_;
  if (left <= 0) {
    fOverPosition = true;
    return 0;
  }
  // Asking for more than is left sets the flag even though the remaining bytes are delivered.
  // Nothing clears the flag afterwards.
  if (count > left) {
    count = left;
    fOverPosition = true;
  }
  // A stream made with a buffer size of zero or less passes each read to the input.
  if (buf_.empty()) {
    input_.Seek(pos_, soBeginning);
    int64_t n = input_.Read(buffer, count);
    if (n > 0) pos_ += n;
    return n < 0 ? 0 : n;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  // One-byte reads are the common case in header parsers.
  if (count == 1 && pos_ >= bufStart_ && pos_ < bufStart_ + bufLen_) {
    *out = buf_[static_cast<size_t>(pos_ - bufStart_)];
    ++pos_;
    return 1;
  }
  int64_t done = 0;
  while (done < count) {
    // With a 4096-byte buffer filled from 0 and the position at 4000, a read of 10000 copies 96
    // bytes from the buffer, then asks the input directly for the other 9904. The buffer keeps its
    // old window and stays valid for seeks back into it.
    if (pos_ < bufStart_ || pos_ >= bufStart_ + bufLen_) {
      // Large reads go straight through once the buffer is drained.
      if (count - done >= static_cast<int64_t>(buf_.size())) {
        input_.Seek(pos_, soBeginning);
        int64_t n = input_.Read(out + done, count - done);
        if (n <= 0) break;
        done += n;
        pos_ += n;
        continue;
      }
      Fill();
      if (bufLen_ == 0) break;
    }
    int64_t off = pos_ - bufStart_;
    int64_t n = std::min(count - done, bufLen_ - off);
    std::memcpy(out + done, buf_.data() + off, static_cast<size_t>(n));
    done += n;
    pos_ += n;
  }
  return done;
}

int64_t TLvBufferedReadStream::Write(const void*, int64_t) {
  throw ELvException("TLvBufferedReadStream cannot write!");
}

int64_t TLvBufferedReadStream::Seek(int64_t offset, TLvSeekOrigin origin) {
  int64_t p;
  switch (origin) {
    case soBeginning: p = start_ + offset; break;
    case soCurrent: p = pos_ + offset; break;
    default: p = size_ + offset; break;
  }
  // Clamping is done on absolute positions. With a start of 100 and an input of 1000 bytes,
  // seeking to 950 from the beginning gives 1050, which becomes 1000 and is answered as 900, the
  // same as Size().
  if (p > size_) {
    p = size_;
    fOverPosition = true;
  }
  if (p < start_) p = start_;
  pos_ = p;
  return pos_ - start_;
}
