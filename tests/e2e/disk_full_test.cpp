// A disk that fills up: the player's machine lives on a small tmpfs whose free space is cut to
// several sizes, from nothing to more than an install needs. A failing install must give the
// system's own reason, leave what was there intact and config.json readable, and finish once
// space is freed.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "harness.hpp"
#include "platform/files.hpp"
#include "support/support.hpp"

namespace tolvane::e2e {
namespace {

using namespace std::chrono_literals;

// The disk is a small tmpfs mounted over the machine's folder, and the reasons checked are the C
// library's words for ENOSPC.
constexpr const char* kNoSmallDisk = "no small disk to fill: the test mounts a tmpfs, which Windows lacks";

bool volatile_entry(const std::string& rel) {
  auto ends_with = [&](const std::string& s) {
    return rel.size() >= s.size() && rel.compare(rel.size() - s.size(), s.size(), s) == 0;
  };
  return rel.rfind("headless-", 0) == 0 || rel == "filler" || rel == "lost+found" || ends_with(".log") ||
         ends_with(".out") || rel == "appdata/Tolvane Launcher/config.json" ||
         rel == "appdata/Tolvane Launcher/manifest-cache.json";
}

std::uint64_t free_bytes(const fs::path& p) {
  std::error_code ec;
  const auto space = fs::space(p, ec);
  return ec ? 0 : space.available;
}

// Fills the file system until only `leave` bytes are free.
void fill_to(const fs::path& filler, std::uint64_t leave) {
  const std::uint64_t avail = free_bytes(filler.parent_path());
  if (avail <= leave) return;
  ASSERT_TRUE(test::take_disk_space(filler, avail - leave));
}

json config_of(const Machine& m) {
  std::ifstream in(m.data() / "config.json", std::ios::binary);
  return json::parse(in, nullptr, false);
}

class DiskFull : public ::testing::Test {
 protected:
  fs::path root() const { return temp_.path() / "machine"; }
  void TearDown() override {
    if (mounted_) test::unmount_small_disk(root());
  }
  // A small disk over the machine's folder; false (with the reason) when this system refuses.
  bool mount_small(std::string* why) {
    fs::create_directories(root());
    return mounted_ = test::mount_small_disk(root(), 512ULL << 20, why);
  }
  void prepare(Headless& h, const Machine& m) {
    ASSERT_TRUE(h.up()) << h.output();
    ASSERT_EQ(h.invoke("settings_load")["ok"], true);
    ASSERT_EQ(h.invoke("settings_save", {{"data", {{"skyrimPath", platform::utf8_of(m.game())}, {"mo2Enabled", true},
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
  TOLVANE_SKIP_ON_WINDOWS(kNoSmallDisk);
  std::string why;
  if (!mount_small(&why)) GTEST_SKIP() << why;
  // The uninterrupted install with room to spare, at the same path.
  Listing before, want;
  {
    Machine m(root());
    m.drop_manual_archives();
    before = list_tree(root(), volatile_entry);
    Headless h(m);
    prepare(h, m);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(h.invoke("settings_save", {{"data", {{"voiceGainDb", 8}}}})["value"].is_null());
    json done = install(h);
    ASSERT_EQ(done["success"], true) << done.dump();
  }
  want = list_tree(root(), volatile_entry);

  // Free space cut to sizes from nothing to more than the install needs, so the disk runs out
  // at different stages (or not at all).
  int failed = 0;
  for (const std::uint64_t leave : {0ULL, 16ULL << 10, 96ULL << 10, 384ULL << 10, 1ULL << 20, 4ULL << 20, 24ULL << 20}) {
    SCOPED_TRACE("free space: " + std::to_string(leave) + " bytes");
    for (const auto& e : fs::directory_iterator(root())) fs::remove_all(e.path());
    Machine m(root());
    m.drop_manual_archives();
    std::optional<Headless> h(std::in_place, m);
    prepare(*h, m);
    ASSERT_FALSE(HasFatalFailure());
    const json config_before = config_of(m);
    fill_to(root() / "filler", leave);
    json done = install(*h);
    std::cout << "[disk-full] " << leave << " bytes free: " << done.dump() << "\n";
    if (done["success"] != true) {
      ++failed;
      EXPECT_NE(done.value("error", "").find("No space left on device"), std::string::npos) << done.dump();
    }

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

    // Space freed: the player saves again, and the next install finishes and matches the
    // uninterrupted one.
    fs::remove(root() / "filler");
    fs::remove(root() / "filler-2");
    EXPECT_TRUE(h->invoke("settings_save", {{"data", {{"voiceGainDb", 8}}}})["value"].is_null());
    h.reset();
    h.emplace(m);
    json again = install(*h);
    EXPECT_EQ(again["success"], true) << again.dump() << "\n" << test::read_text(m.data() / "install.log");
    h.reset();
    EXPECT_EQ(diff_listing(want, list_tree(root(), volatile_entry)), "");
  }
  std::cout << "[disk-full] " << failed << " install(s) ran out of space\n";
  EXPECT_GE(failed, 3);
}

TEST_F(DiskFull, AForcedReinstallOnAFullDiskLeavesTheInstalledModsWhole) {
  TOLVANE_SKIP_ON_WINDOWS(kNoSmallDisk);
  std::string why;
  if (!mount_small(&why)) GTEST_SKIP() << why;
  Machine m(root());
  m.drop_manual_archives();
  std::optional<Headless> h(std::in_place, m);
  prepare(*h, m);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(install(*h)["success"], true);
  const Listing installed = list_tree(root(), volatile_entry);
  for (const std::uint64_t leave : {0ULL, 16ULL << 10, 96ULL << 10}) {
    SCOPED_TRACE("free space: " + std::to_string(leave) + " bytes");
    m.drop_manual_archives();
    fill_to(root() / "filler", leave);
    const std::size_t from = h->event_count();
    EXPECT_EQ(h->invoke("install_start", {{"mode", "modlist"}, {"opts", {{"force", true}}}})["ok"], true);
    auto done = h->wait_event([](const Event& e) { return e.name == "install:complete"; }, 120s, from);
    ASSERT_TRUE(done);
    std::cout << "[disk-full] forced reinstall, " << leave << " bytes free: " << done->payload.dump() << "\n";
    if (done->payload["success"] != true) {
      EXPECT_NE(done->payload.value("error", "").find("No space left on device"), std::string::npos);
    }
    EXPECT_TRUE(config_of(m).is_object());
    // What the player had installed is still there, byte for byte. Left aside: the archives
    // dropped for the reinstall, the mod backups a forced reinstall clears on purpose, and the
    // profile's settings.ini, which the forced defaults give LocalSettings before the plan's text
    // replaces the whole file at the end of every successful run, and the record of what the
    // launcher downloaded, which follows the downloads folder.
    auto aside = [](const std::string& rel) {
      return rel.rfind("home/Tolvane/downloads/", 0) == 0 || rel.rfind("home/Tolvane/.b", 0) == 0 ||
             rel == "home/Tolvane/profiles/Tolvane/settings.ini" ||
             rel == "appdata/Tolvane Launcher/own-downloads.json";
    };
    Listing now = list_tree(root(), volatile_entry);
    Listing want = installed;
    for (Listing* l : {&now, &want})
      for (auto it = l->begin(); it != l->end();) it = aside(it->first) ? l->erase(it) : std::next(it);
    EXPECT_EQ(diff_listing(want, now), "");
    fs::remove(root() / "filler");
  }
}

}  // namespace
}  // namespace tolvane::e2e
