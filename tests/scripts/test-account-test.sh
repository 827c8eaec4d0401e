#!/usr/bin/env bash
# The test command's account against a throwaway checkout below a folder only root may enter:
# someone's account of that name is refused, a failed ACL opens nothing to other accounts, and the
# account the command makes gets passage and the tracked files' reading, nothing more. Entries the
# ACL mask held back stay held back, a grant that would free one is not made, and at the end (or
# at the next run, after a run cut off) every ACL is the earlier one, entry for entry.
# Needs root (it makes and removes accounts): run as another account, it skips.
set -uo pipefail
source_dir="$(cd "$1" && pwd)"
if [ "$(id -u)" != 0 ]; then
  echo "needs root: it makes and removes accounts"
  exit 77
fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

tmp="$(mktemp -d /tmp/tolvane-account-test.XXXXXX)"
made_accounts=()
group_was_there=0
getent group tolvane-tests >/dev/null && group_was_there=1
cleanup() {
  local name
  for name in "${made_accounts[@]}"; do userdel -r "$name" >/dev/null 2>&1; done
  # The group goes with the test when the test made it (the command's own run made it otherwise).
  if [ "$group_was_there" = 0 ]; then groupdel tolvane-tests >/dev/null 2>&1; fi
  rm -rf "$tmp"
  rm -f "$saved"
}
trap cleanup EXIT

# The checkout: a folder root alone may enter above it, a tracked file only root may read, and
# beside it an untracked root-only file the build never reads.
closed="$tmp/closed"
checkout="$closed/checkout"
(umask 077 && mkdir -p "$checkout/src" && echo tracked >"$checkout/src/tracked.txt" &&
  echo secret >"$checkout/src/root-only.txt")
git -C "$checkout" init -q && git -C "$checkout" add src/tracked.txt || { echo "git init failed"; exit 1; }
# Entries for another account and group that the mask holds back (as a chmod g-w or an explicit
# mask leaves them): a grant's recomputed mask would let them write.
setfacl -m u:nobody:rw-,g:nogroup:rw-,m::--- "$closed" && setfacl -m u:nobody:-w-,m::--- "$checkout/src/tracked.txt" ||
  { echo "setfacl failed"; exit 1; }
saved="/var/lib/tolvane-test-command/grants-$(cd "$checkout" && pwd -P | sha256sum | cut -c1-32).acl"
# Every ACL the command may touch, entry for entry.
acls() { getfacl -p -- "$tmp" "$closed" "$checkout" "$checkout/src" "$checkout/src/tracked.txt" "$checkout/src/root-only.txt"; }
acls_before="$(acls)"
# The held-back entries, as the kernel applies them: nothing.
still_masked() {
  getfacl -p -- "$closed" | grep -qx 'user:nobody:rw-[[:space:]]*#effective:---' &&
    getfacl -p -- "$closed" | grep -qx 'group:nogroup:rw-[[:space:]]*#effective:---' &&
    getfacl -p -- "$checkout/src/tracked.txt" | grep -qx 'user:nobody:-w-[[:space:]]*#effective:---' &&
    ! can nobody -w "$checkout/src/tracked.txt" && ! can nobody -r "$closed"
}
# What every other account may do in the closed folder's tree (git's and the build folders left
# out): nothing may change (the group digit shows an ACL's mask, so it is left out).
modes() {
  find "$closed" \( -path "$checkout/.git" -o -path "$checkout/build*" \) -prune -o -printf '%p %m\n' |
    awk '{ print $1, substr($2, length($2)) }' | sort
}
modes_before="$(modes)"

stand_in="$tmp/stand-in"
mkdir -p "$stand_in"
printf '#!/bin/sh\necho "setfacl: Operation not supported" >&2\nexit 1\n' >"$stand_in/setfacl"
chmod 755 "$stand_in/setfacl"

