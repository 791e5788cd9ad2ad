// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <memory>

// The bytes of log lines that wait to be written: appended in place, grown by
// doubling, never cleared byte by byte. A buffer that grew well past its usual
// size for one long line gives that memory back when it is cleared.
//
// Not thread-safe: the owner serializes the calls.
class KLogBuffer
{
public:
    // `usualSize`: the most the owner lets wait before it writes.
    explicit KLogBuffer(size_t usualSize) : m_usualSize(usualSize) {}

    bool empty() const { return m_size == 0; }
    const char* data() const { return m_data.get(); }
    size_t size() const { return m_size; }
    void clear();
    // Room for `n` more bytes at the end; commit() says how many were used.
    char* reserveTail(size_t n)
    {
        if (m_capacity - m_size < n) {
            _grow(n);
        }
        return m_data.get() + m_size;
    }
    void commit(const char* end) { m_size = size_t(end - m_data.get()); }

private:
    void _grow(size_t n);

    const size_t m_usualSize;
    std::unique_ptr<char[]> m_data;
    size_t m_size = 0;
    size_t m_capacity = 0;
};
