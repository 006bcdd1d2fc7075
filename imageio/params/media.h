#pragma once
// Parameter-record fields of formats handed to services (AVI_, MEDIAFILE_, PDF_, LYR_, WIC_, HDP_).
#include <string>

#include "common.h"

struct TIOParamsMedia {
  // Milliseconds a frame is shown, from the video's frame rate (0 when the file gives none).
  double AVI_FrameDelayTime = 0;
  double MEDIAFILE_FrameDelayTime = 0;
  // The document's information entries, as the file gives them; dates in ISO 8601.
  std::string PDF_Title;
  std::string PDF_Author;
  std::string PDF_Subject;
  std::string PDF_Keywords;
  std::string PDF_Creator;
  std::string PDF_Producer;
  std::string PDF_CreateDate;
  std::string PDF_ModifyDate;
  std::string PDF_FileVersion;  // "1.7"

  // Clears the group's metadata for the items in the set (the set is never empty here).
  void GroupResetInfo(const TLvMetaInfoItems& items) {
    if (!items.Has(lvrOtherTextMeta)) return;
    for (std::string* s : {&PDF_Title, &PDF_Author, &PDF_Subject, &PDF_Keywords, &PDF_Creator, &PDF_Producer,
                           &PDF_CreateDate, &PDF_ModifyDate, &PDF_FileVersion})
      s->clear();
  }
  void VisitFields(TLvFieldVisitor& v) const {
    v.Field("AVI_FrameDelayTime", AVI_FrameDelayTime);
    v.Field("MEDIAFILE_FrameDelayTime", MEDIAFILE_FrameDelayTime);
    v.Field("PDF_Title", PDF_Title);
    v.Field("PDF_Author", PDF_Author);
    v.Field("PDF_Subject", PDF_Subject);
    v.Field("PDF_Keywords", PDF_Keywords);
    v.Field("PDF_Creator", PDF_Creator);
    v.Field("PDF_Producer", PDF_Producer);
    v.Field("PDF_CreateDate", PDF_CreateDate);
    v.Field("PDF_ModifyDate", PDF_ModifyDate);
    v.Field("PDF_FileVersion", PDF_FileVersion);
  }
};
