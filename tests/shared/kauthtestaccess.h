// SPDX-License-Identifier: Apache-2.0
#pragma once

// What tests reach inside a KAuth (which names this class its friend): the
// answer wait and the pause between series, to check their armed intervals,
// the slots those timers call, to fire them without waiting, and the ids of
// the series.

#include "udp/kauth.h"

#include <QList>
#include <QTimer>
#include <QtGlobal>

namespace cloud_notify {

class KAuthTestAccess
{
public:
    // Single-shot, armed while a request waits for its answer.
    static QTimer* authTimer(KAuth& auth) { return &auth.m_authTimer; }
    // Single-shot, armed during the pause before the next series.
    static QTimer* retryTimer(KAuth& auth) { return &auth.m_retryTimer; }

    // What the timers do when they fire.
    static void onTimeout(KAuth& auth) { auth.onTimeout(); }
    static void onResendTimeout(KAuth& auth) { auth.onResendTimeout(); }

    // The id of the request in flight (0: none) and those that timed out.
    static quint64 authMsgId(const KAuth& auth) { return auth.m_authMsgId; }
    static QList<quint64> oldAuthMsgIds(const KAuth& auth) { return auth.m_oldAuthMsgIds; }
    static int tryCount(const KAuth& auth) { return auth.m_tryCount; }
    static int retryIndex(const KAuth& auth) { return auth.m_retryIndex; }
    // Requests per series (3 in the library), for series longer than the
    // list of remembered ids.
    static void setMaxTryCount(KAuth& auth, int count) { auth.m_maxTryCount = count; }
};

} // namespace cloud_notify
