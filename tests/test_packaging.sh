#!/usr/bin/env bash
# The install and the Debian package, checked with the real tools on a
# built tree: cmake --install into a temp DESTDIR, cpack and dpkg-deb, the
# unit under systemd-analyze, the sysusers file and the maintainer script
# that makes the user, and a configure that finds no GoogleTest.
# Usage: test_packaging.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
case_=""

fail() { echo "  FAILED: $*"; failures=$((failures + 1)); }
skip() { echo "  SKIPPED: $*"; }
begin() { case_=$1; echo "[ RUN ] packaging.$case_"; }

version=$(sed -n 's/^#define QS_VERSION "\(.*\)"/\1/p' "$src/base/version.h")

# Every file an install puts under the prefix, folders left out.
expected_files() {
  printf '%s\n' bin/quillsync-client bin/quillsync-server \
    lib/systemd/system/quillsync@.service lib/sysusers.d/quillsync.conf \
    share/doc/quillsync/README.md share/doc/quillsync/operator-guide.md \
    share/doc/quillsync/examples/README.md share/doc/quillsync/examples/demo/quill-sync.txt \
    share/doc/quillsync/examples/demo/readme.txt share/doc/quillsync/examples/make-example.sh \
    share/doc/quillsync/examples/quillsync.ini | sort
}

# The unit is filled in when installing, so another prefix moves the
# server's path in it too.
install_puts_every_file_in_its_place() {
  begin install_puts_every_file_in_its_place
  for prefix in /usr /opt/quillsync; do
    local root="$tmp/root$(echo "$prefix" | tr / _)"
    if ! DESTDIR="$root" cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
      fail "cmake --install --prefix $prefix: $(tail -3 "$tmp/install.log")"
      continue
    fi
    local got
    got=$(cd "$root$prefix" && find . -type f | sed 's|^\./||' | sort)
    [ "$got" = "$(expected_files)" ] || fail "prefix $prefix installs:"$'\n'"$got"
    [ "$(cd "$root" && find . -type f | grep -vc "^\.$prefix/")" = 0 ] || fail "prefix $prefix: files outside it"
    for b in quillsync-server quillsync-client; do
      [ -x "$root$prefix/bin/$b" ] || fail "$prefix/bin/$b is not executable"
    done
    local unit="$root$prefix/lib/systemd/system/quillsync@.service"
    grep -qx "ExecStart=$prefix/bin/quillsync-server" "$unit" || fail "prefix $prefix: $(grep ExecStart= "$unit")"
    grep -qx "Documentation=file:$prefix/share/doc/quillsync/operator-guide.md" "$unit" ||
      fail "prefix $prefix: $(grep Documentation= "$unit")"
    ! grep -n '@[A-Z_]*@' "$unit" || fail "prefix $prefix: a word of the template is left"
  done
}

# systemd-analyze checks that ExecStart's binary exists, so the copy it
# reads points into the DESTDIR; it warns about unknown keys and bad values
# but still exits 0, so any output fails. Its exposure score is 1.2 on
# systemd 252; above 1.5, two or more of the measures are gone.
unit_passes_systemd_analyze() {
  begin unit_passes_systemd_analyze
  if ! command -v systemd-analyze >/dev/null; then
    skip "systemd-analyze is not installed (package systemd)"
    return
  fi
  local root="$tmp/root_usr" dir="$tmp/unit"
  mkdir -p "$dir"
  sed "s|^ExecStart=/usr/|ExecStart=$root/usr/|" "$root/usr/lib/systemd/system/quillsync@.service" \
    >"$dir/quillsync@check.service"
  local out
  out=$(systemd-analyze verify "$dir/quillsync@check.service" 2>&1) || fail "verify failed"
  [ -z "$out" ] || fail "verify says: $out"
  systemd-analyze security --offline=yes --threshold=15 "$dir/quillsync@check.service" >"$tmp/security.log" 2>&1 ||
    fail "exposure above 1.5: $(grep 'Overall' "$tmp/security.log")"
}

