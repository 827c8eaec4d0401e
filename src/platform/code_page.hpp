// The code page the game reads its unmarked text in: its plugin list and an INI file without a
// byte-order mark are read a byte a character through the system's ANSI code page, never as
// UTF-8.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::platform {

// The ANSI code page the game runs with. Windows: the system's (GetACP). Here, where the game
// runs under Wine or Proton, the one Wine takes from the player's locale: the language of
// LC_ALL, else LC_CTYPE, else LANG (Wine's system locale follows LC_CTYPE), mapped to that
// language's Windows code page (ru → 1251, ja → 932, zh_TW → 950, ...); 1252 when none names a
// language ("C", "POSIX", unset) or the system lacks the locale named, as Wine falls back to
// English there.
unsigned game_code_page();
// The UTF-8 text in that code page; nothing when a character has no exact place in it (no
// best-fit stand-in: "Ł" never becomes "L") or the text is not UTF-8.
std::optional<std::string> to_game_code_page(std::string_view utf8);
// Bytes in that code page as UTF-8, as the game's reader decodes them; a byte the code page
// leaves undefined becomes what Windows makes of it (the C1 control of its value in a one-byte
// page, U+FFFD elsewhere).
std::string from_game_code_page(std::string_view bytes);
// Tests: the code page to use in place of the system's (nothing restores it).
void set_game_code_page_for_tests(std::optional<unsigned> code_page);

}  // namespace tolvane::platform
