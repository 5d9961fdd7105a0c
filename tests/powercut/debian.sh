# Debian's packages for the power-cut machine, unpacked once into $cache
# (sourced by scripts/powercut; needs $cache and dpkg's armhf architecture).

# The version apt would install of a package (name or name:arch).
apt_version() {
  apt-cache show --no-all-versions "$1" | awk '/^Version:/ {print $2; exit}'
}

# A package unpacked into the cache: the files matching the patterns (all
# when none is given). arch: armhf, all, or the host's own; version: empty
# for the one apt would install. Prints the directory it was unpacked into.
fetch_deb() {  # package arch version [patterns...]
  local package=$1 arch=$2 version=$3 dir wanted
  shift 3
  wanted=$package${arch:+:$arch}
  if [ -z "$version" ]; then
    version=$(apt_version "$wanted" 2>/dev/null)
    [ -n "$version" ] || { apt-get update -qq && version=$(apt_version "$wanted"); }
  fi
  dir=$cache/$package-${arch:-any}-$version
  if [ ! -d "$dir" ]; then
    rm -rf "$dir.part" && mkdir -p "$dir.part/unpacked"
    (cd "$dir.part" && apt-get download -qq "$wanted=$version" >/dev/null 2>&1 &&
      dpkg-deb --fsys-tarfile ./*.deb | tar -x -C unpacked --wildcards "$@" && rm ./*.deb) ||
      { echo "could not fetch $wanted=$version" >&2; return 1; }
    mv "$dir.part" "$dir"
  fi
  echo "$dir/unpacked"
}

# The modules named, each after those it needs, from a kernel's module tree
# (Debian builds them as modules; the package ships no modules.dep).
module_order() {  # modules-dir name...
  local dir=$1 name file deps
  shift
  for name in "$@"; do
    file=$(find "$dir" -name "${name}.ko" -print -quit)
    [ -n "$file" ] || file=$(find "$dir" -name "${name//_/-}.ko" -print -quit)
    [ -n "$file" ] || { echo "no module $name in $dir" >&2; return 1; }
    deps=$(tr '\0' '\n' <"$file" | sed -n 's/^depends=//p' | tr ',' ' ')
    # shellcheck disable=SC2086
    [ -z "$deps" ] || module_order "$dir" $deps
    echo "$file"
  done
}

# The flash drivers Debian's armmp kernel does not build, built for it from
# its own source against its own headers: phram (a NOR flash in memory at a
# physical address), and nandsim taught to keep its NAND flash there too
# (tests/powercut/nandsim.patch). Prints the directory with nandsim.ko and
# phram.ko.
flash_modules() {  # kernel-package version
  local kernel_package=$1 version=$2 abi series tag dir work root headers wanted
  abi=${kernel_package#linux-image-}
  abi=${abi%-armmp}
  series=${abi%%.0-*}
  tag=$(cat tests/powercut/nandsim.patch tests/powercut/debian.sh | sha256sum | cut -c1-12)
  dir=$cache/flash-modules-$version-$tag
  if [ ! -f "$dir/nandsim.ko" ]; then
    work=$cache/flash-modules.part
    rm -rf "$work" && mkdir -p "$work/src"
    # Two files of the kernel's source, out of its tarball of 140 MB.
    (cd "$work" && apt-get download -qq "linux-source-$series=$version" >/dev/null 2>&1 &&
      dpkg-deb --fsys-tarfile ./*.deb | tar -xO "./usr/src/linux-source-$series.tar.xz" | xz -dc |
      tar -x -C src --transform='s|.*/||' --wildcards "*/drivers/mtd/nand/raw/nandsim.c" \
        "*/drivers/mtd/devices/phram.c" && rm ./*.deb) ||
      { echo "could not fetch the source of linux $version" >&2; return 1; }
    # The kernel's build files: its headers for armhf, the headers common to
    # all its flavours, and the build tools for this machine, side by side.
    root=$work/kbuild
    for wanted in "linux-headers-$abi-armmp:armhf" "linux-headers-$abi-common:all" \
      "linux-kbuild-$series:$(dpkg --print-architecture)"; do
      (cd "$work" && apt-get download -qq "$wanted=$version" >/dev/null 2>&1 && dpkg-deb -x ./*.deb "$root" &&
        rm ./*.deb) || { echo "could not fetch $wanted=$version" >&2; return 1; }
    done
    headers=$root/usr/src/linux-headers-$abi-armmp
    sed -i "s|^include /usr/src/|include $root/usr/src/|" "$headers/Makefile"
    (cd "$work/src" && patch -s -p0 <"$OLDPWD/tests/powercut/nandsim.patch") || return 1
    # Loaded by hand, never matched to a device-tree node: without its table
    # it builds with the build tools of this machine's architecture.
    sed -i '/^MODULE_DEVICE_TABLE(of, /d' "$work/src/phram.c"
    echo 'obj-m += nandsim.o phram.o' >"$work/src/Kbuild"
    make -s -C "$headers" M="$work/src" ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf- modules >"$work/build.log" 2>&1 ||
      { tail -n 30 "$work/build.log" >&2; return 1; }
    rm -rf "$dir" && mkdir -p "$dir"
    cp "$work/src/nandsim.ko" "$work/src/phram.ko" "$dir/"
    rm -rf "$work"
  fi
  echo "$dir"
}
