#include "recording/job_context.h"

std::shared_ptr<CContext> GetContext() {
    // Never destroyed: a detached job thread may still read it while the process exits.
    static const auto* const context = new std::shared_ptr<CContext>(std::make_shared<CContext>());
    return *context;
}
