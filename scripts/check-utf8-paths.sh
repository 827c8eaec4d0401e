#!/usr/bin/env bash
# Fails, naming each line, where code outside src/platform/ turns a path into text or text into a
# path other than through platform::utf8_of / generic_utf8_of / path_from_utf8, or reads the
# environment other than through platform::get_env. On Windows
# path::string() and fs::path(std::string) use the ANSI code page, so such a line breaks every
# name outside it ("café", "Jörg") while Linux, UTF-8 throughout, never shows the fault.
# It sees the explicit forms only; `dir / text` with a std::string operand converts implicitly.
set -euo pipefail
cd "$(dirname "$0")/.."

# Path to text: string(), generic_string(), u8string(), generic_u8string(), and u8path.
to_text='(\.|->)(generic_)?(u8)?string\(\)|u8path\('
# Text to path: a temporary fs::path(x) or a variable `fs::path name(x)` made from anything but a
# literal or nothing.
to_path='(^|[^A-Za-z0-9_:])(fs|std::filesystem)::path[({][^)}"]|^\s+(const )?(fs|std::filesystem)::path [a-z_][A-Za-z0-9_]* ?[({][^)}"]'
# The source folder is a build-time literal; a path's native() text is already in the path's encoding.
allowed='TOLVANE_SOURCE_DIR|\.native\(\)'

failed=0
found="$(grep -rnE --include='*.cpp' --include='*.hpp' "$to_text|$to_path" src --exclude-dir=platform |
  grep -vE "$allowed" || true)"
if [ -n "$found" ]; then
  echo "Text and paths must meet through platform::path_from_utf8 / platform::utf8_of:"
  echo "$found"
  failed=1
fi

# getenv gives the ANSI code page on Windows too: APPDATA under C:\Users\Пётр comes back as question
# marks. The Linux window (src/shell/gtk) never runs there.
found="$(grep -rnE --include='*.cpp' --include='*.hpp' 'getenv\(' src --exclude-dir=platform --exclude-dir=gtk || true)"
if [ -n "$found" ]; then
  echo "The environment must be read through platform::get_env:"
  echo "$found"
  failed=1
fi

[ "$failed" = 0 ] || exit 1
echo "UTF-8 path and environment check passed"
