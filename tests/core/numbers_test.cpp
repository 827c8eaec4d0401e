/*
 * Checks that fixed_decimal and mebibytes_text write a point and ungrouped digits under a
 * comma-decimal locale, once snprintf has shown that the locale is in force.
 */
#include "core/numbers.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/support.hpp"

namespace tolvane {
namespace {

// Under a comma-decimal locale (the window adopts the player's), numbers still come out with a
// point.
TEST(Numbers, PointAndPlainDigitsUnderACommaLocale) {
  test::CommaDecimalLocale locale;
  if (!locale.available()) GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed (scripts/install-deps.sh)";
  char printed[16];
  std::snprintf(printed, sizeof printed, "%.1f", 12.5);
  // Stops the test here, since without the comma in force a formatter that follows the locale
  // would pass the checks below too.
  ASSERT_STREQ(printed, "12,5") << "the comma-decimal locale is in force";

  struct Case {
    double value;
    int digits;
    const char* text;
  };
  // The double nearest to 0.05 lies slightly above it, so one digit rounds up to 0.1.
  for (const Case& c : std::vector<Case>{{12.5, 1, "12.5"},
                                         {0, 1, "0.0"},
                                         {12.49, 1, "12.5"},
                                         {1234567.25, 2, "1234567.25"},
                                         {0.05, 1, "0.1"},
                                         {7, 0, "7"}}) {
    EXPECT_EQ(fixed_decimal(c.value, c.digits), c.text) << c.value;
  }
  struct Bytes {
    std::uint64_t bytes;
    const char* mb;
  };
  // The divisor is 1048576: 1048575 bytes give 0.999999, shown as 1.0, and UINT64_MAX, one below
  // 2^64, rounds up to 2^44.
  for (const Bytes& b : std::vector<Bytes>{{52428800, "50.0"},
                                           {209715200, "200.0"},
                                           {13107200, "12.5"},
                                           {524288, "0.5"},
                                           {0, "0.0"},
                                           {1048575, "1.0"},
                                           {UINT64_MAX, "17592186044416.0"}}) {
    EXPECT_EQ(mebibytes_text(b.bytes), b.mb) << b.bytes;
  }
}

}  // namespace
}  // namespace tolvane
