#!/usr/bin/env bash
# ZIP archives made by the zip tool, run when the tests are built (Wine has no zip tool):
#
#   make_archives.sh <directory>
#
#   tree.zip   Tessaly-setup.exe ("MZ real") and bin/helper.exe ("MZ helper"), with the folder
#   link.zip   link.exe, a symbolic link to /etc/passwd stored as a link (-y), and setup.exe ("MZ")
#   names.zip  "Einrichtung für Zoë.exe" ("MZ setup") and "Übersetzungen/日本語.txt" ("はい"),
#              names the zip tool stores as the bytes it is given (UTF-8) without marking them
set -euo pipefail
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/bin" "$work/link" "$work/names/Übersetzungen"
printf 'MZ real' >"$work/tree/Tessaly-setup.exe"
printf 'MZ helper' >"$work/tree/bin/helper.exe"
printf 'MZ' >"$work/link/setup.exe"
ln -s /etc/passwd "$work/link/link.exe"
printf 'MZ setup' >"$work/names/Einrichtung für Zoë.exe"
printf 'はい' >"$work/names/Übersetzungen/日本語.txt"
(cd "$work/tree" && zip -q -X -r "$work/tree.zip" .)
(cd "$work/link" && zip -q -X -y "$work/link.zip" link.exe setup.exe)
(cd "$work/names" && zip -q -X -r "$work/names.zip" .)
mkdir -p "$out"
mv "$work/tree.zip" "$work/link.zip" "$work/names.zip" "$out/"
