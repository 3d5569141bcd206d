// Out of line so the template in the header does not pull in the error machinery.
#include "base/cv_error.h"
#include "base/win32_objects.h"

namespace CvBase {

void RaiseBufferAllocationFailure() {
    RaiseError(ERROR_OUTOFMEMORY, CV_WFILE, __LINE__, L"CvBase::CBuffer<wchar_t>::Resize");
}

} // namespace CvBase
