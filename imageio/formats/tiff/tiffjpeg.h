#pragma once
// JPEG data in TIFF pages: new-style blocks (each strip or tile a JPEG stream, the tables
// shared through JPEGTables) and old-style pages, whose JPEG pieces are spread over strips,
// tags and table offsets. Both are decoded by the JPEG reader's core.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../bitmap.h"
#include "../../params.h"
#include "../../progress.h"
#include "../../stream.h"
#include "../jpeg.h"

class TTIFFReaderContext;

// What every block of a new-style JPEG page shares; decoders are lent to one job at a time
// and kept from block to block, so that the shared tables are read once per decoder.
struct TTIFFJPEGPage {
  int W = 0, H = 0;
  int photometric = 6;
  bool native = false;                        // CMYK stays lvCMYK, grey lv8g
  const std::vector<uint8_t>* tables = nullptr;  // JPEGTables, may be empty
  TIOParams* params = nullptr;                // the page's record (its colour profile)

  // A decoder and the block picture it decodes into, kept together for the page.
  struct TWorker {
    TLvJPEGDecompressorSlot slot;
    TLvBitmap block;
    TIOParams params;      // the decoder's record, kept so that it is set up once
    std::vector<uint8_t> padded;  // the block's data with room after them
    bool profileSet = false;
  };
  std::unique_ptr<TWorker> Borrow();
  void Return(std::unique_ptr<TWorker> w);

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<TWorker>> idle_;
};

// Decodes one block and copies it, clipped to the page, into target (lv24RGB, lv8g or
// lvCMYK) at (col0, row0). Answers false with the decoder's reason in message. readableAfter:
// how many bytes after the block's may be read (the file's own, when it lies in memory).
bool DecodeTIFFJPEGBlock(TTIFFJPEGPage& page, TLvBitmap& target, const uint8_t* data, size_t n, int row0,
                         int col0, int rows, int width, std::string& message, size_t readableAfter = 0);

// True when the page holds old-style JPEG data.
bool IsOldStyleJPEG(const TTIFFReaderContext& c);

// Decodes an old-style JPEG page into Bitmap (lv24RGB); failures go through Progress.
void ReadOldJPEG(TTIFFReaderContext& c, TLvBitmap& Bitmap, TLvStream& Stream, TProgressRec& Progress,
                 TIOParams& Params);
