// SPDX-License-Identifier: Apache-2.0
#include "tools/refserver/kdeadpeerlimit.h"

#include <algorithm>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace cloud_notify::refserver {

bool KDeadPeerLimit::apply(qintptr descriptor) const
{
    if (m_seconds <= 0 || descriptor < 0) {
        return true;
    }
    const int fd = int(descriptor);
    auto set = [fd](int level, int option, int value) {
        return ::setsockopt(fd, level, option, &value, sizeof(value)) == 0;
    };
    const int idle = std::clamp(m_seconds / 2, 1, 32767);
    const int interval = std::clamp(m_seconds / 6, 1, 32767);
    bool ok = set(SOL_SOCKET, SO_KEEPALIVE, 1);
    ok = set(IPPROTO_TCP, TCP_KEEPIDLE, idle) && ok;
    ok = set(IPPROTO_TCP, TCP_KEEPINTVL, interval) && ok;
    ok = set(IPPROTO_TCP, TCP_KEEPCNT, 3) && ok;
    ok = set(IPPROTO_TCP, TCP_USER_TIMEOUT, std::min(m_seconds, 86400) * 1000) && ok;
    return ok;
}

} // namespace cloud_notify::refserver
