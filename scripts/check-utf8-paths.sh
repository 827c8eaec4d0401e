#!/usr/bin/env bash
# Fails, naming each line, where code outside src/platform/ turns a path into text or text into a
# path other than through platform::utf8_of / generic_utf8_of / path_from_utf8. On Windows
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
# Environment variables arrive in the system's narrow encoding, the one fs::path(const char*)
# reads (getenv on the line, or a variable named for it: env, appdata, base_env); the source
# folder is a build-time literal; a path's native() text is already in the path's encoding.
allowed='getenv\(|path[ a-z_]*\((env|appdata|base_env)\)|TOLVANE_SOURCE_DIR|\.native\(\)'

found="$(grep -rnE --include='*.cpp' --include='*.hpp' "$to_text|$to_path" src --exclude-dir=platform |
  grep -vE "$allowed" || true)"
if [ -n "$found" ]; then
  echo "Text and paths must meet through platform::path_from_utf8 / platform::utf8_of:"
  echo "$found"
  exit 1
fi
echo "UTF-8 path boundary check passed"
