#include "platform/code_page.hpp"

#include <iconv.h>
#include <locale.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.hpp"

namespace tolvane::platform {

namespace {

std::atomic<unsigned> override_page{0};

// The language part of a locale name ("ru_RU.UTF-8@x" → "ru", territory "RU", modifier "x").
struct LocaleName {
  std::string language;
  std::string territory;
  std::string modifier;
};

LocaleName split_locale(const std::string& name) {
  LocaleName out;
  std::string rest = name;
  if (auto at = rest.find('@'); at != std::string::npos) {
    out.modifier = rest.substr(at + 1);
    rest.resize(at);
  }
  if (auto dot = rest.find('.'); dot != std::string::npos) rest.resize(dot);
  if (auto bar = rest.find('_'); bar != std::string::npos) {
    out.territory = rest.substr(bar + 1);
    rest.resize(bar);
  }
  out.language = rest;
  return out;
}

// Each language's Windows ANSI code page, as Wine's locale table gives it.
unsigned code_page_of(const LocaleName& locale) {
  const std::string& l = locale.language;
  const auto in = [&](std::initializer_list<const char*> names) {
    for (const char* n : names)
      if (l == n) return true;
    return false;
  };
  if (l == "sr") return locale.modifier == "latin" ? 1250 : 1251;
  if (in({"cs", "hu", "pl", "ro", "sk", "sl", "hr", "bs", "sq", "hsb", "dsb", "tk"})) return 1250;
  if (in({"ru", "uk", "be", "bg", "mk", "kk", "ky", "tt", "mn", "ba", "sah", "tg"})) return 1251;
  if (l == "el") return 1253;
  if (in({"tr", "az", "uz"})) return 1254;
  if (in({"he", "yi"})) return 1255;
  if (in({"ar", "fa", "ur", "ps", "sd", "ug"})) return 1256;
  if (in({"lt", "lv", "et"})) return 1257;
  if (l == "vi") return 1258;
  if (l == "th") return 874;
  if (l == "ja") return 932;
  if (l == "ko") return 949;
  if (l == "zh")
    return (locale.territory == "TW" || locale.territory == "HK" || locale.territory == "MO") ? 950 : 936;
  return 1252;
}

std::string iconv_name(unsigned page) { return "CP" + std::to_string(page); }

// Converts bytes whole, or nothing at the first sequence iconv cannot take.
std::optional<std::string> convert(const std::string& to, const std::string& from, std::string_view in) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  char* dst = out.data();
  std::size_t dst_left = out.size();
  const std::size_t done = iconv(cd, &src, &src_left, &dst, &dst_left);
  const bool flushed = done != static_cast<std::size_t>(-1) && iconv(cd, nullptr, nullptr, &dst, &dst_left) != static_cast<std::size_t>(-1);
  iconv_close(cd);
  if (!flushed || src_left != 0) return std::nullopt;
  out.resize(out.size() - dst_left);
  return out;
}

bool single_byte(unsigned page) { return page >= 874 && page != 932 && page != 936 && page != 949 && page != 950; }

}  // namespace

unsigned game_code_page() {
  if (unsigned forced = override_page.load()) return forced;
  // Wine takes the locale as setlocale(LC_ALL, "") resolves it: a locale the system does not have
  // (or any one variable naming such a locale) leaves it at "C", and the page at 1252.
  locale_t resolved = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
  if (resolved == static_cast<locale_t>(0)) return 1252;
  freelocale(resolved);
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const std::optional<std::string> value = non_empty_env(variable);
    if (!value) continue;
    const LocaleName locale = split_locale(*value);
    if (locale.language.empty() || locale.language == "C" || locale.language == "POSIX") return 1252;
    return code_page_of(locale);
  }
  return 1252;
}

std::optional<std::string> to_game_code_page(std::string_view utf8) {
  return convert(iconv_name(game_code_page()), "UTF-8", utf8);
}

std::string from_game_code_page(std::string_view bytes) {
  const unsigned page = game_code_page();
  if (auto whole = convert("UTF-8", iconv_name(page), bytes)) return *whole;
  // A byte the table leaves undefined: the rest is decoded around it, a character at a time.
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::optional<std::string> one;
    std::size_t len = 1;
    for (; len <= 2 && pos + len <= bytes.size() && !one; ++len)
      one = convert("UTF-8", iconv_name(page), bytes.substr(pos, len));
    if (one) {
      out += *one;
      pos += len - 1;
      continue;
    }
    const unsigned char b = static_cast<unsigned char>(bytes[pos]);
    if (single_byte(page)) {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    } else {
      out += "\xEF\xBF\xBD";
    }
    ++pos;
  }
  return out;
}

void set_game_code_page_for_tests(std::optional<unsigned> code_page) { override_page = code_page.value_or(0); }

}  // namespace tolvane::platform
