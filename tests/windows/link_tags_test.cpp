#include <gtest/gtest.h>

#include "platform/windows/win_util.hpp"

namespace tolvane::platform {
namespace {

// A cloud placeholder (OneDrive keeps Documents so), a deduplicated file or a compressed system
// file is a reparse point that is its own file: entering it or reading through it is right. Only a
// name surrogate stands for another entry.
TEST(LinkTags, OnlyNameSurrogatesAreLinks) {
  struct Case {
    const char* name;
    DWORD tag;
    bool link;
  };
  const Case cases[] = {
      {"symbolic link", IO_REPARSE_TAG_SYMLINK, true},
      {"junction", IO_REPARSE_TAG_MOUNT_POINT, true},
      {"unknown (the system gave none)", 0, true},
      {"cloud placeholder", 0x9000601AUL /* IO_REPARSE_TAG_CLOUD_6 */, false},
      {"cloud root", 0x9000001AUL /* IO_REPARSE_TAG_CLOUD */, false},
      {"deduplicated", 0x80000013UL /* IO_REPARSE_TAG_DEDUP */, false},
      {"compressed system file", 0x80000017UL /* IO_REPARSE_TAG_WOF */, false},
      {"app execution alias", 0x8000001BUL /* IO_REPARSE_TAG_APPEXECLINK */, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_link_tag(c.tag), c.link) << c.name;
}

}  // namespace
}  // namespace tolvane::platform
