// Numbers of the resources the program takes from the language resource files (lang/).
#pragma once

// Dialogs.
inline constexpr unsigned IDD_PROGRESS = 108;
inline constexpr unsigned IDD_SETTINGS = 109;

// Strings. "(%s)" marks a format with one wide-string argument.
inline constexpr unsigned IDS_HEADER_TITLE = 130;
inline constexpr unsigned IDS_NEXT = 131;
inline constexpr unsigned IDS_STAGE_PREPARING = 132; // optical write, sent with ReportStage
inline constexpr unsigned IDS_STAGE_WRITING = 133;   // optical write, sent with ReportStage
inline constexpr unsigned IDS_DONE_DEVICE = 134;
inline constexpr unsigned IDS_KIND_BIOS = 135;
inline constexpr unsigned IDS_KIND_UEFI = 136;
inline constexpr unsigned IDS_KIND_UEFI_NOCONFIG = 137;
inline constexpr unsigned IDS_TARGET = 138;  // (%s) device name
inline constexpr unsigned IDS_ELAPSED = 139; // (%s) elapsed time
inline constexpr unsigned IDS_CONFIG_REFUSED = 140;
inline constexpr unsigned IDS_CONFIG_FILTER = 141;
inline constexpr unsigned IDS_FINISH = 142;
inline constexpr unsigned IDS_FAILED = 144;       // (%s) error description
inline constexpr unsigned IDS_DONE_FILE = 145;    // (%s) image path
inline constexpr unsigned IDS_WIZARD_TITLE = 146; // (%s) product name

// Strings of the command line.
inline constexpr unsigned IDS_CLI_USAGE = 200;
inline constexpr unsigned IDS_CLI_UNKNOWN_OPTION = 201; // (%s) the argument
inline constexpr unsigned IDS_CLI_NEED_ROOT = 202;
inline constexpr unsigned IDS_CLI_NO_DEVICES = 203;
inline constexpr unsigned IDS_CLI_DEVICE_UNKNOWN = 204; // (%s) the device asked for
inline constexpr unsigned IDS_CLI_ERROR_CODE = 205;     // (%s) the code as 0x%08X
inline constexpr unsigned IDS_CLI_STARTED = 206;
inline constexpr unsigned IDS_CLI_IMAGE_FILE = 207;    // (%s) image path
inline constexpr unsigned IDS_CLI_PROGRESS = 208;      // (%s) percentage
inline constexpr unsigned IDS_CLI_MISSING_VALUE = 209; // (%s) the option
inline constexpr unsigned IDS_CLI_BAD_KIND = 210;      // (%s) the value given
inline constexpr unsigned IDS_CLI_ONE_TARGET = 211;
inline constexpr unsigned IDS_CLI_NEED_KIND = 212;
inline constexpr unsigned IDS_CLI_CONFIG_NOT_USED = 213;
inline constexpr unsigned IDS_CLI_HELP_HINT = 214;
inline constexpr unsigned IDS_CLI_STAGE_BUILDING = 215;
inline constexpr unsigned IDS_CLI_STAGE_WRITING = 216;
inline constexpr unsigned IDS_CLI_DUPLICATE_OPTION = 217; // (%s) the option
inline constexpr unsigned IDS_CLI_USB_DRIVE = 218;
inline constexpr unsigned IDS_CLI_OPTICAL_RECORDER = 219;
inline constexpr unsigned IDS_CLI_LIST_ALONE = 220; // (%s) the option

// Strings of the wizard program.
inline constexpr unsigned IDS_CLOSE_DURING_RUN = 230;
inline constexpr unsigned IDS_ELEVATION_NO_PKEXEC = 231;
inline constexpr unsigned IDS_ELEVATION_REFUSED = 232;
inline constexpr unsigned IDS_ELEVATION_FAILED = 233; // (%s) error description
inline constexpr unsigned IDS_STARTUP_FAILED = 234;   // (%s) error description

// Controls of dialog 109 (settings page).
inline constexpr unsigned IDC_DEVICE_LIST = 1000;
inline constexpr unsigned IDC_TARGET_DEVICE = 1004;
inline constexpr unsigned IDC_TARGET_FILE = 1005;
inline constexpr unsigned IDC_FOLDER = 1006;
inline constexpr unsigned IDC_IMAGE_KIND = 1011;
inline constexpr unsigned IDC_BROWSE_FOLDER = 1012;
inline constexpr unsigned IDC_BROWSE_CONFIG = 1013;
inline constexpr unsigned IDC_CONFIG_FILE = 1014;
inline constexpr unsigned IDC_DEVICE_WARNING = 1017;

// Controls of dialog 108 (progress page).
inline constexpr unsigned IDC_WAIT_TEXT = 1002;
inline constexpr unsigned IDC_PROGRESS_BAR = 1007;
inline constexpr unsigned IDC_STAGE = 1008;
inline constexpr unsigned IDC_ELAPSED = 1009;
inline constexpr unsigned IDC_RESULT = 1010;
inline constexpr unsigned IDC_TARGET = 1015;
inline constexpr unsigned IDC_SUCCESS_MARK = 1016;
inline constexpr unsigned IDC_FAILURE_MARK = 1017;

// Images.
inline constexpr unsigned IDI_APPLICATION_ICON = 128;
inline constexpr unsigned IDI_USB_DRIVE = 131;
inline constexpr unsigned IDI_OPTICAL_RECORDER = 132;
inline constexpr unsigned IDB_HEADER = 131;
