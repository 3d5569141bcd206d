// Records the byte counts of the write(2) calls that the calling thread makes while a
// WriteRecorder lives. The calls themselves go through unchanged.
#pragma once
#include <cstddef>
#include <vector>

namespace rescue_test {

class WriteRecorder {
public:
    WriteRecorder();
    ~WriteRecorder();
    WriteRecorder(const WriteRecorder&) = delete;
    WriteRecorder& operator=(const WriteRecorder&) = delete;
    const std::vector<std::size_t>& sizes() const;
};

} // namespace rescue_test
