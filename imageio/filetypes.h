/*
 * Gives the loading frame one shared set of plain integers to name formats by, the key under which
 * descriptors are looked up and loads are recorded; as the type is a bare int32_t, the compiler
 * accepts values outside this list.
 */
#pragma once
// Integer format codes. 0 means that no format is known.
#include <cstdint>

using TIOFileType = int32_t;

// Also the FileType a descriptor holds until its row sets one.
constexpr TIOFileType ioUnknown = 0;
constexpr TIOFileType ioTIFF = 1;
constexpr TIOFileType ioGIF = 2;
constexpr TIOFileType ioJPEG = 3;
constexpr TIOFileType ioPCX = 4;
constexpr TIOFileType ioBMP = 5;
constexpr TIOFileType ioICO = 6;
constexpr TIOFileType ioCUR = 7;
constexpr TIOFileType ioPNG = 8;
constexpr TIOFileType ioWMF = 9;
constexpr TIOFileType ioEMF = 10;
constexpr TIOFileType ioTGA = 11;
constexpr TIOFileType ioPXM = 12;
constexpr TIOFileType ioJP2 = 13;
constexpr TIOFileType ioJ2K = 14;
constexpr TIOFileType ioAVI = 15;
constexpr TIOFileType ioWBMP = 16;
constexpr TIOFileType ioPS = 17;
constexpr TIOFileType ioPDF = 18;
constexpr TIOFileType ioDCX = 19;
constexpr TIOFileType ioRAW = 20;
constexpr TIOFileType ioBMPRAW = 21;
constexpr TIOFileType ioWMV = 22;
constexpr TIOFileType ioMPEG = 23;
constexpr TIOFileType ioPSD = 24;
constexpr TIOFileType ioLVV = 25;
constexpr TIOFileType ioLYR = 26;
constexpr TIOFileType ioALL = 27;
constexpr TIOFileType ioDICOM = 28;
constexpr TIOFileType ioHDP = 29;
// The values skip 30 here and jump after 35, so they suit look-ups by value, not array indexes or
// counting loops.
constexpr TIOFileType ioSVG = 31;
constexpr TIOFileType ioDDS = 32;
constexpr TIOFileType ioHEIF = 33;
constexpr TIOFileType ioWEBP = 34;
constexpr TIOFileType ioJXL = 35;
constexpr TIOFileType ioOTHERWIC = 99;
// A variant listed in a descriptor's AlsoCodes is recorded under that descriptor's FileType, so
// compare recorded types through LvRecordedFileType.
constexpr TIOFileType ioPDF2 = 8196;
constexpr TIOFileType ioPDF3 = 9222;
constexpr TIOFileType ioSVG2 = 4118;
constexpr TIOFileType ioSVG3 = 8214;
constexpr TIOFileType ioARCHIVE = 8292;
