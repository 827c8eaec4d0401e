#!/usr/bin/env bash
# Fails, naming each line, where code that is not one system's own touches the disk by itself:
# outside src/platform/, and in the files of src/platform/ that both systems share (not those in
# linux/ or windows/). mingw's std::filesystem sees no link on Windows (its symlink_status is
# status, canonical resolves no junction, remove_all and recursive_directory_iterator enter one,
# rename gives up at once while another program holds the target), and without the \\?\ form none
# of its calls, nor a file stream's, nor fopen's, reaches a path past 260 characters on a default
# Windows. Links, tree deletes and renames go through platform/links.hpp; listing, making folders,
# removing an entry, existence, size and time through platform/disk.hpp; opening a file through
# platform/files.hpp and platform/safe_read.hpp. Lexical work on paths stays with std::filesystem.
# Each run first checks on planted lines that the rules still catch what they are for.
set -euo pipefail
cd "$(dirname "$0")/.."

fs='(fs|std::filesystem)::'
links="symlink_status\(|is_symlink\(|read_symlink\(|(weakly_)?canonical\(|remove_all\(|${fs}(rename|copy|copy_file|copy_symlink|create_symlink|create_directory_symlink)\("
disk="directory_iterator|${fs}(create_directories|create_directory|create_hard_link|remove|exists|status|file_size|is_regular_file|is_directory|is_empty|is_other|is_fifo|is_socket|is_block_file|is_character_file|last_write_time|permissions|equivalent|space|resize_file|hard_link_count)\("
streams='std::(basic_)?(i|o)?fstream\b|std::(basic_)?filebuf\b|(^|[^[:alnum:]_])_?w?(f|fre)open(_s)?\('

# The lines of the tree at $1 that match $2, as "path:line:text" below the tree. Comments may name
# the calls they explain.
scan() {
  local root="$1" pattern="$2" shared=()
  shopt -s nullglob
  shared=("$root"/src/platform/*.cpp "$root"/src/platform/*.hpp)
  shopt -u nullglob
  {
    grep -rnE --include='*.cpp' --include='*.hpp' "$pattern" "$root/src" --exclude-dir=platform || true
    [ "${#shared[@]}" -eq 0 ] || grep -nHE "$pattern" "${shared[@]}" || true
  } | sed "s|^$root/||" | grep -vE '^[^:]+:[0-9]+:\s*//' || true
}

# Prints what the tree at $1 breaks; fails when it breaks anything.
check() {
  local found_links found_disk found_streams
  found_links="$(scan "$1" "$links")"
  found_disk="$(scan "$1" "$disk")"
  found_streams="$(scan "$1" "$streams")"
  if [ -n "$found_links" ]; then
    echo "Links, tree deletes and renames go through platform/links.hpp:"
    echo "$found_links"
  fi
  if [ -n "$found_disk" ]; then
    echo "Listing, folders, removing, existence, size and time go through platform/disk.hpp:"
    echo "$found_disk"
  fi
  if [ -n "$found_streams" ]; then
    echo "Files are opened through platform/files.hpp and platform/safe_read.hpp:"
    echo "$found_streams"
  fi
  [ -z "$found_links$found_disk$found_streams" ]
}

# Each planted line, alone in a tree of its own, must fail the check; each allowed one must pass it.
self_check() {
  local tree="$1" failed=0 line
  local -a caught=(
    'src/platform/temp_sweep.cpp|  fs::remove(path, ec);'
    'src/platform/shared.hpp|  for (fs::directory_iterator it(dir, ec), end; it != end; ++it) {}'
    'src/platform/shared.cpp|  std::filesystem::rename(from, to, ec);'
    'src/core/settings.cpp|  std::ifstream in(path, std::ios::binary);'
    'src/game/ini.cpp|  std::ofstream(path) << text;'
    'src/mo2/log.hpp|  std::basic_fstream<char> log(path);'
    'src/install/cache.cpp|  FILE* f = fopen(name.c_str(), "rb");'
    'src/online/news.cpp|  FILE* f = _wfopen(path.c_str(), L"rb");'
    'src/shell/page.cpp|  std::freopen(name, "w", stdout);'
  )
  local -a allowed=(
    'src/platform/linux/files.cpp|  std::ifstream in(path); fs::remove(path, ec);'
    'src/platform/windows/disk.cpp|  fs::remove_all(path, ec);'
    'src/core/text.cpp|  std::istringstream in(text); std::ostringstream out;'
    'src/online/update.cpp|  zip_fopen_index(archive, 0, 0);'
    'src/core/paths.cpp|  // std::ifstream and fs::remove would not reach a long path.'
    'src/core/paths.cpp|  const fs::path p = (dir / name).lexically_normal();'
  )
  plant() {
    rm -rf "${tree:?}/src"
    mkdir -p "$tree/$(dirname "${1%%|*}")"
    printf '%s\n' "${1#*|}" >"$tree/${1%%|*}"
  }
  for line in "${caught[@]}"; do
    plant "$line"
    if check "$tree" >/dev/null; then
      echo "The check misses, in ${line%%|*}: ${line#*|}"
      failed=1
    fi
  done
  for line in "${allowed[@]}"; do
    plant "$line"
    if ! check "$tree" >/dev/null; then
      echo "The check refuses, in ${line%%|*}: ${line#*|}"
      failed=1
    fi
  done
  return "$failed"
}

planted="$(mktemp -d)"
trap 'rm -rf "$planted"' EXIT
self_check "$planted" || { echo "The disk access check no longer catches what it is for"; exit 1; }
check . || exit 1
echo "Disk access check passed"
