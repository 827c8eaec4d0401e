#include "core/numbers.hpp"

#include <charconv>
#include <cmath>

namespace tolvane {

std::string fixed_decimal(double value, int digits) {
  if (!std::isfinite(value)) return "0";
  // Large enough for any double in fixed notation with a few decimals.
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, digits);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

std::string mebibytes_text(std::uint64_t bytes) { return fixed_decimal(static_cast<double>(bytes) / 1048576.0, 1); }

}  // namespace tolvane
