# The test command's own account, for scripts/test.sh run as root: sourced, it defines
# prepare_test_account (and revoke_test_account_grants, grant_test_account_reading); run as
# `bash scripts/test-account.sh` from a checkout, it prepares the account for that checkout alone,
# and `bash scripts/test-account.sh --take-back` gives every file and folder it opened to the
# account its earlier ACL again.
#
# A grant changes no one else's access: the ACL mask is widened only by what the account's entry
# needs, and only where no other entry holds that beyond the mask; the earlier ACL of every file
# and folder a grant touches is saved first (root-only, outside the checkout, one file per
# checkout) and put back exactly at the end of the run, or by the next run when one was cut off.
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

# Where the earlier ACLs of the paths a grant touches are kept, for this checkout: root's alone,
# outside the checkout (a checkout's files are the account's to read, some of them to write).
test_account_saved_acls() {
  local key
  key="$(pwd -P | sha256sum | cut -c1-32)"
  printf '/var/lib/tolvane-test-command/grants-%s.acl' "$key"
}

# The permissions of one ACL entry text ("rwx", "r-x") as a number: r 4, w 2, x 1.
test_account_bits() {
  local text="$1" n=0
  case "$text" in r*) n=$((n | 4)) ;; esac
  case "$text" in ?w*) n=$((n | 2)) ;; esac
  case "$text" in ??x*) n=$((n | 1)) ;; esac
  echo "$n"
}
test_account_text() {
  local n="$1" out=""
  if ((n & 4)); then out+=r; else out+=-; fi
  if ((n & 2)); then out+=w; else out+=-; fi
  if ((n & 1)); then out+=x; else out+=-; fi
  echo "$out"
}

# Gives the account the entry u:<account>:<want> on one path, saving the path's ACL first. The mask
# takes the bits the entry needs only when no other entry of the group class (the owning group,
# another account's or group's entry) holds them beyond the mask, so nothing the mask held back
# becomes anyone else's; where one does, nothing is changed and the grant fails (1, said here). 2:
# no ACL could be read or set there.
test_account_grant_one() {
  local path="$1" want="$2" uid line tag qual perms mask="" group_obj=0 held=0 who=""
  uid="$(id -u "$tester")"
  while IFS= read -r line; do
    case "$line" in '' | '#'*) continue ;; esac
    IFS=: read -r tag qual perms <<<"$line"
    case "$tag" in
      mask) mask="$(test_account_bits "$perms")" ;;
      group)
        [ -n "$qual" ] || group_obj="$(test_account_bits "$perms")"
        held=$((held | $(test_account_bits "$perms")))
        who+="group:${qual:-(owning)}:$perms "
        ;;
      user)
        if [ -n "$qual" ] && [ "$qual" != "$uid" ]; then
          held=$((held | $(test_account_bits "$perms")))
          who+="user:$qual:$perms "
        fi
        ;;
    esac
  done < <(getfacl -c -E -n -p -- "$path" 2>/dev/null)
  local before="${mask:-$group_obj}" need
  need="$(test_account_bits "$want")"
  local after=$((before | need))
  if (((after & ~before) & held)); then
    test_account_stop "the test account $tester cannot be given $want on \"$path\" without giving it to others:" \
      "its ACL mask ($(test_account_text "$before")) holds back what these entries would then get: $who." \
      "Nothing was changed there. Give the account that right yourself, or put the checkout where it can reach" \
      "and read it, then run again."
    return 1
  fi
  getfacl -p -- "$path" >>"$saved" || return 2
  sync -- "$saved" 2>/dev/null || true
  setfacl -n -m "u:$uid:$want,m::$(test_account_text "$after")" -- "$path" 2>/dev/null || return 2
}

# Gives the account alone search on each folder of the NUL-separated list on standard input that
# it cannot pass through yet, reading (and listing) on each file and folder it cannot read: one
# `runuser` looks at them all, and each such path gets the account's entry (test_account_grant_one).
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
  local saved path want rc=0
  saved="$(test_account_saved_acls)"
  (umask 077 && mkdir -p "$(dirname "$saved")") && chmod 700 "$(dirname "$saved")" || return 1
  while IFS= read -r -d '' path; do
    case "$path" in /*) ;; *) path="$PWD/${path#./}" ;; esac
    want=--x
    if [ "$kind" != passage ]; then
      if [ -d "$path" ]; then want=r-x; else want=r--; fi
    fi
    test_account_grant_one "$path" "$want" || rc=$?
    [ "$rc" = 0 ] || break
  done <"$missing"
  rm -f "$missing"
  if [ "$rc" = 2 ]; then
    test_account_stop "the test account $tester cannot $([ "$kind" = passage ] && echo "pass through" || echo "read") \"$path\"," \
      "and an ACL entry for it alone could not be set there (setfacl is missing, or the file system takes no ACL)." \
      "Nothing was opened to other accounts. Put the checkout where the account can $([ "$kind" = passage ] && echo "reach" || echo "read") it" \
      "(a clone under /home or /srv, with umask 022), or give the account that right yourself, then run again."
  fi
  [ "$rc" = 0 ]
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

  # What a run cut off before its end opened goes back to its earlier state first: the grants
  # below are made, and saved, from the state no run changed.
  revoke_test_account_grants || return 1
  test_account_folders_above | test_account_grant passage || return 1
  test_account_source_paths | test_account_grant reading || return 1

  local build
  for build in build build-asan build-tsan build-windows; do
    mkdir -p "$build"
    chown -R "$tester:" "$build"
  done
}

# Gives every file and folder a grant touched (this run's, or an earlier one's that ended before
# taking them back) the ACL it had before, exactly. A path gone since needs nothing; the saved ACLs
# are kept for the next run when any other could not be put back.
revoke_test_account_grants() {
  local saved errors rc=0
  saved="$(test_account_saved_acls)"
  [ -f "$saved" ] || return 0
  errors="$(mktemp)"
  setfacl --restore="$saved" 2>"$errors" || rc=$?
  if [ "$rc" != 0 ] && grep -qv 'No such file or directory' "$errors"; then
    cat "$errors" >&2
    rm -f "$errors"
    test_account_stop "the earlier ACLs kept in $saved could not all be put back; they are kept for the next run"
    return 1
  fi
  rm -f "$errors" "$saved"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  tester=""
  if [ "${1:-}" = "--take-back" ]; then
    revoke_test_account_grants
  else
    prepare_test_account
  fi
fi
