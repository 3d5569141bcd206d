// The demo rescue loader: a small x86-64 UEFI application that stands in for the product's
// loaders. It says what it is, reports the configuration files it finds on the volume it was
// started from, waits a moment and powers the machine off, so an unattended boot ends by itself.
#include <efi.h>
#include <efilib.h>

#define PAUSE_MICROSECONDS 3000000

static void report_file(EFI_FILE_HANDLE root, CHAR16* path) {
    EFI_FILE_HANDLE file = NULL;
    EFI_STATUS status = uefi_call_wrapper(root->Open, 5, root, &file, path, EFI_FILE_MODE_READ, 0);
    if (EFI_ERROR(status)) {
        Print(L"Corvane demo rescue loader: %s is missing\n", path);
        return;
    }
    EFI_FILE_INFO* info = LibFileInfo(file);
    if (info == NULL)
        Print(L"Corvane demo rescue loader: %s cannot be read\n", path);
    else
        Print(L"Corvane demo rescue loader: %s has %lu bytes\n", path, info->FileSize);
    if (info != NULL)
        FreePool(info);
    uefi_call_wrapper(file->Close, 1, file);
}

EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* system) {
    InitializeLib(image, system);
    Print(L"Corvane demo rescue loader started\n");

    EFI_LOADED_IMAGE* loaded = NULL;
    EFI_STATUS status =
        uefi_call_wrapper(BS->HandleProtocol, 3, image, &LoadedImageProtocol, (void**)&loaded);
    EFI_FILE_HANDLE root = EFI_ERROR(status) ? NULL : LibOpenRoot(loaded->DeviceHandle);
    if (root == NULL) {
        Print(L"Corvane demo rescue loader: the boot volume cannot be opened\n");
    } else {
        report_file(root, L"\\efi\\Kestrelworks\\fde.cfg");
        report_file(root, L"\\TBLCFG.DAT");
        uefi_call_wrapper(root->Close, 1, root);
    }

    Print(L"Corvane demo rescue loader: powering off\n");
    uefi_call_wrapper(BS->Stall, 1, PAUSE_MICROSECONDS);
    uefi_call_wrapper(RT->ResetSystem, 4, EfiResetShutdown, EFI_SUCCESS, 0, NULL);
    return EFI_SUCCESS;
}
