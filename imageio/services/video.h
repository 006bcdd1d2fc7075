#pragma once
// Video frames through FFmpeg: AVI, and the other video files (WMV, MPEG, MP4, MKV).
#include "../loadcontext.h"

// Frame ImageIndex of the file's first video stream, decoded exactly: the decoder starts at
// the key frame at or before it and decodes forward. ImageCount is the frame count and the
// frame delay goes to AVI_FrameDelayTime (code 15) or MEDIAFILE_FrameDelayTime.
void LoadVideoFrame(TLvLoadContext& ctx);
