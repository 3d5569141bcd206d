/*
 * Tests the COM error texts and the translator that turns an HRESULT, with or without error
 * information, into a raised CCvError. Inspect reads the error's fields by key, FakeErrorInfo
 * scripts a description and source and counts releases, and Translate catches what the translator
 * raises. SystemText asks the system message table for a code, so the tests can tell fallback
 * texts from system ones.
 */
#include "base/com_error.h"
#include "base/cv_error.h"
#include "platform/message_catalog.h"

#include <gtest/gtest.h>

namespace {

// Derives from CCvError only to reach Entry, which returns the stored field for a key such as
// "Function" or "Description".
class Inspect : public CvBase::CCvError {
public:
    explicit Inspect(const CCvError& error) : CCvError(error) {}
    std::wstring& At(const wchar_t* key) { return Entry(key); }
};

class FakeErrorInfo : public CvBase::IErrorInfo {
public:
    FakeErrorInfo(const wchar_t* description, const wchar_t* source)
        : description_(description), source_(source) {}
    // A null pointer stands for information that is not there: the getter returns false and leaves
    // the output alone.
    bool GetDescription(std::wstring& description) override {
        if (description_ == nullptr) {
            return false;
        }
        description = description_;
        return true;
    }
    bool GetSource(std::wstring& source) override {
        if (source_ == nullptr) {
            return false;
        }
        source = source_;
        return true;
    }
    void Release() override { ++released; }

    int released = 0;

private:
    const wchar_t* description_;
    const wchar_t* source_;
};

// The translator must raise; if it returns, the test fails and a blank error is returned so the
// caller can go on.
Inspect Translate(HRESULT hr, CvBase::IErrorInfo* info) {
    try {
        CvBase::CComErrorTranslator::Translator(hr, info);
    } catch (CvBase::CCvError& error) {
        return Inspect(error);
    }
    ADD_FAILURE() << "Translator returned";
    return Inspect(CvBase::CCvError(0, nullptr, 0, nullptr));
}

std::wstring SystemText(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD flags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    const DWORD length =
        FormatMessageW(flags, nullptr, code, 0x0400, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // The system text keeps its line end; empty means the table has no entry for the code.
    std::wstring result = length != 0 ? std::wstring(text, length) : std::wstring();
    if (text != nullptr) {
        LocalFree(text);
    }
    return result;
}

TEST(ComErrorText, FallbackTexts) {
    struct Case {
        DWORD hr;
        const wchar_t* text;
    };
    // The cases expect "#" followed by the code's low word less 0x200: 0x201 gives 1 and 0xFFFF
    // gives 65023, while 0x80040200 and codes with another high word fall back to "Unknown error"
    // with eight hex digits.
    const Case cases[] = {
        {0x80040201u, L"IDispatch error #1"},       {0x8004FFFFu, L"IDispatch error #65023"},
        {0x80040200u, L"Unknown error 0x80040200"}, {0x80050001u, L"Unknown error 0x80050001"},
        {0x2BADC0DEu, L"Unknown error 0x2BADC0DE"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(SystemText(c.hr).empty()) << "the system table knows " << std::hex << c.hr;
        EXPECT_EQ(CvBase::CComErrorTranslator::ErrorMessage(static_cast<HRESULT>(c.hr)), c.text);
    }
}

TEST(ComErrorText, SystemTextWithoutLineEnd) {
    const std::wstring system = SystemText(E_INVALIDARG);
    if (system.empty()) {
        GTEST_SKIP() << "no system message catalog for E_INVALIDARG";
    }
    const std::wstring text = CvBase::CComErrorTranslator::ErrorMessage(static_cast<HRESULT>(E_INVALIDARG));
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find(L"\r\n"), std::wstring::npos);
    // ErrorMessage is the system text with its final line end removed.
    EXPECT_EQ(text + L"\r\n", system);
}

TEST(ComErrorTranslator, WithoutErrorInformation) {
    Inspect error = Translate(static_cast<HRESULT>(0x80040205u), nullptr);
    EXPECT_EQ(error.GetCode(), 0xE6060001u);
    EXPECT_EQ(error.At(L"Function"), L"CvBase::CComErrorTranslator::Translator");
    // The first insert is the code in hex and decimal: 0x80040000 is 2147745792, and adding 0x205
    // (517) gives 2147746309.
    const wchar_t* inserts[] = {L"0x80040205 (2147746309)", L"IDispatch error #5"};
    EXPECT_EQ(error.At(L"Description"), CvBase::FormatErrorMessage(0xE6060001u, inserts, 2));
}

TEST(ComErrorTranslator, WithErrorInformationReleasesIt) {
    struct Case {
        const wchar_t* description;
        const wchar_t* source;
    };
    const Case cases[] = {{L"Disk is full", L"Writer"}, {nullptr, nullptr}};
    for (const Case& c : cases) {
        FakeErrorInfo info(c.description, c.source);
        Inspect error = Translate(static_cast<HRESULT>(0x80040205u), &info);
        EXPECT_EQ(info.released, 1);
        EXPECT_EQ(error.GetCode(), 0xE6060002u);
        const wchar_t* inserts[] = {L"0x80040205 (2147746309)", L"IDispatch error #5",
                                    c.description ? c.description : L"", c.source ? c.source : L""};
        EXPECT_EQ(error.At(L"Description"), CvBase::FormatErrorMessage(0xE6060002u, inserts, 4));
    }
}

TEST(CvAtlThrow, RaisesTheHresult) {
    try {
        CvAtlThrow(static_cast<HRESULT>(E_FAIL));
        ADD_FAILURE() << "returned";
    } catch (CvBase::CCvError& caught) {
        Inspect error(caught);
        EXPECT_EQ(error.GetCode(), E_FAIL);
        EXPECT_EQ(error.At(L"Function"), L"CvAtlThrow");
        EXPECT_EQ(error.At(L"File"), L"src/base/com_error.cpp");
    }
}

} // namespace
