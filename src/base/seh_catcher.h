// Scopes that turn processor faults and runtime-library failures into CCvError.
#pragma once
#include "platform/seh.h"

#include <exception>
#include <new>

namespace CvBase {

// While it lives, processor faults on the constructing thread are thrown as CCvError (made from
// the exception code and record, with a crash dump). Scopes nest; each puts back the translator
// it replaced. Must be destroyed on the thread that made it.
class CSehCatcher {
public:
    CSehCatcher();
    ~CSehCatcher();
    CSehCatcher(const CSehCatcher&) = delete;
    CSehCatcher& operator=(const CSehCatcher&) = delete;

    [[noreturn]] static void Translator(unsigned int code, EXCEPTION_POINTERS* pointers);

private:
    _se_translator_function previous_;
};

// While it lives, a failed allocation throws CCvError E_OUTOFMEMORY (NewHandler) and the
// runtime's unexpected-exception handler (std::terminate's handler here) raises E_FAIL
// (UnexpectedHandler). Both handlers are process-wide; the destructor restores what it replaced.
class CRTLTranslator {
public:
    CRTLTranslator();
    ~CRTLTranslator();
    CRTLTranslator(const CRTLTranslator&) = delete;
    CRTLTranslator& operator=(const CRTLTranslator&) = delete;

    [[noreturn]] static void NewHandler();
    [[noreturn]] static void UnexpectedHandler();

private:
    std::new_handler previousNewHandler_;
    std::terminate_handler previousUnexpectedHandler_;
};

} // namespace CvBase
