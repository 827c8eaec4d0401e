#include "core/install_flags.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tolvane {
namespace {

TEST(GameFolderSave, IsRefusedWhileAnyHoldOfTheCopysWritingLasts) {
  EXPECT_TRUE(GameFolderSave().owns());
  {
    std::optional<GameCopyWriting> outer(std::in_place);
    EXPECT_FALSE(GameFolderSave().owns());
    {
      GameCopyWriting inner;
      EXPECT_FALSE(GameFolderSave().owns());
    }
    EXPECT_FALSE(GameFolderSave().owns()) << "the outer hold still lasts";
    outer.reset();
    EXPECT_TRUE(GameFolderSave().owns());
  }
  // A save under way lets the copy start once it ends, and a refused save holds nothing.
  {
    GameFolderSave saving;
    ASSERT_TRUE(saving.owns());
  }
  GameCopyWriting writing;
  GameFolderSave refused;
  EXPECT_FALSE(refused.owns());
}

}  // namespace
}  // namespace tolvane
