#!/usr/bin/env bash
# Writes seed inputs for the rescue fuzzers: configuration files and small hybrid images
# (an MBR whose 0xEF entry holds a FAT12 or FAT16 volume made by mkfs.fat).
set -euo pipefail
config_dir=$1
image_dir=$2
mkdir -p "$config_dir" "$image_dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

le32() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))\\x$(printf %02x $((($1 >> 16) & 255)))\\x$(printf %02x $((($1 >> 24) & 255)))"; }

# Configuration files: header, loader block, extra area, volume records.
config() { # name flags volumes extra
    local out=$config_dir/$1 flags=$2 volumes=$3 extra=$4
    {
        printf '\x46\x44\x45\x48\xfd\xe0\xc0\xde'
        le32 30
        head -c 8 /dev/zero
        le32 "$flags"
        le32 "$volumes"
        le32 $((588 + extra))
        head -c 552 /dev/urandom
        le32 "$extra"
        head -c "$extra" /dev/urandom
        head -c $((902 * volumes)) /dev/urandom
    } > "$out"
}
config plain 1 0 0
config loader 5 1 0
config extra 7 2 16

# Hybrid images: entry 1 of type 0xEF at sector 64.
image() { # name mkfs-options kib
    local out=$image_dir/$1 sectors=$(($3 * 2))
    mkfs.fat -C $2 "$work/vol.img" "$3" > /dev/null
    echo hello > "$work/hello.txt"
    MTOOLS_SKIP_CHECK=1 mcopy -i "$work/vol.img" "$work/hello.txt" ::/HELLO.TXT
    head -c $((64 * 512)) /dev/zero > "$out"
    cat "$work/vol.img" >> "$out"
    rm -f "$work/vol.img"
    {
        printf '\x00\x00\x02\x00\x00\xfe\xff\xff'
        le32 0
        le32 $((64 + sectors))
        printf '\x00\x00\x02\x00\xef\xfe\xff\xff'
        le32 64
        le32 "$sectors"
    } | dd of="$out" bs=1 seek=446 conv=notrunc status=none
    printf '\x55\xaa' | dd of="$out" bs=1 seek=510 conv=notrunc status=none
}
image fat12 "-F12" 128
image fat12-small "-F12 -s 1 -r 16" 64
