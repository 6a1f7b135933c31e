#!/usr/bin/env bash
# Builds the consumer project against a fresh installation of the library, as an adopter
# does: with CMake (the package found at the root and in a subfolder) and with pkg-config
# (through a link to its .pc file), over what an earlier release installed there (its
# library stays for its hosts; a part of the project includes headers by that release's
# names). Each program serves one route with the library's own
# answers, answers a dialog of the library, and the report of an exception thrown inside
# the library names its hidden functions with file and line. A C program built against the
# flat interface's header alone, with the host guide's two compile lines (docs/flat-interface.md), starts the add-on with
# a JSON text of its own and reads a setting, also under the sanitizers. The programs the library starts are installed beside it; a C++14 project
# gets one clear error.
#   tests/consumer/run.sh <build folder of the library> <source folder of the library>
set -euo pipefail
# The hosts built here keep their data where a user's hosts keep them (a C host has no other
# place to name): the machine-wide root under /var/lib and the user's data folder in the home,
# which the library takes from the password database. Run as root, they get empty ones of
# their own, in a mount namespace of this script's own; run by another user, see below.
if [[ -z "${KORVEX_CONSUMER_OWN_MOUNTS:-}" && $(id -u) -eq 0 ]] && unshare --mount true 2>/dev/null; then
  home=$(getent passwd 0 | cut -d: -f6)
  exec env KORVEX_CONSUMER_OWN_MOUNTS=1 unshare --mount --propagation private bash -c '
    set -e
    mount -t tmpfs -o mode=0755 korvex-consumer /var/lib
    [[ ! -d "$0/.local/share" ]] || mount -t tmpfs -o mode=0700 korvex-consumer "$0/.local/share"
    exec "$@"' "$home" "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
sources=$(cd "$2" && pwd)
# A fixed scratch folder inside the build keeps compiler-cache hits between runs.
scratch="$build/consumer-test"
rm -rf "$scratch"
mkdir -p "$scratch"
prefix="$scratch/prefix"

fail() { echo "FAIL: $*" >&2; exit 1; }
quietly() { "$@" >"$scratch/step.log" 2>&1 || { cat "$scratch/step.log" >&2; fail "$*"; }; }

# Run by another user, they get a home of their own, an empty folder of this run's: the
# library takes the home from the password database, which nss_wrapper answers for every
# program this script starts from a copy whose line of this user names that folder. So the
# user's own data folder (~/.local/share/Korvex), which the user's own hosts may write while
# this runs, is never touched. What the hosts share with the user's own beside it, the lock
# files of the user's folder in /tmp ("/tmp/korvex-<uid>/locks", where earlier releases kept
# them), goes at the end as far as this run made it: each lock file it found missing at its
# start that is empty and held by nobody, then the folders if nothing else is in them.
if [[ -z "${KORVEX_CONSUMER_OWN_MOUNTS:-}" ]]; then
  user=$(id -u)
  own_home="$scratch/home"
  mkdir -m 0700 "$own_home"
  getent passwd | awk -F: -v OFS=: -v user="$user" -v home="$own_home" '$3 == user { $6 = home } { print }' \
    >"$scratch/passwd"
  getent group >"$scratch/group"
  # (Without its deep binding of the C library, which the sanitizers' runtime refuses.)
  export LD_PRELOAD="libnss_wrapper.so${LD_PRELOAD:+ $LD_PRELOAD}" NSS_WRAPPER_PASSWD="$scratch/passwd" \
    NSS_WRAPPER_GROUP="$scratch/group" NSS_WRAPPER_DISABLE_DEEPBIND=1
  [[ "$(getent passwd "$user" | cut -d: -f6)" == "$own_home" ]] ||
    fail "nss_wrapper (libnss-wrapper, scripts/packages.txt) does not answer for the hosts' home"
  shared="/tmp/korvex-$user"
  shared_before=()
  [[ ! -d "$shared/locks" ]] || mapfile -t shared_before < <(cd "$shared/locks" && find . -mindepth 1 -maxdepth 1)
  [[ -e "$shared" || -L "$shared" ]] && shared_was_there=1 || shared_was_there=0
  # What this run made in the folder in /tmp, as said above: never a file another process of
  # the user holds or wrote into, never a folder with anything else in it.
  remove_what_the_hosts_made() {
    [[ -d "$shared/locks" && ! -L "$shared/locks" ]] || return 0
    local lock name
    for lock in "$shared/locks"/*.lock; do
      name="./${lock##*/}"
      [[ -f "$lock" && ! -L "$lock" && ! -s "$lock" ]] || continue
      grep -qxF -- "$name" <<<"$(printf '%s\n' "${shared_before[@]}")" && continue
      # Unlinked while held here: a process of the user's that takes it now makes it anew.
      flock -n "$lock" rm -f -- "$lock" 2>/dev/null || true
    done
    if ((!shared_was_there)); then
      rmdir -- "$shared/locks" 2>/dev/null && rmdir -- "$shared" 2>/dev/null || true
    fi
  }
  trap remove_what_the_hosts_made EXIT
