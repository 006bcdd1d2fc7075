#pragma once
// PDF pages through poppler.
#include "../loadcontext.h"

// Page ImageIndex rendered on white: at the target size when one is set (one side set keeps
// the page's proportions), else at the page's own size at the default resolution.
// ImageCount is the page count. An encrypted document without its password fails with that
// reason.
void LoadPDF(TLvLoadContext& ctx);
