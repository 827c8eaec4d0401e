# The test command's own account, for scripts/test.sh run as root: sourced, it defines
# prepare_test_account (and revoke_test_account_grants, grant_test_account_reading); run as
# `bash scripts/test-account.sh` from a checkout, it prepares the account for that checkout alone.
#
# Root's last pass runs programs the account built, so the account must be one nothing but this
# command ever runs as: one it made itself, password locked, marked by its comment and its group
# (only root can put an account in a group, while a person can change their own comment). An
# account of that name without both marks is someone's, and is refused rather than used.

TOLVANE_TEST_ACCOUNT_GROUP="tolvane-tests"
TOLVANE_TEST_ACCOUNT_COMMENT="Tolvane Launcher test command"

test_account_stop() {
  echo "scripts/test.sh: $*" >&2
  return 1
}

# Whether the account carries both of the test command's marks.
test_account_is_marked() {
  local name="$1" comment
  comment="$(getent passwd "$name" | cut -d: -f5)"
  [ "$comment" = "$TOLVANE_TEST_ACCOUNT_COMMENT" ] &&
    id -nG "$name" 2>/dev/null | tr ' ' '\n' | grep -qxF "$TOLVANE_TEST_ACCOUNT_GROUP"
}

# Gives the account alone search on each folder of the NUL-separated list on standard input that
# it cannot pass through yet, reading (and listing) on each file and folder it cannot read: one
# `runuser` looks at them all, and setfacl grants in one go.
test_account_grant() {
  local kind="$1" missing
  missing="$(mktemp)"
  if [ "$kind" = passage ]; then
    runuser -u "$tester" -- bash -c 'while IFS= read -r -d "" p; do [ -x "$p" ] || printf "%s\0" "$p"; done' >"$missing"
  else
    runuser -u "$tester" -- bash -c \
      'while IFS= read -r -d "" p; do if [ -d "$p" ]; then [ -r "$p" ] && [ -x "$p" ]; else [ -r "$p" ]; fi || printf "%s\0" "$p"; done' \
      >"$missing"
  fi
  if [ ! -s "$missing" ]; then
    rm -f "$missing"
    return 0
  fi
  local entry="u:$tester:x"
  [ "$kind" = passage ] || entry="u:$tester:rX"
  local first
  first="$(head -z -n 1 "$missing" | tr -d '\0')"
  if ! xargs -0 setfacl -m "$entry" -- <"$missing" 2>/dev/null; then
    rm -f "$missing"
    test_account_stop "the test account $tester cannot $([ "$kind" = passage ] && echo "pass through" || echo "read") \"$first\"," \
      "and an ACL entry for it alone could not be set there (setfacl is missing, or the file system takes no ACL)." \
      "Nothing was opened to other accounts. Put the checkout where the account can $([ "$kind" = passage ] && echo "reach" || echo "read") it" \
      "(a clone under /home or /srv, with umask 022), or give the account that right yourself, then run again."
    return 1
  fi
  rm -f "$missing"
}

# Reading for the account on the given trees (files and folders), where it has none.
grant_test_account_reading() {
  [ -n "$tester" ] || return 0
  { find "$@" -print0 2>/dev/null || true; } | test_account_grant reading
}

# The files the build and the tests read: the checkout's tracked files (not what else lies in it,
# such as a root-only file beside them) and the folders leading to them; in a checkout without
# git, everything but the build folders.
test_account_source_paths() {
  local list
  if list="$(git ls-files -z --cached 2>/dev/null | tr '\0' '\n')" && [ -n "$list" ]; then
    printf '.\0'
    printf '%s\n' "$list" | awk -F/ '{ p = "."; for (i = 1; i < NF; i++) { p = p "/" $i; if (!(p in seen)) { seen[p] = 1; printf "%s%c", p, 0 } } printf "./%s%c", $0, 0 }'
  else
    find . \( -path './build' -o -path './build-*' -o -path './.git' \) -prune -o -print0
  fi
}

# The folders from the checkout's parent up to the root.
test_account_folders_above() {
  local dir="$PWD"
  while [ "$dir" != / ]; do
    dir="$(dirname "$dir")"
    printf '%s\0' "$dir"
  done
}

# Makes the account (or takes the marked one already there), grants it passage to the checkout in
# the working folder and reading of what the build reads, and hands it the build folders.
prepare_test_account() {
  tester="${TOLVANE_TEST_ACCOUNT:-tolvane-tester}"
  if id -u "$tester" >/dev/null 2>&1; then
    if ! test_account_is_marked "$tester"; then
      local name="$tester"
      tester=""
      test_account_stop "an account named $name is already on this machine and was not made by this command" \
        "(its comment is not \"$TOLVANE_TEST_ACCOUNT_COMMENT\" or it is not in the group $TOLVANE_TEST_ACCOUNT_GROUP):" \
        "the tests' builds would run as root in its folders, so it is not used. Name another account with" \
        "TOLVANE_TEST_ACCOUNT=<new name> (the command makes it), or remove this one (userdel -r $name) if it is a" \
        "leftover of an earlier test command."
      return 1
    fi
  else
    if ! getent group "$TOLVANE_TEST_ACCOUNT_GROUP" >/dev/null; then
      groupadd --system "$TOLVANE_TEST_ACCOUNT_GROUP" || return 1
    fi
    useradd --create-home --user-group --groups "$TOLVANE_TEST_ACCOUNT_GROUP" \
      --comment "$TOLVANE_TEST_ACCOUNT_COMMENT" --shell /bin/bash "$tester" || return 1
  fi
  # No one signs in as it: the password stays locked, whoever unlocked it since.
  usermod --lock "$tester" >/dev/null || return 1

  test_account_folders_above | test_account_grant passage || return 1
  test_account_source_paths | test_account_grant reading || return 1

  local build
  for build in build build-asan build-tsan build-windows; do
    mkdir -p "$build"
    chown -R "$tester:" "$build"
  done
}

# Takes back the account's ACL entries on everything the preparation may have opened to it (this
# run's or an earlier one's that ended before taking them back). The account and its build
# folders stay: the next run takes them again, and the account is still only the command's.
revoke_test_account_grants() {
  [ -n "$tester" ] || return 0
  { test_account_folders_above; test_account_source_paths; find tests/ui/node_modules -print0 2>/dev/null || true; } |
    xargs -0 setfacl -x "u:$tester" -- 2>/dev/null || true
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  tester=""
  prepare_test_account
fi
