#include "write_recorder.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace {
thread_local std::vector<std::size_t>* t_sizes = nullptr;
}

// Takes the place of the C library's write() for this test program, so the requests of the
// file helpers can be counted; every call still reaches the kernel.
extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
    if (t_sizes)
        t_sizes->push_back(count);
    return syscall(SYS_write, fd, buffer, count);
}

namespace rescue_test {

WriteRecorder::WriteRecorder() {
    t_sizes = new std::vector<std::size_t>;
}
WriteRecorder::~WriteRecorder() {
    delete t_sizes;
    t_sizes = nullptr;
}
const std::vector<std::size_t>& WriteRecorder::sizes() const {
    return *t_sizes;
}

} // namespace rescue_test
