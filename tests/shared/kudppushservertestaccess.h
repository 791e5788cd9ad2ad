// SPDX-License-Identifier: Apache-2.0
#pragma once

// What tests reach inside a KUdpPushServer (which names this class its
// friend): the resend timer of unacknowledged pushes, to check its armed
// interval, and its work, to resend every pending push at once without
// waiting.

#include "tools/refserver/kudppushserver.h"

#include <QTimer>

namespace cloud_notify::refserver {

class KUdpPushServerTestAccess
{
public:
    static QTimer* resendTimer(KUdpPushServer& server) { return &server.m_resendTimer; }
    // What the resend timer does when it fires, for every pending push
    // whether due or not.
    static void resendAll(KUdpPushServer& server) { server._resend(true); }
    // What the resend timer does when it fires.
    static void onResendTimeout(KUdpPushServer& server) { server.onResendTimeout(); }
};

} // namespace cloud_notify::refserver
