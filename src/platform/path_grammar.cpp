#include "platform/path_grammar.hpp"

namespace tolvane::platform {

namespace {

template <typename Char>
bool is_separator(Char c) {
  return c == Char('\\') || c == Char('/');
}

// The rules of the system's own path-type check: two separators and then "?" or "." alone or
// before a separator are the device space; two separators and anything else a server, whose
// share is the next name; a letter and a colon a drive.
template <typename Char>
PathRoot root_of(std::basic_string_view<Char> p) {
  const std::size_t n = p.size();
  if (n >= 2 && is_separator(p[0]) && is_separator(p[1])) {
    if (n >= 3 && (p[2] == Char('?') || p[2] == Char('.')) && (n == 3 || is_separator(p[3])))
      return {PathForm::Device, 0};
    std::size_t server_end = 2;
    while (server_end < n && !is_separator(p[server_end])) ++server_end;
    std::size_t share_end = server_end + 1;
    while (share_end < n && !is_separator(p[share_end])) ++share_end;
    if (server_end == 2 || server_end + 1 >= n || share_end == server_end + 1) return {PathForm::Relative, 0};
    return {PathForm::Share, share_end};
  }
  const bool letter = n >= 2 && ((p[0] >= Char('A') && p[0] <= Char('Z')) || (p[0] >= Char('a') && p[0] <= Char('z')));
  if (letter && p[1] == Char(':')) return {n >= 3 && is_separator(p[2]) ? PathForm::Drive : PathForm::Relative, 2};
  return {PathForm::Relative, 0};
}

}  // namespace

PathRoot windows_path_root(std::string_view text) { return root_of(text); }
PathRoot windows_path_root(std::wstring_view text) { return root_of(text); }

std::filesystem::path path_root_name(const std::filesystem::path& path) {
  return std::filesystem::path(path.native().substr(0, path_root(path).name_length));
}

}  // namespace tolvane::platform