# prepare <account> [PATH prefix]: the command's preparation in the checkout, sourced, then the
# end of a run's take-back when asked; output in $tmp/out.
prepare() {
  local account="$1" path_prefix="${2:-}" revoke="${3:-}"
  (cd "$checkout" && export TOLVANE_TEST_ACCOUNT="$account" PATH="${path_prefix}$PATH" &&
    source "$source_dir/scripts/test-account.sh" && tester="" && prepare_test_account &&
    if [ -n "$revoke" ]; then revoke_test_account_grants; fi) >"$tmp/out" 2>&1
}
can() { runuser -u "$1" -- test "$2" "$3"; }
no_entry_for() {
  local account="$1" path
  for path in "$closed" "$checkout" "$checkout/src" "$checkout/src/tracked.txt"; do
    if getfacl -p "$path" 2>/dev/null | grep -q "^user:$account:"; then fail "$path carries an entry for $account"; fi
  done
}

# Someone's account of the name is refused, also one whose comment alone says the command's (a
# person may change their own comment; only root puts an account in the group).
plain="tvplain$$"
commented="tvcomment$$"
useradd --no-create-home --user-group "$plain" && made_accounts+=("$plain")
useradd --no-create-home --user-group --comment "Tolvane Launcher test command" "$commented" && made_accounts+=("$commented")
for account in "$plain" "$commented"; do
  if prepare "$account"; then
    fail "$account (not made by the command) was taken"
  elif ! grep -q "not made by this command" "$tmp/out"; then
    fail "the refusal of $account does not say why: $(cat "$tmp/out")"
  fi
  if can "$account" -x "$closed"; then fail "$account can pass through the closed folder"; fi
  no_entry_for "$account"
  if [ -e "$checkout/build" ]; then fail "build folders were made for a refused account"; fi
done

# No ACL: the command stops, saying what to do, and nothing is opened to anyone.
marked="tvmarked$$"
made_accounts+=("$marked")
if prepare "$marked" "$stand_in:"; then
  fail "the preparation went on without ACLs"
elif ! grep -q "Nothing was opened to other accounts" "$tmp/out" || ! grep -q "run again" "$tmp/out"; then
  fail "the stop without ACLs does not say what to do: $(cat "$tmp/out")"
fi
[ "$(modes)" = "$modes_before" ] || fail "modes changed without ACLs: $(modes)"
if can "$marked" -x "$closed"; then fail "$marked can pass through the closed folder without ACLs"; fi
if can nobody -x "$closed"; then fail "another account can pass through the closed folder"; fi

# With ACLs: the account the command made (marked, locked) passes through the closed folder and
# reads the tracked file, and nothing else; twice in a row, as runs follow each other.
for run in first second; do
  if ! prepare "$marked"; then fail "$run preparation failed: $(cat "$tmp/out")"; continue; fi
  if [ "$(getent passwd "$marked" | cut -d: -f5)" != "Tolvane Launcher test command" ]; then fail "$marked has no comment mark"; fi
  if ! id -nG "$marked" | tr ' ' '\n' | grep -qx tolvane-tests; then fail "$marked is not in tolvane-tests"; fi
  if [ "$(passwd -S "$marked" | cut -d' ' -f2)" != L ]; then fail "$marked's password is not locked"; fi
  can "$marked" -r "$checkout/src/tracked.txt" || fail "$run: $marked cannot read the tracked file"
  if can "$marked" -r "$checkout/src/root-only.txt"; then fail "$run: $marked reads the untracked root-only file"; fi
  if can "$marked" -r "$closed"; then fail "$run: $marked can list the folder above the checkout"; fi
  if can nobody -x "$closed" || can nobody -r "$checkout/src/tracked.txt"; then fail "$run: another account got in"; fi
  [ "$(stat -c %U "$checkout/build-windows")" = "$marked" ] || fail "$run: the build folders are not $marked's"
  still_masked || fail "$run: an entry the mask held back was freed: $(getfacl -p -- "$closed" "$checkout/src/tracked.txt")"
  # A run cut off here leaves the earlier ACLs saved, for root alone, for the next run.
  [ -f "$saved" ] || fail "$run: the earlier ACLs were not saved"
  [ "$(stat -c '%U %a' "$(dirname "$saved")")" = "root 700" ] || fail "the saved ACLs' folder is not root's alone"
