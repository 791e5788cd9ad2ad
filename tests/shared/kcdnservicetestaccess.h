// SPDX-License-Identifier: Apache-2.0
#pragma once

// What tests reach inside a KCdnService (which names this class its friend):
// the re-check timer, to check the armed Fibonacci wait, and the slot it
// fires, to run the next check without waiting.

#include "discovery/kcdnservice.h"

#include <QTimer>

namespace cloud_notify {

class KCdnServiceTestAccess
{
public:
    // Single-shot, armed while a retrying login waits for its next check.
    static QTimer* recheckTimer(KCdnService& service) { return &service.m_timer; }

    // What the re-check timer does when it fires.
    static void onTimeout(KCdnService& service) { service.onTimeout(); }
    // What a check that the rate holds back does: arms the next re-check.
    static void reCheckLogin(KCdnService& service) { service.reCheckLogin(); }
};

} // namespace cloud_notify
