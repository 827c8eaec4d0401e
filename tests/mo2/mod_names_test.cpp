/*
 * Checks how a mod's name becomes one safe folder name, how values are read from that folder's
 * meta.ini, and how staging folders are removed. Sanitizing comes first: the folder name check
 * judges what is left after characters are removed, and the managed-mod lookup finds its folder
 * from the unsanitized name. The staging tests work on real files in a sandbox and check both what
 * disappears and what must stay.
 */
#include "mo2/mod_names.hpp"

#include <gtest/gtest.h>

#include "mo2/install_context.hpp"
#include "mo2_test_util.hpp"

namespace tolvane {
namespace {

using test::Mo2Sandbox;

TEST(ModNames, SanitizeRemovesTheNineAndWhatTheListAndWindowsCutAtTheEnds) {
  EXPECT_EQ(sanitize_file_name("A: B / C?"), "A B  C");
  EXPECT_EQ(sanitize_file_name("<>:\"/\\|?*"), "");
  // Mod Organizer 2 trims a modlist.txt line's name; Windows drops a name's ending dots and blanks.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" a.b \t", "a.b"},
      {" Lead Mod", "Lead Mod"},
      {"Trail Mod ", "Trail Mod"},
      {"Dots. . .", "Dots"},
      {"\xC2\xA0Wide\xE3\x80\x80", "Wide"},    // U+00A0, U+3000
      {"Mod.\xC2\xA0", "Mod"},                  // a dot inside the white space
      {"A?.", "A"},                               // a removed character leaves the dot last
      {".hidden", ".hidden"},
      {"In  between", "In  between"},
      {" . ", ""},
  };
  for (const auto& [name, folder] : cases) EXPECT_EQ(sanitize_file_name(name), folder) << name;
  EXPECT_FALSE(mod_folder_name(" . "));
}

TEST(ModNames, FolderNameRefusesWhatIsNotOnePlainName) {
  // The last two groups fail in different ways: "/" and "?*" are empty once sanitized, while
  // device names such as "nul.txt" are refused in any case and with any extension. The explicit
  // length 3 keeps the NUL inside the string.
  for (const std::string& bad : std::vector<std::string>{"", "/", "..", ".", "CON", "nul.txt", "Com1", "LPT9.esp", "a\nb", std::string("a\0b", 3),
                                "\x1f", "?*"}) {
    EXPECT_FALSE(mod_folder_name(bad)) << bad;
  }
  // Only the slash goes, so the leading dots become part of one name and no longer step to the
  // parent.
  EXPECT_EQ(mod_folder_name("../x").value(), "..x");
  EXPECT_EQ(mod_folder_name("Console Tweaks").value(), "Console Tweaks");
  // Windows reserves COM1 to COM9, so a longer number is an ordinary name.
  EXPECT_EQ(mod_folder_name("COM10").value(), "COM10");
}

TEST(ModNames, MetaValuesStayOnTheirLine) {
  Mo2Sandbox box;
  Mo2Sandbox::put(mo2_mods_dir() / "A B" / "meta.ini",
                  "[General]\r\nBrisgardManaged = TRUE\r\nbrisgardHash=\r\nname=next-line-value\r\nmodid=7  \r\n");
  EXPECT_TRUE(is_managed_mod("A: B"));
  // The empty value must end at its own line break and not pick up the name entry below it.
  EXPECT_EQ(read_meta_value("A B", "brisgardHash"), "");
  EXPECT_EQ(read_meta_value("A B", "modid"), "7");
  EXPECT_EQ(read_meta_value("A B", "missing"), "");
  EXPECT_EQ(read_meta_value("nothing here", "name"), "");
  Mo2Sandbox::put(mo2_mods_dir() / "Yes" / "meta.ini", "brisgardManaged=yes\n");
  EXPECT_FALSE(is_managed_mod("Yes"));
  EXPECT_FALSE(is_managed_mod("Missing"));
}

TEST(ModNames, StagingOfHostileIdsTouchesNothingOutside) {
  Mo2Sandbox box;
  const fs::path outside = Mo2Sandbox::put(box.root() / "outside" / "keep.txt", "keep");
  Mo2Sandbox::put(box.base() / "keep.txt", "keep");
  // A sibling folder that would vanish if an id such as "" or "." resolved to the staging root
  // itself.
  Mo2Sandbox::put(mo2_staging_root() / "good" / ".complete", "");
  for (const std::string& id : std::vector<std::string>{"..", "../outside", "/", "/etc", "C:", "C:\\x", "..\\..", std::string("a\0b", 3), "", "."}) {
    clear_staging(id);
  }
  EXPECT_EQ(test::slurp(outside), "keep");
  EXPECT_EQ(test::slurp(box.base() / "keep.txt"), "keep");
  EXPECT_TRUE(fs::exists(mo2_staging_root() / "good" / ".complete"));
  // A plain id is still cleared, so the checks above cannot pass merely because nothing is ever
  // deleted.
  clear_staging("good");
  EXPECT_FALSE(fs::exists(mo2_staging_root() / "good"));
}

TEST(ModNames, ReleaseStagingClearsOnTheLastUse) {
  Mo2Sandbox box;
  InstallContext ctx;
  ctx.remaining_uses["7"] = 2;
  ctx.extracted["7"] = mo2_staging_root() / "7";
  Mo2Sandbox::put(mo2_staging_root() / "7" / ".complete", "");
  // The count goes from 2 to 1, so the folder stays for the second use.
  release_staging(ctx, {"7"});
  EXPECT_TRUE(fs::exists(mo2_staging_root() / "7"));
  release_staging(ctx, {"7"});
  EXPECT_FALSE(fs::exists(mo2_staging_root() / "7"));
  EXPECT_FALSE(ctx.extracted.count("7"));
  release_staging(ctx, {"unknown"});
  // An id with no count starts at 0 and drops to -1.
  EXPECT_EQ(ctx.remaining_uses["unknown"], -1);
}

}  // namespace
}  // namespace tolvane
