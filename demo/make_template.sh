#!/bin/sh
# Makes the demo BIOS rescue template: a hybrid ISO image whose MBR entry 1 (the second) has
# type 0xEF and holds a FAT volume with room to spare. That volume also carries the demo loader
# as EFI/BOOT/BOOTX64.EFI and is the image's El Torito EFI entry, so the template boots on UEFI
# firmware too. Tools come from the environment: MKFS_FAT, MMD, MCOPY, XORRISO.
# make_template.sh <demo loader> <output image> <work folder>
set -eu
loader=$1
output=$2
work=$3

rm -rf "$work"
mkdir -p "$work/root" "$(dirname "$output")"
efi="$work/efi.img"
# 8 MiB: a FAT16 volume; the loader configuration needs only a few clusters of it.
"$MKFS_FAT" -C -i 0C0A2E51 -n "CVN DEMO" "$efi" 8192 >/dev/null
MTOOLS_SKIP_CHECK=1 "$MMD" -i "$efi" ::/EFI ::/EFI/BOOT
MTOOLS_SKIP_CHECK=1 "$MCOPY" -i "$efi" "$loader" ::/EFI/BOOT/BOOTX64.EFI
printf 'Corvane demo BIOS rescue template.\n' >"$work/root/README.TXT"
"$XORRISO" -report_about SORRY -as mkisofs -o "$work/image.iso" -V "CVN BIOS RESCUE" -J \
    -iso_mbr_part_type 0x00 -append_partition 2 0xef "$efi" \
    -e --interval:appended_partition_2:all:: -no-emul-boot "$work/root"
mv "$work/image.iso" "$output"
