// The installed boot files of every UEFI rescue image.
#pragma once
#include "compose/rescue_config.h"
#include "rescue/el_torito.h"

#include <array>
#include <string>
#include <vector>

// Each row is a path below the installation folder and, the same, the file's path in the EFI
// FAT volume. Rows in the order they are added to the image; both architectures always.
inline constexpr std::array<const wchar_t*, 14> RescueFileTable = {
    L"efi\\boot\\bootia32.efi",           L"efi\\boot\\bootx64.efi",
    L"efi\\Kestrelworks\\fdedrv_x64.efi", L"efi\\Kestrelworks\\fdedrv_x86.efi",
    L"efi\\Kestrelworks\\fdeldr_x64.efi", L"efi\\Kestrelworks\\fdeldr_x86.efi",
    L"efi\\Kestrelworks\\fdegui_x64.efi", L"efi\\Kestrelworks\\fdegui_x86.efi",
    L"efi\\Kestrelworks\\fdedrv_x64.sig", L"efi\\Kestrelworks\\fdedrv_x86.sig",
    L"efi\\Kestrelworks\\fdeldr_x64.sig", L"efi\\Kestrelworks\\fdeldr_x86.sig",
    L"efi\\Kestrelworks\\fdegui_x64.sig", L"efi\\Kestrelworks\\fdegui_x86.sig",
};

// Where the configuration goes in a UEFI image.
inline constexpr const wchar_t* RescueConfigTarget = L"efi\\Kestrelworks\\fde.cfg";

// The files of a UEFI image: every table row (source: the installation folder joined with the
// row, "\" turned into "/"), then the configuration when there is one.
std::vector<resq::ImageFile> RescueImageFiles(const std::wstring& installFolder, const CRescueConfig* config);