done
[ "$(modes)" = "$modes_before" ] || fail "modes changed (opened to every account?): $(modes)"

# The end of a run takes the entries back, also those an earlier run left: every ACL is the
# earlier one.
prepare "$marked" "" revoke || fail "preparation with take-back failed: $(cat "$tmp/out")"
if can "$marked" -x "$closed"; then fail "the passage stayed after the run"; fi
no_entry_for "$marked"
[ "$(acls)" = "$acls_before" ] || fail "the ACLs are not the earlier ones: $(diff <(echo "$acls_before") <(acls))"
if [ -e "$saved" ]; then fail "the saved ACLs stayed after the take-back"; fi

# The partner of a preparation alone takes its grants back.
(cd "$checkout" && TOLVANE_TEST_ACCOUNT="$marked" bash "$source_dir/scripts/test-account.sh" >"$tmp/out" 2>&1 &&
  bash "$source_dir/scripts/test-account.sh" --take-back >>"$tmp/out" 2>&1) || fail "preparation alone and take-back: $(cat "$tmp/out")"
[ "$(acls)" = "$acls_before" ] || fail "the ACLs after the preparation's partner: $(diff <(echo "$acls_before") <(acls))"

# Two runs side by side, for two checkouts below the one closed folder, each as its own account:
# each takes back its own grant alone, so the other run keeps its passage until it ends, and once
# both have ended every ACL is the earlier one.
second="$closed/checkout2"
(umask 077 && mkdir -p "$second/src" && echo tracked >"$second/src/tracked.txt")
git -C "$second" init -q && git -C "$second" add src/tracked.txt || fail "git init of the second checkout failed"
other_run="tvmarked2$$"
made_accounts+=("$other_run")
second_saved="/var/lib/tolvane-test-command/grants-$(cd "$second" && pwd -P | sha256sum | cut -c1-32).acl"
in_checkout() {
  local dir="$1" account="$2"
  shift 2
  (cd "$dir" && TOLVANE_TEST_ACCOUNT="$account" bash "$source_dir/scripts/test-account.sh" "$@") >"$tmp/out" 2>&1
}
in_checkout "$checkout" "$marked" || fail "the first run's preparation: $(cat "$tmp/out")"
in_checkout "$second" "$other_run" || fail "the second run's preparation: $(cat "$tmp/out")"
in_checkout "$checkout" "$marked" --take-back || fail "the first run's take-back: $(cat "$tmp/out")"
can "$other_run" -r "$second/src/tracked.txt" || fail "the first run's end took the second run's passage"
no_entry_for "$marked"
in_checkout "$second" "$other_run" --take-back || fail "the second run's take-back: $(cat "$tmp/out")"
no_entry_for "$marked"
no_entry_for "$other_run"
[ "$(acls)" = "$acls_before" ] || fail "the ACLs after two runs side by side: $(diff <(echo "$acls_before") <(acls))"
rm -f "$second_saved"

# A grant that would free an entry the mask holds back (another account's x on the folder the
# account must pass) is not made: the command stops naming it, and nothing changes there.
setfacl -m u:nobody:rwx,m::--- "$closed"
acls_held="$(acls)"
if prepare "$marked"; then
  fail "the preparation went on by freeing another account's entry"
elif ! grep -q "without giving it to others" "$tmp/out" || ! grep -q "user:$(id -u nobody):rwx" "$tmp/out"; then
  fail "the stop over the mask does not say why: $(cat "$tmp/out")"
fi
[ "$(acls)" = "$acls_held" ] || fail "the stopped preparation changed an ACL: $(diff <(echo "$acls_held") <(acls))"
if can nobody -x "$closed"; then fail "another account can pass through the closed folder"; fi

if [ "$failures" != 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "the test command's account: all cases passed"
