#!/usr/bin/env bash
# Builds the release files into PACKAGE_DIR (default dist/):
#   <name>_<version>_amd64.deb           the Linux programs, desktop entries,
#                                        icons and README for Debian 12
#   <Name>-<version>-windows-x64.zip     the five static Windows programs,
#                                        使用说明.txt and README.txt
# The version is the project's one version number (CMakeLists.txt).
# LINUX_BUILD_DIR (default build/package/linux) and WINDOWS_BUILD_DIR (default
# build/package/windows) are where the programs are built; the Linux build is
# configured here with Debian's build flags. WINDOWS_TESTS (default OFF) as in
# scripts/build-windows.sh. scripts/check-packages.sh checks the result.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh package

absolute() { case $1 in /*) echo "$1" ;; *) echo "$root/$1" ;; esac; }
out=$(absolute "${PACKAGE_DIR:-dist}")
linux=$(absolute "${LINUX_BUILD_DIR:-build/package/linux}")
windows=$(absolute "${WINDOWS_BUILD_DIR:-build/package/windows}")
mkdir -p "$out"

# Dates inside both files come from the last commit, so that the same sources
# give the same files.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH

# --- Linux: built as a Debian package is (hardening, -O2 -g, then stripped).
# Every hardening option (bindnow too). Not exported: the Windows cross build
# must not take them.
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cxxflags="$(flags CXXFLAGS) $(flags CPPFLAGS)"
ldflags=$(flags LDFLAGS)
cmake -S "$root" -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
  -DMB_TESTS=OFF -DMB_BENCHMARKS=OFF -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$linux" -j "$(nproc)"

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$linux/CMakeCache.txt"; }
name=$(cache_value CMAKE_PROJECT_NAME)
version=$(cache_value CMAKE_PROJECT_VERSION)
package=$(echo "$name" | tr '[:upper:]' '[:lower:]')
maintainer=${PACKAGE_MAINTAINER:-"Tamsel <modbus@tamsel.example>"}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage
DESTDIR=$stage cmake --install "$linux" >/dev/null
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$stage"/usr/bin/*

# Manual pages: the dialogs' are written out; the command-line programs' carry
# their own --help, so the two never disagree.
man=$stage/usr/share/man/man1
mkdir -p "$man"
date=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%d)
for page in Lindrel Ferrow; do
  sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$date/" "packaging/$page.1" | gzip -9n > "$man/$page.1.gz"
done
for program in ferrow-cli lindrel-cli lindrel-sim; do
  case $program in
    ferrow-cli) summary="Modbus RTU CRC-16 of a frame, as the Ferrow calculator computes it" ;;
    lindrel-cli) summary="Lindrel's scan of one Modbus I/O module, without a window" ;;
    lindrel-sim) summary="a simulated Modbus I/O module (RTU or TCP)" ;;
  esac
  {
    echo ".TH ${program^^} 1 \"$date\" \"$name $version\" \"User Commands\""
    echo ".SH NAME"
    echo "$program \\- $summary"
    echo ".SH DESCRIPTION"
    echo "The text that \\fB$program \\-\\-help\\fR prints:"
    echo ".PP"
    echo ".nf"
    # Backslashes and a leading dot or quote would be read as requests.
    "$stage/usr/bin/$program" --help | sed -e 's/\\/\\e/g' -e "s/^[.']/\\\\\&&/"
    echo ".fi"
    echo ".SH SEE ALSO"
    echo ".BR Lindrel (1),"
    echo ".BR Ferrow (1)"
  } | gzip -9n > "$man/$program.1.gz"
done

doc=$stage/usr/share/doc/$package
mkdir -p "$doc"
gzip -9n < README.md > "$doc/README.md.gz"
sed "s/@NAME@/$name/" packaging/copyright > "$doc/copyright"
{
  echo "$package ($version) unstable; urgency=medium"
  echo
  echo "  * Release $version."
  echo
  echo " -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n > "$doc/changelog.gz"

# The shared libraries the programs need, as Debian names their packages;
# the Qt platform plugins and the font the dialogs ask for are not linked,
# so they are named here.
mkdir -p "$work/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" > "$work/debian/control"
shlibs=$(cd "$work" && dpkg-shlibdeps -O stage/usr/bin/* 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

chmod -R u=rwX,go=rX "$stage"
chmod 0755 "$stage"/usr/bin/*
mkdir -p "$stage/DEBIAN"
(cd "$stage" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) > "$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/md5sums"
{
  echo "Package: $package"
  echo "Version: $version"
  echo "Architecture: amd64"
  echo "Maintainer: $maintainer"
  echo "Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)"
  echo "Depends: $shlibs, qt6-qpa-plugins, fonts-arphic-uming"
  echo "Section: electronics"
  echo "Priority: optional"
  echo "Description: $(cat packaging/description.txt)"
} > "$stage/DEBIAN/control"
deb=$out/${package}_${version}_amd64.deb
rm -f "$deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null

# --- Windows: the five programs, static and stripped, and two texts that a
# Windows user opens in Notepad (UTF-8 with a byte-order mark, CRLF).
WINDOWS_BUILD_DIR=$windows WINDOWS_TESTS=${WINDOWS_TESTS:-OFF} bash scripts/build-windows.sh >/dev/null
zip=$out/$name-$version-windows-x64.zip
rm -f "$zip"
/usr/bin/python3 - "$zip" "$name-$version-windows-x64" "$windows/bin" "$root" <<'PY'
import os, sys, time, zipfile
zip_path, folder, bin_dir, root = sys.argv[1:]
stamp = time.gmtime(int(os.environ["SOURCE_DATE_EPOCH"]))[:6]

def notepad_text(path):
    text = open(path, encoding="utf-8").read().replace("\r\n", "\n")
    return ("\ufeff" + text.replace("\n", "\r\n")).encode("utf-8")

entries = [(f"{exe}.exe", open(os.path.join(bin_dir, f"{exe}.exe"), "rb").read())
           for exe in ("Lindrel", "Ferrow", "lindrel-cli", "ferrow-cli", "lindrel-sim")]
entries.append(("使用说明.txt", notepad_text(os.path.join(root, "packaging", "使用说明.txt"))))
entries.append(("README.txt", notepad_text(os.path.join(root, "README.md"))))
with zipfile.ZipFile(zip_path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
    for name, data in entries:
        # Non-ASCII names are stored as UTF-8 and flagged so (bit 11), which
        # Explorer and 7-Zip read on a Windows of any language.
        info = zipfile.ZipInfo(f"{folder}/{name}", date_time=stamp)
        info.compress_type = zipfile.ZIP_DEFLATED
        # Made on Unix, with modes: unzip then keeps the UTF-8 names (it would
        # read a "made on MS-DOS" name as the OEM code page); Windows ignores modes.
        info.external_attr = (0o755 if name.endswith(".exe") else 0o644) << 16
        archive.writestr(info, data)
PY

ls -l "$deb" "$zip"
