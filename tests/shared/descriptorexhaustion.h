// SPDX-License-Identifier: Apache-2.0
#pragma once

// While it lives, the process has no file descriptor left: the soft limit is
// lowered to just above the highest descriptor in use and every free one
// below it is taken. Creating a socket fails meanwhile. The destructor gives
// them back and restores the limit. Nothing may run the event loop while it
// is active.

#include <vector>

#include <sys/resource.h>

namespace cloud_notify::test {

class DescriptorExhaustion
{
public:
    DescriptorExhaustion();
    ~DescriptorExhaustion();
    DescriptorExhaustion(const DescriptorExhaustion&) = delete;
    DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

    // Whether no descriptor is left.
    bool active() const { return m_active; }

private:
    rlimit m_saved{};
    bool m_limited = false;
    bool m_active = false;
    std::vector<int> m_taken;
};

} // namespace cloud_notify::test
