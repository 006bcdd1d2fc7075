#pragma once
// Why a read stopped. The abort flag says only that it did; this says why, so that a user can
// tell a truncated download from a variant we do not read from a file that is no picture.
// A reader records the first reason it meets (later ones would only describe the damage the
// first one caused) and any warnings it survives.
#include <cstdint>
#include <string>
#include <vector>

enum TLvLoadResult {
  lvlrSuccess = 0,    // the whole picture was read
  lvlrIncomplete,     // the data end early: what was decoded is delivered (RowsDecoded of RowsTotal)
  lvlrInvalidData,    // the data break the format's rules
  lvlrUnsupported,    // a variant of the format this reader does not decode; the message names it
  lvlrTooLarge,       // beyond the format's ceiling, MaxImagePixels, or what the bytes left can yield
  lvlrCancelled,      // stopped from the progress handler
  lvlrOutOfMemory,    // the picture's storage could not be had
  lvlrUnknownFormat,  // no format recognised
  lvlrNoReader,       // a format recognised, but not read by this build
  lvlrCannotOpen,     // the file could not be opened or read
  lvlrServiceFailed,  // a library that decodes a whole format is missing or failed
};

// A short English name of a result ("incomplete", "invalid data", ...), for tools and logs.
const char* LvLoadResultName(TLvLoadResult r);

struct TLvLoadStatus {
  TLvLoadResult Result = lvlrSuccess;
  std::string Message;       // one line for the user; empty on success
  int64_t RowsDecoded = -1;  // with lvlrIncomplete: rows that hold decoded data, of RowsTotal
  int64_t RowsTotal = -1;
  std::vector<std::string> Warnings;  // problems the read survived, in the order met

  static constexpr size_t kMaxWarnings = 64;

  bool Failed() const { return Result != lvlrSuccess; }
  // The read stopped but a picture with some decoded rows was delivered.
  bool Partial() const { return Result == lvlrIncomplete; }
  // The first reason wins; answers whether this one was kept.
  bool Set(TLvLoadResult r, std::string message);
  void SetIncomplete(std::string message, int64_t rowsDecoded, int64_t rowsTotal);
  void Warn(std::string message);
  void Clear();
  // "Reason: message" style text for the user: the message, with the share of rows for an
  // incomplete picture.
  std::string Text() const;
};
