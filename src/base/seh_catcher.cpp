/*
 * Scoped objects that swap in handlers turning processor faults, failed allocations and terminate
 * calls into CCvError exceptions; each constructor keeps the handler it replaced and its
 * destructor puts that one back.
 */
#include "base/seh_catcher.h"

#include "base/cv_error.h"

namespace CvBase {

CSehCatcher::CSehCatcher() : previous_(_set_se_translator(Translator)) {}

CSehCatcher::~CSehCatcher() {
    _set_se_translator(previous_);
}

// Runs on the faulting thread; the exception code and record go into the thrown CCvError.
void CSehCatcher::Translator(unsigned int code, EXCEPTION_POINTERS* pointers) {
    throw CCvError(code, pointers);
}

CRTLTranslator::CRTLTranslator()
    : previousNewHandler_(std::set_new_handler(NewHandler)),
      previousUnexpectedHandler_(std::set_terminate(UnexpectedHandler)) {}

CRTLTranslator::~CRTLTranslator() {
    std::set_terminate(previousUnexpectedHandler_);
    std::set_new_handler(previousNewHandler_);
}

void CRTLTranslator::NewHandler() {
    CV_RAISE(E_OUTOFMEMORY, L"CvBase::CRTLTranslator::NewHandler");
}

void CRTLTranslator::UnexpectedHandler() {
    CV_RAISE(E_FAIL, L"CvBase::CRTLTranslator::UnexpectedHandler");
}

} // namespace CvBase