deb_holds_the_files_and_names_its_libraries() {
  begin deb_holds_the_files_and_names_its_libraries
  if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1; then
    fail "cpack: $(tail -5 "$tmp/cpack.log")"
    return
  fi
  local deb="$tmp/pkg/quillsync_${version}_$(dpkg --print-architecture).deb"
  [ -f "$deb" ] || { fail "no $deb among: $(ls "$tmp/pkg")"; return; }
  [ "$(dpkg-deb -f "$deb" Package)" = quillsync ] || fail "Package: $(dpkg-deb -f "$deb" Package)"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version: $(dpkg-deb -f "$deb" Version)"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  for lib in libcurl zlib1g libminizip; do
    [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
  done
  local control
  control=$(dpkg-deb -I "$deb")
  for script in postinst prerm postrm; do
    grep -q " $script " <<<"$control" || fail "no $script in the control part"
  done
  local listing got
  listing=$(dpkg-deb -c "$deb")
  got=$(awk '$1 !~ /^d/ {print $6}' <<<"$listing" | sed 's|^\./usr/||' | sort)
  [ "$got" = "$(expected_files)" ] || fail "the .deb holds:"$'\n'"$got"
  grep -v ' root/root ' <<<"$listing" && fail "a file not owned by root"
  for b in quillsync-server quillsync-client; do
    grep -q "^-rwxr-xr-x .* \./usr/bin/$b\$" <<<"$listing" || fail "mode of $b"
  done
}

sysusers_file_makes_the_user() {
  begin sysusers_file_makes_the_user
  if ! command -v systemd-sysusers >/dev/null; then
    skip "systemd-sysusers is not installed (package systemd)"
    return
  fi
  local root="$tmp/sysroot"
  mkdir -p "$root/etc"
  systemd-sysusers --root="$root" "$src/packaging/quillsync.sysusers" >/dev/null 2>&1 || fail "systemd-sysusers"
  grep -q '^quillsync:x:[0-9]*:[0-9]*:[^:]*:/var/lib/quillsync:/usr/sbin/nologin$' "$root/etc/passwd" ||
    fail "passwd: $(cat "$root/etc/passwd")"
  grep -q '^quillsync:' "$root/etc/group" || fail "no group quillsync"
}

# The maintainer script runs with stand-ins for the tools it calls, which
# write down their arguments: a row per machine it may meet.
postinst_makes_the_user_once() {
  begin postinst_makes_the_user_once
  local rows=(
    "no user, systemd-sysusers|absent|sysusers|systemd-sysusers /usr/lib/sysusers.d/quillsync.conf"
    "no user, only useradd|absent|useradd|useradd --system --user-group --home-dir /var/lib/quillsync --no-create-home --shell /usr/sbin/nologin --comment Quill-Sync Server quillsync"
    "user exists|present|sysusers useradd|"
  )
  for row in "${rows[@]}"; do
    IFS='|' read -r name user tools want <<<"$row"
    local bin="$tmp/shims/${name// /_}"
    mkdir -p "$bin"
    : >"$bin/calls"
    printf '#!/bin/sh\n[ "$1 $2" = "passwd quillsync" ] && [ %s = present ]\n' "$user" >"$bin/getent"
    for t in $tools; do
      local tool=$t
      [ "$t" = sysusers ] && tool=systemd-sysusers
      printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$bin/calls" >"$bin/$tool"
    done
    chmod +x "$bin"/*
    PATH="$bin" /bin/sh "$src/packaging/postinst" configure "" >"$bin/out" 2>&1 ||
      fail "$name: postinst failed: $(cat "$bin/out")"
    [ "$(cat "$bin/calls")" = "$want" ] || fail "$name: called '$(cat "$bin/calls")'"
  done
  for s in postinst prerm postrm; do
    sh -n "$src/packaging/$s" || fail "$s does not parse"
  done
}

# Only the configure: the sources of the two programs include no test
# header, and the build's own check of this is the layer test.
programs_configure_without_googletest() {
  begin programs_configure_without_googletest
  local dir="$tmp/nogtest"
  if ! cmake -S "$src" -B "$dir" -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
       >"$tmp/nogtest.log" 2>&1; then
    fail "configure: $(tail -5 "$tmp/nogtest.log")"
    return
  fi
  local targets
  targets=$(cmake --build "$dir" --target help 2>&1)
  for t in quillsync-server quillsync-client; do
    grep -q "\.\.\. $t\$" <<<"$targets" || fail "no target $t"
  done
  grep -E '\.\.\. (testkit|test_|fuzz)' <<<"$targets" && fail "test targets without BUILD_TESTING"
  if [ -f "$dir/CTestTestfile.cmake" ] && grep -q add_test "$dir/CTestTestfile.cmake"; then
    fail "tests registered without BUILD_TESTING"
  fi
}

install_puts_every_file_in_its_place
unit_passes_systemd_analyze
deb_holds_the_files_and_names_its_libraries
sysusers_file_makes_the_user
postinst_makes_the_user_once
programs_configure_without_googletest

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all passed"
