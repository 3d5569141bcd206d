/*
 * Validates the image path and the configuration file for a run, stores the accepted values in the
 * job context and turns failures into Win32 codes.
 */
#include "wizard/job_settings.h"

#include "base/cv_error.h"
#include "base/win32_objects.h"
#include "compose/iso_builder.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/text.h"
#include "recording/job_context.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace wizard {

std::wstring AbsolutePath(const std::wstring& path) {
    if (path.empty()) {
        return path;
    }
    std::error_code error;
    const auto absolute = std::filesystem::absolute(platform::to_utf8(path), error);
    // When absolute fails, the path is kept as given.
    return error ? path : platform::from_utf8(absolute.string());
}

DWORD ValidateImagePath(bool deviceTarget, const std::wstring& folder) {
    if (deviceTarget) {
        // Not the shared temporary folder: this runs as root and the image may carry the
        // machine's configuration.
        const std::wstring privateFolder = platform::private_temp_folder();
        if (privateFolder.empty()) {
            const DWORD error = GetLastError();
            // When the lookup leaves no error code, access denied is reported, so a failure never
            // returns success.
            return error != ERROR_SUCCESS ? error : ERROR_ACCESS_DENIED;
        }
        GetContext()->SetImagePath(JoinPath(privateFolder, L"rescue.iso", L'/'));
        return ERROR_SUCCESS;
    }

    if (folder.empty()) {
        return ERROR_BAD_PATHNAME;
    }
    const std::wstring path = JoinPath(AbsolutePath(folder), L"rescue.iso", L'/');
    const std::string file = platform::to_utf8(path);
    // O_EXCL with O_NOFOLLOW creates a fresh file and will not follow a link as the last
    // component. Creating and then unlinking the file proves the folder is writable without
    // leaving anything behind.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        // An existing file is accepted as is, since the image will replace it.
        if (err == EEXIST) {
            GetContext()->SetImagePath(path);
            return ERROR_SUCCESS;
        }
        // Only the folder can be missing when the file itself is being created.
        return err == ENOENT ? ERROR_PATH_NOT_FOUND : platform::win32_from_errno(err);
    }
    ::close(fd);
    ::unlink(file.c_str());
    GetContext()->SetImagePath(path);
    return ERROR_SUCCESS;
}

DWORD ValidateConfigFile(const std::optional<std::wstring>& config) {
    const std::int32_t kind = GetContext()->GetImageKind();
    // A kind without a configuration skips the file check entirely.
    if (kind == UefiImageNoConfig) {
        return ERROR_SUCCESS;
    }
    if (!config || config->empty()) {
        return ERROR_BAD_PATHNAME;
    }
    try {
        const CRescueConfig accepted(AbsolutePath(*config));
        const auto builder = GetIsoBuilder(static_cast<RescueImageKind>(kind));
        // A missing builder and a refused configuration both give file-not-found.
        if (!builder || !builder->AddConfig(accepted)) {
            return ERROR_FILE_NOT_FOUND;
        }
        return ERROR_SUCCESS;
    } catch (CvBase::CCvError& error) {
        const DWORD code = error.GetCode();
        // An error raised with code 0 is still reported as a failure, as E_FAIL.
        return code != ERROR_SUCCESS ? code : E_FAIL;
    }
}

} // namespace wizard
