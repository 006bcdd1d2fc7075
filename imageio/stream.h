#pragma once
// The stream family readers work on: an abstract read/seek stream, a file stream,
// memory streams and the buffered read stream.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

enum TLvSeekOrigin { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TLvStream {
 public:
  virtual ~TLvStream() = default;
  // Reads up to count bytes; answers how many were read (0 at the end).
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Reads exactly count bytes or raises ELvException("Stream read error").
  void ReadBuffer(void* buffer, int64_t count);
  // Writing raises unless a stream supports it.
  virtual int64_t Write(const void* buffer, int64_t count);
  // Answers the new position. Seeking past the end is allowed where the stream allows it.
  virtual int64_t Seek(int64_t offset, TLvSeekOrigin origin) = 0;
  virtual int64_t Size();
  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, soBeginning); }
  // Bytes between the position and the end, never negative.
  int64_t Remaining();

  // Little helpers for readers; each raises on a short read.
  uint8_t ReadByte();
  uint16_t ReadWordLE();
  uint16_t ReadWordBE();
  uint32_t ReadDWordLE();
  uint32_t ReadDWordBE();
};

// A file opened for reading (others may read, none may write).
// Raises ELvException("Cannot open file \"NAME\". REASON") when the file cannot be opened.
class TLvFileStream : public TLvStream {
 public:
  explicit TLvFileStream(const std::string& fileName);
  ~TLvFileStream() override;
  TLvFileStream(const TLvFileStream&) = delete;
  TLvFileStream& operator=(const TLvFileStream&) = delete;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TLvSeekOrigin origin) override;
  int64_t Size() override;

 private:
  int fd_ = -1;
  int64_t pos_ = 0;
  int64_t size_ = 0;
};

// A read-only view of bytes owned by somebody else.
class TLvReadOnlyMemoryStream : public TLvStream {
 public:
  TLvReadOnlyMemoryStream(const void* data, int64_t size)
      : data_(static_cast<const uint8_t*>(data)), size_(size) {}
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TLvSeekOrigin origin) override;
  int64_t Size() override { return size_; }
  const uint8_t* Memory() const { return data_; }

 protected:
  const uint8_t* data_;
  int64_t size_;
  int64_t pos_ = 0;
};

// A growable stream that owns its bytes; writes extend it.
class TLvMemoryStream : public TLvStream {
 public:
  TLvMemoryStream() = default;
  explicit TLvMemoryStream(std::vector<uint8_t> bytes) : data_(std::move(bytes)) {}
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TLvSeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }
  const std::vector<uint8_t>& Bytes() const { return data_; }
  std::vector<uint8_t>& Bytes() { return data_; }

 private:
  std::vector<uint8_t> data_;
  int64_t pos_ = 0;
};

// Read-only buffered stream over another stream. Positions are relative to the input's
// position at creation when UseRelativePosition is set. Seeks past the end clamp to the
// end and set OverPosition; writing raises "TLvBufferedReadStream cannot write!".
class TLvBufferedReadStream : public TLvStream {
 public:
  TLvBufferedReadStream(TLvStream& input, int64_t bufferSize, bool useRelativePosition);
  ~TLvBufferedReadStream() override;  // leaves the input at the absolute position reached
  TLvBufferedReadStream(const TLvBufferedReadStream&) = delete;
  TLvBufferedReadStream& operator=(const TLvBufferedReadStream&) = delete;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TLvSeekOrigin origin) override;
  int64_t Size() override { return size_ - start_; }
  bool OverPosition() const { return fOverPosition; }
  TLvStream& Input() { return input_; }
  int64_t Start() const { return start_; }  // the input's position of this stream's position 0

 private:
  void Fill();
  TLvStream& input_;
  int64_t start_ = 0;      // absolute start position
  int64_t size_ = 0;       // absolute size of the input
  int64_t pos_ = 0;        // absolute current position
  std::vector<uint8_t> buf_;
  int64_t bufStart_ = 0;   // absolute position of buf_[0]
  int64_t bufLen_ = 0;     // valid bytes in buf_
  bool fOverPosition = false;
};

// The bytes of a memory stream, from its position 0, so that readers can look at them
// without a call per block; also through a buffered stream over one. Null for any other.
inline const uint8_t* LvStreamMemory(TLvStream& s) {
  if (auto* m = dynamic_cast<TLvReadOnlyMemoryStream*>(&s)) return m->Memory();
  if (auto* v = dynamic_cast<TLvMemoryStream*>(&s)) return v->Bytes().data();
  if (auto* b = dynamic_cast<TLvBufferedReadStream*>(&s)) {
    const uint8_t* m = LvStreamMemory(b->Input());
    return m ? m + b->Start() : nullptr;
  }
  return nullptr;
}
