#include "imageio/sizelimits.h"

#include <gtest/gtest.h>

#include "imageio/settings.h"

namespace {

struct ClaimCase {
  const char* name;
  TLvPixelClaim claim;
  bool allowed;
  TLvLoadResult why;
};

TEST(PixelClaim, RefusesWhatTheBytesCannotBackAndKeepsTruncatedPhotos) {
  const ClaimCase cases[] = {
      // A 300-byte file claiming 65500 x 65500 raw pixels.
      {"hostile raw", {65500, 65500, 3, 0, 0, 300, LvRawPixelsPerByte(24)}, false, lvlrTooLarge},
      // The same claim with no data test (the pixels come from elsewhere) passes the yield.
      {"no yield test", {65500, 65500, 3, 0, 0, -1, 0}, true, lvlrSuccess},
      // A 24-bit 6000 x 4000 picture cut at 40 %: above the floor, within 8 x its yield.
      {"truncated photo", {6000, 4000, 3, 0, 0, 6000 * 4000 * 3 * 4 / 10, LvRawPixelsPerByte(24)}, true, lvlrSuccess},
      // Small claims pass the floor whatever the bytes say.
      {"small empty file", {2000, 2000, 4, 0, 0, 0, LvRawPixelsPerByte(32)}, true, lvlrSuccess},
      {"format ceiling", {30001, 10, 3, 30000, 0, -1, 0}, false, lvlrTooLarge},
      {"format pixel ceiling", {1000, 1000, 3, 0, 999999, -1, 0}, false, lvlrTooLarge},
      {"empty", {0, 10, 3, 0, 0, -1, 0}, false, lvlrInvalidData},
      {"negative", {10, -5, 3, 0, 0, -1, 0}, false, lvlrInvalidData},
      // Deflate may expand 1032 times: 20 KB of it can hold a 4000 x 4000 grey picture.
      {"deflate bomb size", {4000, 4000, 1, 0, 0, 20000, kLvDeflateMaxRatio}, true, lvlrSuccess},
      {"beyond deflate", {60000, 60000, 1, 0, 0, 2000, kLvDeflateMaxRatio}, false, lvlrTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool aborting = false;
    TLvLoadStatus status;
    TProgressRec progress;
    InitProgress(progress, nullptr, &aborting, nullptr, &status);
    EXPECT_EQ(LvCheckPixelClaim(c.claim, progress), c.allowed);
    EXPECT_EQ(aborting, !c.allowed);
    EXPECT_EQ(status.Result, c.why);
    if (!c.allowed) {
      EXPECT_FALSE(status.Message.empty());
    }
  }
}

TEST(PixelClaim, GlobalLimitAndTheFirstReasonWins) {
  auto saved = LvGlobalSettings().MaxImagePixels;
  LvGlobalSettings().MaxImagePixels = 1000;
  bool aborting = false;
  TLvLoadStatus status;
  TProgressRec progress;
  InitProgress(progress, nullptr, &aborting, nullptr, &status);
  EXPECT_FALSE(LvCheckPixelClaim({100, 11, 3, 0, 0, -1, 0}, progress));
  LvGlobalSettings().MaxImagePixels = saved;
  EXPECT_EQ(status.Result, lvlrTooLarge);
  EXPECT_NE(status.Message.find("100 x 11"), std::string::npos);
  progress.FailIncomplete("later", 1, 2);
  EXPECT_EQ(status.Result, lvlrTooLarge);
  progress.Warn("a CRC error");
  ASSERT_EQ(status.Warnings.size(), 1u);
}

TEST(PixelClaim, TheDefaultLimitFollowsTheMachine) {
  EXPECT_GE(LvDefaultMaxImagePixels(), int64_t(256) * 1000 * 1000);
}

TEST(LoadStatus, IncompleteTextGivesTheShareOfRows) {
  TLvLoadStatus s;
  s.SetIncomplete("The data end early", 30, 120);
  EXPECT_TRUE(s.Partial());
  EXPECT_EQ(s.Text(), "The data end early (30 of 120 rows, 25%)");
}

}  // namespace
