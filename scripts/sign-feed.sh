#!/usr/bin/env bash
# Signs an update feed: writes FEED_DIR/manifest.pb.sig, the Ed25519
# signature (64 raw bytes) of FEED_DIR/manifest.pb made with the private
# key KEY.pem. Sign again after every change of the manifest.
# Usage: sign-feed.sh KEY.pem FEED_DIR
set -euo pipefail

if (( $# != 2 )); then
  echo "usage: $0 KEY.pem FEED_DIR" >&2
  exit 2
fi
key=$1
feed=$2
manifest="$feed/manifest.pb"
signature="$feed/manifest.pb.sig"

if [[ ! -f "$manifest" ]]; then
  echo "sign-feed: $manifest not found" >&2
  exit 1
fi

# The signature is written beside its final name and moved there only once
# it is whole, so a feed never serves a cut one.
partial="$(mktemp "$signature.XXXXXX")"
trap 'rm -f "$partial"' EXIT
openssl pkeyutl -sign -rawin -inkey "$key" -in "$manifest" -out "$partial"
size="$(stat -c %s "$partial")"
if [[ "$size" != 64 ]]; then
  echo "sign-feed: $key made a signature of $size bytes; an Ed25519 private key makes 64" >&2
  exit 1
fi
chmod 0644 "$partial"
mv -f "$partial" "$signature"
trap - EXIT
echo "sign-feed: wrote $signature"
