// A disk that fills up: the player's machine lives on a small tmpfs whose free space is cut to a
// fraction of what an install needs. The install must fail with the system's own reason, leave
// what was there intact and config.json readable, and finish once space is freed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "harness.hpp"
#include "support/support.hpp"

namespace tolvane::e2e {
namespace {

using namespace std::chrono_literals;

bool volatile_entry(const std::string& rel) {
  auto ends_with = [&](const std::string& s) {
    return rel.size() >= s.size() && rel.compare(rel.size() - s.size(), s.size(), s) == 0;
  };
  return rel.rfind("headless-", 0) == 0 || rel == "filler" || rel == "lost+found" || ends_with(".log") ||
         ends_with(".out") || rel == "appdata/Tolvane Launcher/config.json" ||
         rel == "appdata/Tolvane Launcher/manifest-cache.json";
}

std::uint64_t free_bytes(const fs::path& p) {
  struct statvfs st {};
  if (::statvfs(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Fills the file system until only `leave` bytes are free.
void fill_to(const fs::path& filler, std::uint64_t leave) {
  const std::uint64_t avail = free_bytes(filler.parent_path());
  if (avail <= leave) return;
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(avail - leave)), 0);
  ::close(fd);
}

json config_of(const Machine& m) {
  std::ifstream in(m.data() / "config.json", std::ios::binary);
  return json::parse(in, nullptr, false);
}

class DiskFull : public ::testing::Test {
 protected:
  fs::path root() const { return temp_.path() / "machine"; }
  void TearDown() override {
    if (mounted_) ::umount2(root().c_str(), MNT_DETACH);
  }
  // A tmpfs over the machine's folder; false (with the reason) when this system refuses.
  bool mount_small(std::string* why) {
    fs::create_directories(root());
    if (::mount("tmpfs", root().c_str(), "tmpfs", 0, "size=512m") != 0) {
      *why = std::string("mounting a tmpfs is not permitted here: ") + std::strerror(errno);
      return false;
    }
    mounted_ = true;
    return true;
  }
  void prepare(Headless& h, const Machine& m) {
    ASSERT_TRUE(h.up()) << h.output();
    ASSERT_EQ(h.invoke("settings_load")["ok"], true);
    ASSERT_EQ(h.invoke("settings_save", {{"data", {{"skyrimPath", m.game().string()}, {"mo2Enabled", true},
                                                    {"isolatedGame", false}}}})["ok"],
              true);
  }
  json install(Headless& h) {
    const std::size_t from = h.event_count();
    EXPECT_EQ(h.invoke("install_start", {{"mode", "auto"}, {"opts", json::object()}})["ok"], true);
    auto done = h.wait_event([](const Event& e) { return e.name == "install:complete"; }, 120s, from);
    EXPECT_TRUE(done) << h.output();
    return done ? done->payload : json();
  }

  test::TempDir temp_;
  bool mounted_ = false;
};

TEST_F(DiskFull, AnInstallOnAFullDiskFailsWithTheReasonAndFinishesOnceSpaceIsFreed) {
  // The uninterrupted install on the ordinary disk, at the same path.
  Listing before, want;
  std::uint64_t used_before = 0, used_after = 0;
  {
    fs::create_directories(root());
    Machine m(root());
    m.drop_manual_archives();
    before = list_tree(root(), volatile_entry);
    for (const auto& [rel, kind] : before)
      if (kind[0] == 'f') used_before += fs::file_size(root() / rel);
    Headless h(m);
    prepare(h, m);
    ASSERT_FALSE(HasFatalFailure());
    json done = install(h);
    ASSERT_EQ(done["success"], true) << done.dump();
  }
  want = list_tree(root(), volatile_entry);
  for (const auto& [rel, kind] : want)
    if (kind[0] == 'f') used_after += fs::file_size(root() / rel);
  fs::remove_all(root());

  std::string why;
  if (!mount_small(&why)) GTEST_SKIP() << why;

  // Free space cut to a share of what the install adds (at least one page), so the disk runs
  // out at different stages.
  const std::uint64_t need = used_after > used_before ? used_after - used_before : 1 << 20;
  for (const double share : {0.0, 0.05, 0.3, 0.7}) {
    SCOPED_TRACE("free space: " + std::to_string(share) + " of the install's need");
    for (const auto& e : fs::directory_iterator(root())) fs::remove_all(e.path());
    Machine m(root());
    m.drop_manual_archives();
    std::optional<Headless> h(std::in_place, m);
    prepare(*h, m);
    ASSERT_FALSE(HasFatalFailure());
    const json config_before = config_of(m);
    fill_to(root() / "filler", static_cast<std::uint64_t>(share * static_cast<double>(need)));
    json done = install(*h);
    EXPECT_EQ(done["success"], false) << done.dump();
    EXPECT_NE(done.value("error", "").find("No space left on device"), std::string::npos) << done.dump();

    // config.json is whole and still holds what was saved before.
    const json config = config_of(m);
    ASSERT_TRUE(config.is_object()) << test::read_text(m.data() / "config.json");
    EXPECT_EQ(config.value("skyrimPath", ""), config_before.value("skyrimPath", "?"));
    // Every file that was there before is either as it was or as a finished install leaves it.
    const Listing now = list_tree(root(), volatile_entry);
    for (const auto& [rel, kind] : before) {
      auto it = now.find(rel);
      const auto w = want.find(rel);
      if (it == now.end()) {
        EXPECT_TRUE(w == want.end()) << "lost: " << rel;
        continue;
      }
      EXPECT_TRUE(it->second == kind || (w != want.end() && it->second == w->second)) << "damaged: " << rel;
    }
    // A settings save on the full disk names the reason and keeps the file.
    json saved = h->invoke("settings_save", {{"data", {{"voiceGainDb", 7}}}});
    EXPECT_EQ(saved["ok"], true);
    fill_to(root() / "filler-2", 0);
    saved = h->invoke("settings_save", {{"data", {{"voiceGainDb", 8}}}});
    ASSERT_TRUE(saved["value"].is_object()) << saved.dump();
    EXPECT_NE(saved["value"].value("error", "").find("No space left on device"), std::string::npos) << saved.dump();
    EXPECT_TRUE(config_of(m).is_object());

    // Space freed: the next install finishes and matches the uninterrupted one.
    fs::remove(root() / "filler");
    fs::remove(root() / "filler-2");
    h.reset();
    h.emplace(m);
    json again = install(*h);
    EXPECT_EQ(again["success"], true) << again.dump() << "\n" << test::read_text(m.data() / "install.log");
    h.reset();
    EXPECT_EQ(diff_listing(want, list_tree(root(), volatile_entry)), "");
  }
}

}  // namespace
}  // namespace tolvane::e2e
