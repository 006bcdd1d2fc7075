/*
 * Joins the two steps of a DICOM load: the data set is parsed into a context that lives for one
 * call, and the image step then works from that context. If parsing fails, the image step does not
 * run.
 */
#include "dicom.h"

#include "../../errors.h"
#include "../../loadcontext.h"
#include "context.h"

void ReadDICOMStream(TLvStream& Stream, TIOParams& IOParams, TLvBitmap* Bitmap, bool ParamsOnly,
                     TProgressRec& Progress) {
  TDicomReadContext ctx(IOParams, Progress);
  if (!DicomReadDataSet(Stream, ctx)) return;
  DicomGetImage(ctx, Bitmap, ParamsOnly);
}

bool IsDICOMStream(TLvStream& Stream) {
  const int64_t pos = Stream.Position();
  char magic[4] = {};
  bool ok = false;
  // 132 is the 128-byte preamble plus the four magic bytes; a shorter rest is not read at all.
  if (Stream.Size() - pos >= 132) {
    Stream.Seek(128, soCurrent);
    ok = Stream.Read(magic, 4) == 4 && magic[0] == 'D' && magic[1] == 'I' && magic[2] == 'C' && magic[3] == 'M';
  }
  Stream.SetPosition(pos);
  return ok;
}

int DICOMFrameCount(TLvStream& Stream) {
  const int64_t pos = Stream.Position();
  TIOParams params;
  bool aborting = false;
  TProgressRec progress;
  InitProgress(progress, nullptr, &aborting, nullptr);
  int count = 0;
  try {
    // The null bitmap and ParamsOnly stop the load before any pixel is decoded.
    ReadDICOMStream(Stream, params, nullptr, true, progress);
    count = aborting ? 0 : params.ImageCount();
  } catch (const ELvException&) {
    count = 0;
  }
  Stream.SetPosition(pos);
  return count;
}

void LoadDICOM(TLvLoadContext& ctx) {
  ReadDICOMStream(ctx.Stream, ctx.Params, ctx.Bitmap, ctx.ParamsOnly, ctx.Progress);
}
