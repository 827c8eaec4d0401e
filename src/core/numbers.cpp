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

std::optional<long> whole_number_in(std::string_view text, long min, long max) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) return std::nullopt;
  return value;
}

}  // namespace tolvane