fi

# An earlier release installed here first: its headers at the top folder that now lie in a
# folder of their own lead there, a file of the host's own there stays; its library, which
# its hosts load by its SONAME, stays as it was.
mkdir -p "$prefix/include/korvex" "$prefix/lib"
for earlier in ZipFile.h Streams.h KXCrypt.h HostNotes.h; do
  printf '#pragma once\n' >"$prefix/include/korvex/$earlier"
done
printf 'the earlier release\n' >"$prefix/lib/libKorvex_Common.so.2.6.5638"
ln -s libKorvex_Common.so.2.6.5638 "$prefix/lib/libKorvex_Common.so.2"
quietly cmake --install "$build" --prefix "$prefix"
for earlier in zip/ZipFile.h streams/Streams.h crypto/KXCrypt.h; do
  grep -qx "#include \"$earlier\"" "$prefix/include/korvex/${earlier#*/}" ||
    fail "the earlier name ${earlier#*/} does not lead to $earlier"
done
[[ -f "$prefix/include/korvex/HostNotes.h" ]] || fail "the host's own header at the top folder was removed"
[[ "$(cat "$prefix/lib/libKorvex_Common.so.2")" == "the earlier release" ]] ||
  fail "the earlier release's library was replaced: its hosts would load this one"
for public in Network/HTTPServer.h platform/UserInterface.h platform/WindowSystem.h zip/ZipFile.h streams/Streams.h \
  crypto/KXCrypt.h KorvexFlat.h CUtils.h; do
  [[ -f "$prefix/include/korvex/$public" ]] || fail "public header not installed: $public"
done
for internal in platform/NamedMutex.h Network/MockProxy.h Network/HTTPProcessor.h zip/ZipRecords.h crypto/AesCbc.h; do
  [[ ! -e "$prefix/include/korvex/$internal" ]] || fail "internal header installed: $internal"
done
pcfile=$(find "$prefix" -name korvex.pc)
[[ -n "$pcfile" ]] || fail "no korvex.pc installed"
library=$(readlink -f "$prefix/lib/libKorvex_Common.so")
libdir=$(dirname "$library")
# The SONAME is the ABI's number (korvex_common/CMakeLists.txt), which the file's name begins with.
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ "$soname" != libKorvex_Common.so.2 && "$(basename "$library")" == "$soname".* ]] ||
  fail "the library $(basename "$library") has the SONAME $soname"
# The programs the library starts lie beside it; the bridge finds the library there.
for program in Cradlerun PluginProbe "Korvex Tools.exe"; do
  [[ -x "$libdir/$program" ]] || fail "$program is not installed beside the library"
done
[[ -f "$libdir/libViewshell.so" ]] || fail "the browser library is not installed beside the library"
# The installed bridge runs and reads its settings beside it.
printf '{"password": "consumer-password"}' >"$libdir/standin_bridge.json"
quietly "$libdir/Korvex Tools.exe" --get-password --output="$scratch/password"
[[ "$(cat "$scratch/password")" == consumer-password ]] || fail "the installed bridge wrote no password"
grep -q 'INTERFACE_COMPILE_FEATURES "cxx_std_17"' "$libdir/cmake/Korvex/KorvexTargets.cmake" ||
  fail "Korvex::Common does not ask for C++17"

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Unoptimised: what is tested is the installed package, not the consumer's code.
quietly cmake -S "$here" -B "$scratch/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_PREFIX_PATH="$prefix" "${launcher[@]}"
quietly cmake --build "$scratch/cmake"
# A project of an older standard is told so by the package, once, before anything compiles.
if cmake -S "$here" -B "$scratch/cmake14" -G Ninja -DCMAKE_CXX_STANDARD=14 -DCMAKE_PREFIX_PATH="$prefix" \
  >"$scratch/cmake14.log" 2>&1; then
  fail "a C++14 project found the package"
fi
grep -q "Korvex needs C++17 or later; this project sets CMAKE_CXX_STANDARD to 14" "$scratch/cmake14.log" ||
  { cat "$scratch/cmake14.log" >&2; fail "no clear error for a C++14 project"; }
