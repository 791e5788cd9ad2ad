// SPDX-License-Identifier: Apache-2.0
#pragma once

// What tests reach inside a KUdpReliableSender (which names this class its
// friend): the per-packet timers, to check the armed intervals and fire them
// without waiting, and the tries made so far.

#include "udp/kudpreliablesender.h"

#include <QTimer>

namespace cloud_notify {

class KUdpReliableSenderTestAccess
{
public:
    // The timer of a pending packet, null when none is pending.
    static QTimer* timer(KUdpReliableSender& s, quint64 msgId)
    {
        const auto it = s.m_pending.find(msgId);
        return it == s.m_pending.end() ? nullptr : it->second->timer.data();
    }
    // Writes of a pending packet so far, 0 when none is pending.
    static int tryCount(KUdpReliableSender& s, quint64 msgId)
    {
        const auto it = s.m_pending.find(msgId);
        return it == s.m_pending.end() ? 0 : int(it->second->tryCount);
    }
    // What a pending packet's timer does when it fires (the timer itself
    // stays armed as it was).
    static void fire(KUdpReliableSender& s, quint64 msgId)
    {
        if (QTimer* t = timer(s, msgId)) {
            QMetaObject::invokeMethod(t, "timeout");
        }
    }
};

} // namespace cloud_notify
