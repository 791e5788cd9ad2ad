// SPDX-License-Identifier: Apache-2.0
#pragma once

// What tests reach inside a KCloudNotify (which names this class its friend):
// its current connection and login service, the authentication and heartbeat
// timers, to check their armed intervals, and the slots those timers and the
// connection call, to fire them without waiting.

#include "discovery/kloginservice.h"
#include "tcp/kcloudnotify.h"
#include "tcp/kconnection.h"

#include <QTimer>

namespace cloud_notify {

class KCloudNotifyTestAccess
{
public:
    // The connection the channel works with; null without one.
    static KConnection* connection(KCloudNotify& channel) { return channel.m_connection; }
    // What uninit() does with the connection.
    static void dropConnection(KCloudNotify& channel)
    {
        channel._dropConnection(channel.m_connection);
    }
    // The channel's login service; null without one.
    static KLoginService* loginService(KCloudNotify& channel)
    {
        return channel.m_loginService.get();
    }
    // Single-shot, armed while the channel waits for the authentication answer.
    static QTimer* authTimer(KCloudNotify& channel) { return &channel.m_authTimer; }
    // Repeating; null while heartbeats are off.
    static QTimer* heartbeatTimer(KCloudNotify& channel) { return channel.m_heartbeatTimer; }

    // What the timers do when they fire.
    static void onAuthTimeout(KCloudNotify& channel) { channel.onAuthTimeout(); }
    static void onSendHeartbeat(KCloudNotify& channel) { channel.onSendHeartbeat(); }
    // What the connection's sigConnectResult() does.
    static void onConnectResult(KCloudNotify& channel, bool success, int code)
    {
        channel.onConnectResult(success, code);
    }
};

} // namespace cloud_notify
