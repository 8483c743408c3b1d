#!/usr/bin/env bash
# Fetches the ONNX Runtime shared library used by the speech engine `quillon`.
# Debian does not package ONNX Runtime, so the library comes out of the npm package
# onnxruntime-node at one pinned version: `npm pack` downloads the tarball without running any
# of its scripts, the single Linux x86-64 library is extracted, its SHA-256 is checked, and only
# that file is kept, in third_party/onnxruntime/ (git-ignored). The library is loaded at run time
# with dlopen from the path compiled in by CMake (QUILLON_ONNXRUNTIME_LIBRARY).
# Called with the repository top as $1; does nothing when the checked file is already there.
set -euo pipefail
top=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
version=1.30.0
sha256=ffb75a925ba05e47b235bb66e3e3911714a80b328a9c9425539feb204aa32a23
member=package/bin/napi-v6/linux/x64/libonnxruntime.so.1
dest_dir="$top/third_party/onnxruntime"
dest="$dest_dir/libonnxruntime.so.1"

if [ -f "$dest" ] && echo "$sha256  $dest" | sha256sum --check --status; then
    exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "[setup] fetching onnxruntime-node@$version (npm pack, no scripts)" >&2
(cd "$work" && npm pack --silent --ignore-scripts "onnxruntime-node@$version" >/dev/null)
tarball=$(ls "$work"/onnxruntime-node-*.tgz)
tar -xzf "$tarball" -C "$work" "$member"
if ! echo "$sha256  $work/$member" | sha256sum --check --status; then
    echo "[setup] checksum mismatch for $member of onnxruntime-node@$version" >&2
    exit 1
fi
mkdir -p "$dest_dir"
install -m 0644 "$work/$member" "$dest.tmp"
mv -f "$dest.tmp" "$dest"
echo "[setup] ONNX Runtime $version placed in $dest_dir" >&2
