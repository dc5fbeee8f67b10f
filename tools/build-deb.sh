#!/usr/bin/env bash
# Builds the Debian package from this tree into out/ and runs lintian on it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
need=()
for p in debhelper dpkg-dev lintian fakeroot; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git ls-files -z | tar --null -T - -cf - | (mkdir "$work/nimbalprofiled" && tar -xf - -C "$work/nimbalprofiled")
(cd "$work/nimbalprofiled" && dpkg-buildpackage -us -uc -b -j"$(nproc)" >"$work/build.log" 2>&1) || {
  tail -n 40 "$work/build.log"
  exit 1
}
mkdir -p out
cp "$work"/*.deb out/
deb=$(ls "$work"/nimbalprofiled_*.deb | head -n 1)
echo "built out/$(basename "$deb")"
lintian --no-tag-display-limit "$deb" || true
