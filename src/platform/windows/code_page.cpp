#include "platform/code_page.hpp"

#include <windows.h>

#include <atomic>

#include "platform/windows/win_util.hpp"

namespace tolvane::platform {

namespace {

std::atomic<unsigned> override_page{0};

}  // namespace

unsigned game_code_page() {
  if (unsigned forced = override_page.load()) return forced;
  return GetACP();
}

std::optional<std::string> to_game_code_page(std::string_view utf8) {
  if (utf8.empty()) return std::string();
  const int wide_length =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (wide_length <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                      wide_length);
  const UINT page = game_code_page();
  // UTF-8 as the system's code page takes neither flag nor the default-character report.
  const bool utf8_page = page == CP_UTF8;
  BOOL used_default = FALSE;
  const DWORD flags = utf8_page ? 0 : WC_NO_BEST_FIT_CHARS;
  BOOL* report = utf8_page ? nullptr : &used_default;
  const int length = WideCharToMultiByte(page, flags, wide.data(), wide_length, nullptr, 0, nullptr, report);
  if (length <= 0 || used_default) return std::nullopt;
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(page, flags, wide.data(), wide_length, out.data(), length, nullptr, report);
  if (used_default) return std::nullopt;
  // A page that maps a character to one that reads back as another is no exact place for it.
  if (from_game_code_page(out) != utf8) return std::nullopt;
  return out;
}

std::string from_game_code_page(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  const UINT page = game_code_page();
  const int length = MultiByteToWideChar(page, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (length <= 0) return std::string();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(page, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), length);
  return narrow(wide);
}

void set_game_code_page_for_tests(std::optional<unsigned> code_page) { override_page = code_page.value_or(0); }

}  // namespace tolvane::platform
