// The listings the whole-program runs are judged by: they must tell files apart by their bytes,
// or every comparison of a rerun with the uninterrupted run would pass.
#include <gtest/gtest.h>

#include <fstream>

#include "harness.hpp"
#include "support/support.hpp"

namespace tolvane::e2e {
namespace {

TEST(Listings, OneByteChangedInPlaceIsSeenAndNothingElse) {
  test::TempDir dir;
  std::string bytes(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  std::ofstream(dir / "master.esm", std::ios::binary) << bytes;
  std::ofstream(dir / "empty.txt", std::ios::binary).close();
  fs::create_directories(dir / "Data");
  std::ofstream(dir / "Data" / "plugins.txt", std::ios::binary) << "*Skyrim.esm\r\n";

  const Listing before = list_tree(dir.path());
  ASSERT_EQ(before.size(), 4u);
  for (const auto& [rel, kind] : before) EXPECT_EQ(kind.find('?'), std::string::npos) << rel << ": " << kind;
  EXPECT_NE(before.at("master.esm"), before.at("empty.txt"));

  // Same size, one byte in the middle of the file changed.
  bytes[bytes.size() / 2] = static_cast<char>(~bytes[bytes.size() / 2]);
  std::ofstream(dir / "master.esm", std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_EQ(diff_listing(before, list_tree(dir.path())), "~ master.esm\n");
}

}  // namespace
}  // namespace tolvane::e2e
