#!/usr/bin/env bash
# Writes small seed inputs for the platform fuzzers: make_seeds.sh <registry-dir> <message-dir>
set -euo pipefail
reg=$1 msg=$2
mkdir -p "$reg" "$msg"
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrelworks\\Corvane]\r\n"ProductLocale"="ru-RU"\r\n"EnableMask"=dword:0000000f\r\n' >"$reg/product"
printf '[HKLM\\A\\B]\n"Path"=hex(2):25,00,54,00,00,00\n"Blob"=hex:01,02,\\\n  03,04\n@="default"\n"Q"=hex(b):01,02,03,04,05,06,07,08\n' >"$reg/types"
printf 'REGEDIT4\n[HKCU\\X]\n"m"=hex(7):61,00,62,00,00\n"s"="a\\\\b\\"c"\n[-HKCU\\X]\n"v"=-\n' >"$reg/regedit4"
printf '\xef\xbb\xbf; comment\n[HKEY_CURRENT_USER\\Y]\n"x"=dword:1\n[HKLM\\Z\\\\W]\n"bad"=hex(zz):1\n' >"$reg/bom"
printf '\xff\xfe[\x00H\x00K\x00L\x00M\x00\\\x00U\x00]\x00\n\x00' >"$reg/utf16"
printf '\x00COM support failure %%1: %%2 %%3!08X! %%4!-10s!|%%5!*.*s!%%n' >"$msg/inserts"
printf '\x00100%%%% %%. %%! %%0 tail' >"$msg/escapes"
printf '\x8a0x1 CODE\nline one %%1\n..dot\n.\n0xE6060005\nat %%1: %%2 of %%3.\n.\n' >"$msg/catalog"
printf '\x00%%99!*.*I64X! %%12!hs! %%7!p! %%1!c!' >"$msg/wide"
