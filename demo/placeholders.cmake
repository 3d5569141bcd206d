# Writes a placeholder for every installed boot file that the demo does not really provide.
# cmake -DFOLDER=<installation folder> -P placeholders.cmake
set(rows
    efi/boot/bootia32.efi
    efi/Kestrelworks/fdedrv_x64.efi
    efi/Kestrelworks/fdedrv_x86.efi
    efi/Kestrelworks/fdeldr_x64.efi
    efi/Kestrelworks/fdeldr_x86.efi
    efi/Kestrelworks/fdegui_x64.efi
    efi/Kestrelworks/fdegui_x86.efi
    efi/Kestrelworks/fdedrv_x64.sig
    efi/Kestrelworks/fdedrv_x86.sig
    efi/Kestrelworks/fdeldr_x64.sig
    efi/Kestrelworks/fdeldr_x86.sig
    efi/Kestrelworks/fdegui_x64.sig
    efi/Kestrelworks/fdegui_x86.sig)
foreach(row IN LISTS rows)
    set(text "Corvane demo payload: placeholder for ${row}; the product installs the real file here.\n")
    set(path "${FOLDER}/${row}")
    # Rewritten only when different, so the files keep their time stamps between builds.
    if(EXISTS "${path}")
        file(READ "${path}" old)
        if(old STREQUAL text)
            continue()
        endif()
    endif()
    file(WRITE "${path}" "${text}")
endforeach()
