#!/usr/bin/env bash
# Fails, naming each line, where code outside src/platform/ asks std::filesystem about links,
# resolves them, deletes a tree, renames or copies. mingw's library sees no link on Windows (its
# symlink_status is status, canonical resolves no junction, remove_all enters one and empties its
# target, rename gives up at once while another program holds the target): those go through
# platform/links.hpp, which sees every reparse point and retries a held rename.
set -euo pipefail
cd "$(dirname "$0")/.."

calls='symlink_status\(|is_symlink\(|read_symlink\(|(weakly_)?canonical\(|remove_all\(|(fs|std::filesystem)::(rename|copy|copy_file|copy_symlink|create_symlink|create_directory_symlink)\('
# Comments may name the calls they explain.
found="$(grep -rnE --include='*.cpp' --include='*.hpp' "$calls" src --exclude-dir=platform |
  grep -vE '^[^:]+:[0-9]+:\s*//' || true)"
if [ -n "$found" ]; then
  echo "Links, tree deletes and renames go through platform/links.hpp:"
  echo "$found"
  exit 1
fi
echo "Link, delete and rename check passed"
