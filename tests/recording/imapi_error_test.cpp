// CImapiError's description: the recording service's own text for codes of its facility, with
// insert markers shown as "..", and the usual description for everything else.
#include "recording/imapi_error.h"

#include "platform/message_catalog.h"
#include "platform/text.h"
#include "recording/disc_results.h"

#include <gtest/gtest.h>

namespace {

// Builds the error with a fixed file, function and line, so each test below varies only the code.
// It returns the description as UTF-8 so it compares directly with the narrow literals.
std::string Description(DWORD code) {
    CImapiError error(code, L"src/recording/dvd_device.cpp", L"CDvdDevice::Write", 42);
    return platform::to_utf8(error.GetDescription());
}

TEST(ImapiErrorTest, FacilityCodeTakesTheCatalogTextInRussianFirst) {
    // The expected text comes from the recording service's own catalog, not from the generic
    // system formatter that codes outside the facility fall back to.
    EXPECT_EQ(Description(disc::E_IMAPI_RECORDER_MEDIA_NO_MEDIA), "В устройстве записи нет диска.");
    // A warning-class code of the facility is looked up the same way.
    EXPECT_EQ(Description(disc::E_IMAPI_ERASE_DRIVE_FAILED_ERASE_COMMAND),
              "Устройству записи не удалось стереть диск.");
}

// Any insert marker in the catalog text is written as ".." instead of being filled. The
// description is built without arguments, so nothing could take the marker's place.
TEST(ImapiErrorTest, InsertMarkerIsShownAsTwoDots) {
    EXPECT_EQ(Description(disc::E_IMAPI_RECORDER_LOCKED),
              "Устройство записи монопольно используется другой программой (..).");
}

TEST(ImapiErrorTest, CodesOutsideTheCatalogKeepTheUsualDescription) {
    // Facility 0xAA without a text, and codes of other facilities.
    for (const DWORD code : {0xC0AA0FFFu, E_FAIL, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), 0x80AB0202u}) {
        // Prints the failing code in the message, because the loop shares one assertion for all
        // four codes.
        SCOPED_TRACE(code);
        EXPECT_EQ(Description(code), platform::to_utf8(CvBase::FormatErrorMessage(code)));
    }
    // When no text exists at all, the fallback shows the code in hex and then in decimal
    // (0xC0AA0FFF is 3232370687).
    EXPECT_EQ(Description(0xC0AA0FFFu), "0xC0AA0FFF (3232370687)");
}

TEST(ImapiErrorTest, KeepsCodeAndPlaceLikeEveryError) {
    // The error is built here rather than through Description, because the test also reads its
    // code, its dump and its copy.
    CImapiError error(disc::E_IMAPI_RECORDER_LOCKED, L"src/recording/dvd_device.cpp", L"CDvdDevice::Write",
                      42);
    EXPECT_EQ(error.GetCode(), disc::E_IMAPI_RECORDER_LOCKED);
    const std::string dump = platform::to_utf8(error.GetDump());
    // Each dump line ends in "\r\n". 0xC0AA0210 is the value of E_IMAPI_RECORDER_LOCKED as the
    // dump formats it.
    EXPECT_NE(dump.find("Code: 0xC0AA0210\r\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("File: src/recording/dvd_device.cpp\r\n"), std::string::npos);
    EXPECT_NE(dump.find("Function: CDvdDevice::Write\r\n"), std::string::npos);
    EXPECT_NE(dump.find("Line: 42\r\n"), std::string::npos);
    // Caught like any error object, and copied with its replaced description.
    try {
        // Throwing copies the object. Catching through the base class shows that the copy still
        // returns the catalog text and not the usual description.
        throw error;
    } catch (CvBase::CCvError& caught) {
        EXPECT_EQ(std::wstring(caught.GetDescription()), std::wstring(error.GetDescription()));
    }
}

TEST(ImapiErrorTest, EveryLayerResultHasATextInBothLanguages) {
    for (const DWORD code : {disc::E_IMAPI_REQUEST_CANCELLED,
                             disc::E_IMAPI_RECORDER_REQUIRED,
                             disc::E_IMAPI_RECORDER_MEDIA_NO_MEDIA,
                             disc::E_IMAPI_RECORDER_MEDIA_INCOMPATIBLE,
                             disc::E_IMAPI_RECORDER_MEDIA_BECOMING_READY,
                             disc::E_IMAPI_RECORDER_MEDIA_FORMAT_IN_PROGRESS,
                             disc::E_IMAPI_RECORDER_MEDIA_BUSY,
                             disc::E_IMAPI_RECORDER_MEDIA_WRITE_PROTECTED,
                             disc::E_IMAPI_RECORDER_COMMAND_TIMEOUT,
                             disc::E_IMAPI_RECORDER_LOCKED,
                             disc::E_IMAPI_RECORDER_CLIENT_NAME_IS_NOT_VALID,
                             disc::E_IMAPI_RECORDER_INVALID_RESPONSE_FROM_DEVICE,
                             disc::E_IMAPI_LOSS_OF_STREAMING,
                             disc::E_IMAPI_DF2DATA_WRITE_IN_PROGRESS,
                             disc::E_IMAPI_DF2DATA_INVALID_MEDIA_STATE,
                             disc::E_IMAPI_DF2DATA_STREAM_NOT_SUPPORTED,
                             disc::E_IMAPI_DF2DATA_STREAM_TOO_LARGE_FOR_CURRENT_MEDIA,
                             disc::E_IMAPI_DF2DATA_MEDIA_NOT_BLANK,
                             disc::E_IMAPI_DF2DATA_MEDIA_IS_NOT_SUPPORTED,
                             disc::E_IMAPI_DF2DATA_CLIENT_NAME_IS_NOT_VALID,
                             disc::E_IMAPI_ERASE_DRIVE_FAILED_ERASE_COMMAND,
                             disc::E_IMAPI_ERASE_MEDIA_IS_NOT_SUPPORTED,
                             disc::E_IMAPI_ERASE_CLIENT_NAME_IS_NOT_VALID}) {
        SCOPED_TRACE(code);
        // The module is loaded as a data file only, so FormatMessageW can read its message
        // resources. A fresh load per code keeps each iteration independent, and FreeLibrary below
        // balances it.
        HMODULE module = LoadLibraryExW(L"imapi2.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module, nullptr);
        wchar_t text[512];
        // IGNORE_INSERTS lets messages that contain insert markers format without an argument
        // array.
        constexpr DWORD flags = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS;
        // FormatMessageW returns the number of characters written and 0 when the code has no text,
        // so each of the two language identifiers must yield a message.
        EXPECT_GT(FormatMessageW(flags, module, code, 0x0409, text, 512, nullptr), 0u);
        EXPECT_GT(FormatMessageW(flags, module, code, 0x0419, text, 512, nullptr), 0u);
        FreeLibrary(module);
    }
}

} // namespace
