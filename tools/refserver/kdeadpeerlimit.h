// SPDX-License-Identifier: Apache-2.0
#pragma once

// How long the push server keeps a connection whose client has gone silent:
// keep-alive probes from half the limit on, three of them, and a user
// timeout of the whole limit for bytes it wrote that stay unacknowledged.
// The kernel then fails the connection, the session ends, and pushes go to
// the offline queue instead of into a connection nobody reads.

#include <QtGlobal>

namespace cloud_notify::refserver {

class KDeadPeerLimit
{
public:
    // Seconds; 0 leaves the system's own limits.
    explicit KDeadPeerLimit(int seconds = 0) : m_seconds(seconds) {}

    int seconds() const { return m_seconds; }
    // Sets the options on a connected socket; false when one was refused.
    bool apply(qintptr descriptor) const;

private:
    int m_seconds;
};

} // namespace cloud_notify::refserver
