#pragma once
// One descriptor a format: everything the loading frame knows of it in one row. The registry,
// the order of the content tests, the loader look-up, the dispatcher's choice between its own
// table and the generic path, the field group lorvane-info shows and the Open dialog's filter
// are all derived from the table in formats/formats.cpp (its head says how to add a format).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "filetypes.h"
#include "loadcontext.h"

class TLvDetectProbe;

// A content test: true when the bytes at the probe's start hold the format. It may read
// anything through the probe; the probe answers false for bytes the stream does not hold.
using TLvContentTestFn = bool (*)(TLvDetectProbe& probe);

struct TLvContentTest {
  int Rank = 0;  // place in the detection order: lower ranks run first
  TLvContentTestFn Test = nullptr;
};

struct TLvFilterEntry {
  int Place = 0;  // position in the Open dialog's list, after "All Supported File Types"
  const char* Description = nullptr;
  const char* Mask = nullptr;
};

enum TLvFormatFlag : uint32_t {
  lvfRead = 1u << 0,   // the registry row says the format can be read
  lvfWrite = 1u << 1,  // ... and written
  // No registry row: a code the dispatcher handles by itself (video files, PDF variants).
  lvfUnregistered = 1u << 2,
  // Registered only when the imaging service is present.
  lvfImagingService = 1u << 3,
  // With the imaging service present, registered for reading only.
  lvfServiceReadOnly = 1u << 4,
  // An imaging-service row that a library of our own reads: without the service it is still
  // registered, for reading only.
  lvfOwnLibrary = 1u << 6,
  // The dispatcher has no row of its own for the code: a load goes the generic path, which
  // calls the registry row's read function (PostScript: registered write-only, so refused).
  lvfGenericPath = 1u << 5,
};

struct TLvFormatDescriptor {
  TIOFileType FileType = ioUnknown;
  const char* FullName = "";
  const char* Extensions = "";  // ";"-separated, no dots
  uint32_t Flags = 0;
  // At most three content tests a format; unused slots stay empty.
  TLvContentTest Tests[3] = {};
  // The load step; null while no reader for the format is built (such a format is
  // recognised and refused with that reason).
  TLvFormatLoad Load = nullptr;
  // Field-name prefixes of the format's group in the parameter record, ";"-separated.
  const char* ParamsGroup = "";
  // The Open dialog's entries of the format (most have none or one).
  TLvFilterEntry Filter[2] = {};
  // Further codes that load the same way and are recorded as FileType (PDF variants).
  TIOFileType AlsoCodes[2] = {};
};

// Every descriptor, in registry order (rows without a registry row at the end).
const std::vector<const TLvFormatDescriptor*>& LvFormatDescriptors();
// The descriptor of a code (or of one of its AlsoCodes), null when there is none.
const TLvFormatDescriptor* FindFormatDescriptor(TIOFileType code);

// The codes of the content tests in the order detection runs them; ioUnknown stands for the
// step that asks the formats added to the registry at run time.
std::vector<TIOFileType> LvDetectionOrder();

// The Open dialog's pairs of description and mask, "All Supported File Types" first.
std::vector<std::pair<std::string, std::string>> LvOpenFilter();

// The field-name prefixes of a code's own group in the parameter record.
std::vector<std::string> LvParamsGroupPrefixes(TIOFileType code);

// The code a load with this code records (an AlsoCode records its descriptor's code).
TIOFileType LvRecordedFileType(TIOFileType code);

// True when the dispatcher's own table has a row for the code; otherwise a registered code
// goes the generic path.
bool HasDispatchRow(TIOFileType code);

// The extensions (upper case, no dot) of the codes the dispatcher handles without a registry
// row, with their codes, in table order: video files by their extension.
std::vector<std::pair<std::string, TIOFileType>> LvUnregisteredExtensions();
