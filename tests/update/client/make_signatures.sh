#!/usr/bin/env bash
# Keys and signatures made by the minisign tool, for the checks of compatibility with it:
#
#   make_signatures.sh <minisign> <directory>
#
# run when the tests are built, so that they need no minisign where they run (Wine has none).
# The directory gets:
#   key.pub, other.pub           two public keys (their secret keys are not kept)
#   package                      the bytes the tool signs
#   package.minisig              prehashed ("ED"), trusted comment "timestamp:…\tfile:package"
#   package.legacy.minisig       legacy ("Ed"), the same comment
#   package.bound.minisig        prehashed, "version:1.0.0\tplatform:linux-x86_64"
#   package.bound.legacy.minisig legacy, the same comment
#   package.other.minisig        prehashed, by the other key
#   release                      a larger package, "MZ" and 300000 bytes 0x90
#   release.deb.legacy.minisig   legacy, "version:1.0.0\tplatform:linux-x86_64-deb"
#   release.plain.legacy.minisig legacy, "version:1.0.0 platform:linux-x86_64"
set -euo pipefail
minisign=$1
out=$2
rm -rf "$out.new"
mkdir -p "$out.new"
cd "$out.new"

sign() {  # key file signature comment [-l]
  "$minisign" -S ${5:+"$5"} -s "$1.sec" -m "$2" -x "$3" -t "$4" >/dev/null </dev/null
}

for key in key other; do "$minisign" -G -W -f -p "$key.pub" -s "$key.sec" >/dev/null; done
printf 'MZ the package bytes \001\002\003' >package
{ printf MZ; head -c 300000 /dev/zero | tr '\0' '\220'; } >release

plain=$'timestamp:1700000000\tfile:package'
bound=$'version:1.0.0\tplatform:linux-x86_64'
sign key package package.minisig "$plain"
sign key package package.legacy.minisig "$plain" -l
sign key package package.bound.minisig "$bound"
sign key package package.bound.legacy.minisig "$bound" -l
sign other package package.other.minisig "$plain"
sign key release release.deb.legacy.minisig $'version:1.0.0\tplatform:linux-x86_64-deb' -l
sign key release release.plain.legacy.minisig 'version:1.0.0 platform:linux-x86_64' -l
rm key.sec other.sec

cd ..
rm -rf "$out"
mv "$out.new" "$out"
