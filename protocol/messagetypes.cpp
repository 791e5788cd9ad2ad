// SPDX-License-Identifier: Apache-2.0
#include "protocol/messagetypes.h"

#include <atomic>

namespace cloud_notify::protocol {

namespace {
std::atomic<quint64> g_lastMsgId{0};
} // namespace

quint64 nextMsgId()
{
    return g_lastMsgId.fetch_add(1, std::memory_order_relaxed) + 1;
}

} // namespace cloud_notify::protocol
