/*
 * Checks the progress message of an install, first its exact JSON text and then its delivery as an
 * event.
 */
#include "game/progress.hpp"

#include <gtest/gtest.h>

#include "gamecopy_fixtures.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

TEST(InstallProgress, PayloadHasFiveMembersInSortedOrder) {
  const auto payload = install_progress_payload("download", "Cleaning masters… 14% (2/7)", 2, 7);
  const std::string expected =
      R"j({"file":"Cleaning masters… 14% (2/7)","index":2,"phase":"download","skipped":false,"total":7})j";
  EXPECT_EQ(payload.dump(), expected);
  EXPECT_TRUE(payload["index"].is_number_unsigned());
}

TEST(InstallProgress, SentAsInstallProgressOnlyOnceAWindowIsThere) {
  test::Sandbox sandbox;
  // Nothing is listening yet, so this message is dropped, not queued: the single event recorded
  // below is the later one.
  emit_install_progress("mods", "lost", 0, 0);

  auto recorder = test::record_events();
  emit_install_progress("mods", "An install is already running", 0, 0);
  const auto events = recorder->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "install:progress");
  // Zero of zero is passed on as it is, with no division or special case.
  EXPECT_EQ(events[0].second, install_progress_payload("mods", "An install is already running", 0, 0));
}

}  // namespace
}  // namespace tolvane