[[ $(grep -c "CMake Error" "$scratch/cmake14.log") == 1 ]] || { cat "$scratch/cmake14.log" >&2; fail "more than one error"; }

# pkg-config as a plain compiler line, through a link to the .pc file as a system's
# pkg-config folder may hold one.
mkdir "$scratch/pkgconfig"
ln -s "$pcfile" "$scratch/pkgconfig/korvex.pc"
export PKG_CONFIG_PATH="$scratch/pkgconfig"
# pkg-config writes a blank of the prefix (the build may sit in "my projects") escaped with a
# backslash, as a shell reads it: its words are read by the shell, not split at blanks.
words() {
  eval "set -- $1"
  if (($#)); then printf '%s\n' "$@"; fi
}
includedir=$(words "$(pkg-config --variable=includedir korvex)")
[[ -f "$includedir/Network/HTTPServer.h" ]] ||
  fail "korvex.pc through a link names the include folder $includedir"
# No include folder beyond the package's own and those of the dependencies it declares.
mapfile -t allowed < <(words "$(pkg-config --cflags jsoncpp tinyxml)")
allowed+=("-I$includedir")
mapfile -t cflags < <(words "$(pkg-config --cflags korvex)")
for flag in "${cflags[@]}"; do
  [[ $flag == -I* ]] || continue
  known=0
  for one in "${allowed[@]}"; do [[ "$flag" == "$one" ]] && known=1; done
  ((known)) || fail "pkg-config --cflags korvex has $flag"
done
[[ "$(pkg-config --modversion korvex)" == 2.6.* ]] || fail "pkg-config reports $(pkg-config --modversion korvex)"
# Every library the shared object needs is named by the .pc file (for static links).
static_libs=" $(pkg-config --static --libs korvex) "
while read -r needed; do
  name=${needed#lib}
  name=${name%%.so*}
  name=$(sed -E 's/-[0-9.]+$//' <<<"$name") # libhpdf-2.3.0.so
  case $name in c | m | stdc++ | gcc_s | pthread | dl | rt | ld-linux*) continue ;; esac
  [[ "$static_libs" == *" -l$name "* ]] || fail "korvex.pc does not name $needed (pkg-config --static gives:$static_libs)"
done < <(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
mapfile -t flags < <(words "$(pkg-config --cflags --libs korvex)")
quietly g++ -std=c++17 -g -I "$here/include" "$here/main.cpp" "$here/old_names.cpp" "${flags[@]}" \
  -o "$scratch/consumer_pkgconfig"

exported="$scratch/exported.txt"
nm -D --defined-only -C "$library" | cut -d' ' -f3- | sort -u >"$exported"
for program in "$scratch/cmake/consumer_root" "$scratch/cmake/sub/consumer_sub" "$scratch/consumer_pkgconfig"; do
  name=$(basename "$program")
  answer=$(LD_LIBRARY_PATH="$(dirname "$library")" "$program" serve 2>&1) || fail "$name serve: $answer"
  [[ "$answer" == ok ]] || fail "$name serve: $answer"
  answer=$(LD_LIBRARY_PATH="$(dirname "$library")" "$program" dialog 2>&1) || fail "$name dialog: $answer"
  [[ "$answer" == ok ]] || fail "$name dialog: $answer"
  answer=$(LD_LIBRARY_PATH="$(dirname "$library")" "$program" old-names 2>&1) || fail "$name old-names: $answer"
  [[ "$answer" == ok ]] || fail "$name old-names: $answer"
  report=$(LD_LIBRARY_PATH="$(dirname "$library")" "$program" backtrace 2>&1) ||
    fail "$name backtrace: $report"
  # A frame of the library's own sources, with a line, whose function the library hides.
  hidden=0
  while IFS= read -r frame; do
    function=${frame#* 0x* }
    function=${function% (*}
    function=${function% \[clone *\]} # a part split off an exported function is no hidden one
    file=${frame##* (}
    file=${file%:*}
    [[ -n "$(find "$sources" -name "$file" -print -quit)" ]] || continue
    grep -qxF -- "$function" "$exported" || hidden=$((hidden + 1))
  done < <(grep -E '^ +[0-9]+ 0x[0-9A-F]+ .+ \([A-Za-z0-9_]+\.cpp:[1-9][0-9]*\)$' <<<"$report")
  ((hidden > 0)) || fail "$name: no hidden library function with file and line in:
$report"
done
# A host written in C: the installed flat header alone, compiled as C11 with every warning an
# error, declares every export the library has with C linkage, and nothing it lacks.
header="$prefix/include/korvex/KorvexFlat.h"
[[ -f "$header" ]] || fail "KorvexFlat.h is not installed"
declared="$scratch/declared.txt"
gcc -std=c11 -E -P "$header" | grep -v '^#' | tr ';' '\n' | grep -oE '[ *][A-Za-z][A-Za-z0-9_]*\(' | tr -d ' *(' |
  grep -vx 'sizeof' | sort -u >"$declared"
nm -D --defined-only "$library" | cut -d' ' -f3 | grep -v '^_Z' | sort -u >"$scratch/c_exports.txt"
missing=$(comm -13 "$declared" "$scratch/c_exports.txt")
[[ -z "$missing" ]] || fail "exported but not declared in KorvexFlat.h: ${missing//$'\n'/ }"
unknown=$(comm -23 "$declared" "$scratch/c_exports.txt")
[[ -z "$unknown" ]] || fail "declared in KorvexFlat.h but not exported: ${unknown//$'\n'/ }"
# Its two reports: a setting out of range, and an element handle kept past its document.
reports=$'reported: Setting property out of range (0)\nreported: The object this handle views was deleted (0)'
quietly gcc -std=c11 -Wall -Wextra -Werror -pedantic -I "$prefix/include/korvex" "$here/flat.c" -L "$libdir" \
  -lKorvex_Common -o "$scratch/consumer_flat_strict"
# The same host under the address, leak and undefined-behaviour sanitizers: the system strings
# it frees and makes with the library's functions, and everything else it does, are clean.
quietly gcc -std=c11 -g -fsanitize=address,undefined -fno-sanitize-recover=all -I "$prefix/include/korvex" \
  "$here/flat.c" -L "$libdir" -Wl,-rpath,"$libdir" -lKorvex_Common -o "$scratch/consumer_flat_sanitized"
# (nss_wrapper, preloaded where an ordinary user runs this, comes before the sanitizers' runtime.)
answer=$(ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
  "$scratch/consumer_flat_sanitized" "$scratch/flat-config.ini" 2>"$scratch/flat-sanitized.err") ||
  fail "sanitized C host: $answer $(cat "$scratch/flat-sanitized.err")"
[[ "$answer" == "ok $prefix/lib" && "$(cat "$scratch/flat-sanitized.err")" == "$reports" ]] ||
  fail "sanitized C host: $answer $(cat "$scratch/flat-sanitized.err")"
# The host guide's own two lines, run as they stand: from a folder laid out as the checkout (its
# header and its build) with flat.c as host.c, and against the installation.
root=$(cd "$here/../.." && pwd)
readme_line() {
  grep -E "^cc -std=c11 -I $1 host\.c " "$root/docs/flat-interface.md" ||
    fail "docs/flat-interface.md has no compile line with -I $1"
}
tree="$scratch/checkout"
mkdir -p "$tree/korvex_common"
ln -s "$sources" "$tree/korvex_common/src"
ln -s "$build" "$tree/build"
ln -s "$here/flat.c" "$tree/host.c"
(cd "$tree" && quietly bash -c "$(readme_line korvex_common/src)")
mkdir "$scratch/installed"
ln -s "$here/flat.c" "$scratch/installed/host.c"
[[ -e "$prefix/lib/libKorvex_Common.so" ]] || fail "the library is not installed in \$PREFIX/lib"
(cd "$scratch/installed" && PREFIX="$prefix" quietly bash -c "$(readme_line '"\$PREFIX/include/korvex"')")
for host in "$tree/host" "$scratch/installed/host"; do
  # The lines link the library's folder in: no LD_LIBRARY_PATH.
  answer=$("$host" "$scratch/flat-config.ini" 2>"$scratch/flat.err") || fail "$host: $answer $(cat "$scratch/flat.err")"
  folder=${answer#ok }
  # The reports, each with the failure value.
  [[ "$answer" == "ok /"* && -e "$folder/libKorvex_Common.so" && "$(cat "$scratch/flat.err")" == "$reports" ]] ||
    fail "$host: $answer $(cat "$scratch/flat.err")"
done
[[ "$("$scratch/installed/host" "$scratch/flat-config.ini" 2>/dev/null)" == "ok $prefix/lib" ]] ||
  fail "the installed host did not load the installed library"
# Installed into a folder of the system loader's own (/usr/local/lib) by root, DESTDIR empty, a
# host linked through pkg-config alone (no search path of its own) starts: the installation
# renewed the loader's cache; a staged installation (DESTDIR) leaves the cache to its package.
# In a mount namespace of its own whose /etc (the cache) and /usr/local are overlays on a tmpfs,
# so that the machine's own stay as they are.
if [[ -n "${KORVEX_CONSUMER_OWN_MOUNTS:-}" ]]; then
  mkdir "$scratch/loader"
  quietly unshare --mount --propagation private bash -c '
    set -euo pipefail
    scratch=$1 build=$2 here=$3
    mount -t tmpfs korvex-consumer "$scratch/loader"
    # Relative layer paths: the overlay options would split a folder name with a comma.
    cd "$scratch/loader"
    for folder in /etc /usr/local; do
      layer=${folder//\//_}
      mkdir -p "$layer/upper" "$layer/work"
      mount -t overlay korvex-consumer -o "lowerdir=$folder,upperdir=$layer/upper,workdir=$layer/work" "$folder"
    done
    # Read whole before it is searched: grep -q leaves at the first match, and under pipefail
    # the listing of the cache cut off by that (SIGPIPE) would count as not found.
    cached() { local listing; listing=$(ldconfig -p); grep -q "libKorvex_Common\.so\.[0-9]* .*=> /usr/local/" <<<"$listing"; }
    # What an earlier installation left there is no longer seen (in the overlay only).
    if cached || compgen -G "/usr/local/lib/libKorvex_Common.so*" >/dev/null; then
      rm -f /usr/local/lib/libKorvex_Common.so*
      ldconfig
    fi
    DESTDIR="$scratch/loader/staged" cmake --install "$build" --prefix /usr/local
    ! cached || { echo "a staged installation (DESTDIR) renewed the loader cache" >&2; exit 1; }
    cmake --install "$build" --prefix /usr/local
    cached || { echo "the installation into /usr/local left the loader cache without the library" >&2; exit 1; }
    unset PKG_CONFIG_PATH LD_LIBRARY_PATH
    eval "flags=($(pkg-config --cflags --libs korvex))"
    gcc -std=c11 "$here/flat.c" "${flags[@]}" -o host
    ! grep -Eq "R(UN)?PATH" <<<"$(readelf -d host)" || { echo "the host carries a search path" >&2; exit 1; }
    answer=$(./host "$scratch/flat-config.ini" 2>host.err) || { echo "$answer $(cat host.err)" >&2; exit 1; }
    [[ "$answer" == "ok /usr/local/lib" ]] || { echo "the host linked through pkg-config: $answer" >&2; exit 1; }' \
    bash "$scratch" "$build" "$here"
else
  echo "note: an installation into the loader's own folders (/usr/local) is tried when root runs this test"
fi
# Run by another user: the hosts kept the user's data in their own home; and the clean-up of the
# folder in /tmp keeps what the user's own processes put there meanwhile (a lock file one of
# them holds, a file with content), and with it the folders, while what the hosts left goes.
if [[ -z "${KORVEX_CONSUMER_OWN_MOUNTS:-}" ]]; then
  [[ -d "$own_home/.local/share/Korvex" ]] || fail "the hosts kept no data in the home of their own"
  if ((!shared_was_there)) && [[ -d "$shared/locks" ]]; then
    users_lock="$shared/locks/the user's own.lock"
    : >"$users_lock"
    coproc holder { exec flock "$users_lock" bash -c 'echo held && exec cat'; }
    read -r held <&"${holder[0]}" && [[ "$held" == held ]] || fail "no process of the user's holds $users_lock"
    printf 'a setting\n' >"$shared/locks/notes.txt"
    hosts_locks=("$shared/locks"/*.lock)
    remove_what_the_hosts_made
    [[ -f "$users_lock" && "$(cat "$shared/locks/notes.txt")" == "a setting" ]] ||
      fail "the clean-up removed what the user put into $shared meanwhile"
    [[ "$(cd "$shared/locks" && echo *)" == "notes.txt the user's own.lock" ]] ||
      fail "the clean-up left what the hosts made: $(cd "$shared/locks" && echo *) (of ${hosts_locks[*]})"
    exec {holder[1]}>&-
    wait "$holder_PID"
    rm -- "$users_lock" "$shared/locks/notes.txt"
    remove_what_the_hosts_made
    [[ ! -e "$shared" ]] || fail "the clean-up left $shared, which this run made"
  fi
fi
echo "consumer builds (CMake root and subfolder, pkg-config, C) serve, answer dialogs and report as the library should"
