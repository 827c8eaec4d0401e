#!/usr/bin/env bash
# Fails, naming each line, where code outside src/platform/ touches the disk through
# std::filesystem. mingw's library sees no link on Windows (its symlink_status is status,
# canonical resolves no junction, remove_all and recursive_directory_iterator enter one, rename
# gives up at once while another program holds the target), and without the \\?\ form none of its
# calls reaches a path past 260 characters on a default Windows. Links, tree deletes and renames
# go through platform/links.hpp; listing, making folders, removing an entry, existence, size and
# time through platform/disk.hpp. Lexical work on paths stays with std::filesystem.
set -euo pipefail
cd "$(dirname "$0")/.."

fs='(fs|std::filesystem)::'
links="symlink_status\(|is_symlink\(|read_symlink\(|(weakly_)?canonical\(|remove_all\(|${fs}(rename|copy|copy_file|copy_symlink|create_symlink|create_directory_symlink)\("
disk="directory_iterator|${fs}(create_directories|create_directory|create_hard_link|remove|exists|status|file_size|is_regular_file|is_directory|is_empty|is_other|is_fifo|is_socket|is_block_file|is_character_file|last_write_time|permissions|equivalent|space|resize_file|hard_link_count)\("
# Comments may name the calls they explain.
scan() {
  grep -rnE --include='*.cpp' --include='*.hpp' "$1" src --exclude-dir=platform | grep -vE '^[^:]+:[0-9]+:\s*//' || true
}
found_links="$(scan "$links")"
found_disk="$(scan "$disk")"
if [ -n "$found_links" ]; then
  echo "Links, tree deletes and renames go through platform/links.hpp:"
  echo "$found_links"
fi
if [ -n "$found_disk" ]; then
  echo "Listing, folders, removing, existence, size and time go through platform/disk.hpp:"
  echo "$found_disk"
fi
[ -z "$found_links$found_disk" ] || exit 1
echo "Disk access check passed"
