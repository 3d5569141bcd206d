// byte_span_t: a view of bytes owned by someone else (a file mapping, a byte vector).
// Copied by value; never frees anything. The owner keeps the memory alive and unmoved while
// a view of it is in use.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct byte_span_t {
    std::uint8_t* begin = nullptr;
    std::uint8_t* end = nullptr;

    byte_span_t() = default;
    byte_span_t(std::uint8_t* first, std::uint8_t* last) : begin(first), end(last) {}
    byte_span_t(void* data, std::size_t size)
        : begin(static_cast<std::uint8_t*>(data)), end(static_cast<std::uint8_t*>(data) + size) {}
    // Data that is only read (the bytes of a file to add) travels in the same type.
    byte_span_t(const void* data, std::size_t size) : byte_span_t(const_cast<void*>(data), size) {}
    explicit byte_span_t(std::vector<std::uint8_t>& bytes) : byte_span_t(bytes.data(), bytes.size()) {}
    explicit byte_span_t(const std::vector<std::uint8_t>& bytes) : byte_span_t(bytes.data(), bytes.size()) {}

    std::size_t size() const { return static_cast<std::size_t>(end - begin); }
    bool empty() const { return begin == end; }
};
