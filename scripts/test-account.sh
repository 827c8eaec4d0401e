# The test command's own account, for scripts/test.sh run as root: sourced, it defines
# prepare_test_account (and revoke_test_account_grants, grant_test_account_reading); run as
# `bash scripts/test-account.sh` from a checkout, it prepares the account for that checkout alone,
# and `bash scripts/test-account.sh --take-back` takes back every grant it made there.
#
# A grant changes no one else's access: the ACL mask is widened only by what the account's entry
# needs, and only where no other entry holds that beyond the mask; what each grant changed (the
# account's entry, and the mask where it widened it) is recorded first (root-only, outside the
# checkout, one file per checkout) and taken back at the end of the run, or by the next run when
# one was cut off. Only that is taken back: another run's grant made meanwhile on the same folder
# (two checkouts below one closed folder) stays until that run takes it back itself.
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
  local prev
  prev="$(test_account_entry "$path" "user:$uid")"
  # The record: the path, the account's id, its entry before ("" for none) and as granted, the mask
  # before and after, and whether there was a mask (an ACL beyond the mode) before;
  # NUL-separated, as a path may hold any other byte.
  printf '%s\0%s\0%s\0%s\0%s\0%s\0%s\0' "$path" "$uid" "$prev" "$want" "$before" "$after" \
    "$([ -n "$mask" ] && echo 1 || echo 0)" >>"$saved" || return 2
  sync -- "$saved" 2>/dev/null || true
  setfacl -n -m "u:$uid:$want,m::$(test_account_text "$after")" -- "$path" 2>/dev/null || return 2
}

# The permissions of one entry of a path's ACL ("user:1001", "mask:"), as getfacl shows them; empty
# when there is no such entry.
test_account_entry() {
  local path="$1" wanted="$2" line tag qual perms
  while IFS= read -r line; do
    IFS=: read -r tag qual perms <<<"$line"
    if [ "$tag:$qual" = "$wanted" ]; then
      echo "${perms%%[[:space:]]*}"
      return 0
    fi
  done < <(getfacl -c -E -n -p -- "$path" 2>/dev/null)
}

# Takes back one grant: the account's entry goes (or gets its earlier permissions) while it is
# still as granted, and a mask the grant widened narrows again while no one changed it since. What
# entries made meanwhile hold in the widened part stays theirs: the narrowing then falls to the
# run whose grant holds it (test_account_hand_over_mask). A path that had no ACL beyond its mode
# loses the one the grant made once no named entry is left. Anything changed since is left.
test_account_take_back_one() {
  local path="$1" uid="$2" prev="$3" want="$4" before="$5" after="$6" had_mask="$7" line tag qual perms
  local held=0 named=0
  [ -e "$path" ] || return 0
  if [ "$(test_account_entry "$path" "user:$uid")" = "$want" ]; then
    if [ -n "$prev" ]; then
      setfacl -n -m "u:$uid:$prev" -- "$path" || return 1
    else
      setfacl -n -x "u:$uid" -- "$path" || return 1
    fi
  fi
  while IFS= read -r line; do
    case "$line" in '' | '#'*) continue ;; esac
    IFS=: read -r tag qual perms <<<"$line"
    if [ "$tag" = user ] || [ "$tag" = group ]; then
      [ -z "$qual" ] || named=1
      if [ -n "$qual" ] || [ "$tag" = group ]; then held=$((held | $(test_account_bits "$perms"))); fi
    fi
  done < <(getfacl -c -E -n -p -- "$path" 2>/dev/null)
  if [ "$had_mask" = 0 ] && [ "$named" = 0 ]; then
    setfacl -n -b -- "$path"
    return
  fi
  ((after != before)) || return 0
  [ "$(test_account_entry "$path" "mask:")" = "$(test_account_text "$after")" ] || return 0
  local kept=$((after & ~before & held))
  setfacl -n -m "m::$(test_account_text $((before | kept)))" -- "$path" || return 1
  ((kept == 0)) || test_account_hand_over_mask "$path" "$before" "$((before | kept))" "$had_mask"
}

# Another run's record of a grant on path that found the mask this run widened (and so widened
# nothing itself) takes over its narrowing: its mask before becomes this run's.
test_account_hand_over_mask() {
  local path="$1" before="$2" now="$3" had_mask="$4" other field i changed
  for other in "$(dirname "$saved")"/grants-*.acl; do
    [ -f "$other" ] && [ "$other" != "$saved" ] && [ "$(head -c 7 -- "$other")" != "# file:" ] || continue
    local -a fields=()
    while IFS= read -r -d '' field; do fields+=("$field"); done <"$other"
    changed=0
    for ((i = 0; i + 7 <= ${#fields[@]}; i += 7)); do
      if [ "${fields[i]}" = "$path" ] && [ "${fields[i + 4]}" = "${fields[i + 5]}" ] && ((fields[i + 5] == now)); then
        fields[i + 4]="$before"
        fields[i + 6]="$had_mask"
        changed=1
      fi
    done
    if [ "$changed" = 1 ]; then
      printf '%s\0' "${fields[@]}" >"$other.new" && mv -f -- "$other.new" "$other"
    fi
  done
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

# Takes back every grant recorded (this run's, or an earlier one's that ended before taking them
# back), the latest first. A path gone since needs nothing; the record is kept for the next run
# when any grant could not be taken back. A record an earlier version of the command kept (the
# whole ACLs it found, getfacl's text) is put back as it was.
revoke_test_account_grants() {
  local saved errors rc=0
  saved="$(test_account_saved_acls)"
  [ -f "$saved" ] || return 0
  errors="$(mktemp)"
  if [ "$(head -c 7 -- "$saved")" = "# file:" ]; then
    setfacl --restore="$saved" 2>"$errors" || rc=$?
    grep -qv 'No such file or directory' "$errors" || rc=0
  else
    local -a fields=()
    local field i
    while IFS= read -r -d '' field; do fields+=("$field"); done <"$saved"
    for ((i = ${#fields[@]} - 7; i >= 0; i -= 7)); do
      test_account_take_back_one "${fields[@]:i:7}" 2>>"$errors" || rc=1
    done
  fi
  if [ "$rc" != 0 ]; then
    cat "$errors" >&2
    rm -f "$errors"
    test_account_stop "the grants recorded in $saved could not all be taken back; they are kept for the next run"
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
