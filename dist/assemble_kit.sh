#!/usr/bin/env bash
# Assembles the integration kit: the package (DEC, C header, INF) with the
# prebuilt image and its dependency expression beside the INF.
# Usage: assemble_kit.sh KIT_DIR IMAGE
set -euo pipefail
kit=$1
image=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$kit"
mkdir -p "$kit"
cp -r "$here/NvmeRecordPkg" "$kit/"
cp "$here/INTEGRATION.md" "$kit/"
cp "$image" "$kit/NvmeRecordPkg/NvmeRecordDxe/NvmeRecordDxe.efi"
# DXE dependency expression: TRUE (0x06), END (0x08).
printf '\006\010' >"$kit/NvmeRecordPkg/NvmeRecordDxe/NvmeRecordDxe.depex"
