// Numbers written into texts, files and JSON: always with a point and plain digits, whatever
// locale the window adopted from the environment; and whole numbers read back from such texts.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// value rounded to exactly `digits` digits after the point: (12.49, 1) gives "12.5", (1, 1) "1.0".
std::string fixed_decimal(double value, int digits);

// A byte count in MiB with one decimal, as the download progress texts show it ("12.5").
std::string mebibytes_text(std::uint64_t bytes);

// text as a whole number from min to max, written in plain digits alone (no sign, no space).
std::optional<long> whole_number_in(std::string_view text, long min, long max);

}  // namespace tolvane
