// SPDX-License-Identifier: Apache-2.0
#include "host/klogbuffer.h"

#include <algorithm>
#include <cstring>

// Growing copies the held bytes to a new block, so pointers taken earlier no longer hold.
void KLogBuffer::clear()
{
    m_size = 0;
    if (m_capacity > 2 * m_usualSize) {
        m_data.reset();
        m_capacity = 0;
    }
}

void KLogBuffer::_grow(size_t n)
{
    // A first request of 6000 with a usual size of 1000 gives max(0, 6000, 5096) = 6000.
    const size_t capacity = std::max({2 * m_capacity, m_size + n, m_usualSize + 4096});
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (m_size > 0) {
        std::memcpy(grown.get(), m_data.get(), m_size);
    }
    m_data = std::move(grown);
    m_capacity = capacity;
}
