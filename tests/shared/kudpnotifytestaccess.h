// SPDX-License-Identifier: Apache-2.0
#pragma once

// What tests reach inside a KUdpNotify (which names this class its friend):
// its connection, authentication and login service, the wait before the
// authentication request, to check its armed interval, and the slots that
// timer and the connection call, to fire them without waiting.

#include "common/knetworkwatcher.h"
#include "discovery/kloginservice.h"
#include "udp/kauth.h"
#include "udp/kudpconnection.h"
#include "udp/kudpnotify.h"

#include <QTimer>

namespace cloud_notify {

class KUdpNotifyTestAccess
{
public:
    // The connection the channel works with; null without one.
    static KUdpConnection* connection(KUdpNotify& channel) { return channel.m_connection; }
    // What uninit() does with the connection.
    static void dropConnection(KUdpNotify& channel)
    {
        channel._dropConnection(channel.m_connection);
    }
    static KAuth* auth(KUdpNotify& channel) { return channel.m_auth; }
    static KLoginService* loginService(KUdpNotify& channel) { return channel.m_loginService; }
    // Single-shot, armed when the session came up.
    static QTimer* sendAuthTimer(KUdpNotify& channel) { return &channel.m_sendAuthTimer; }

    // What the timer does when it fires.
    static void onSendAuthTimeout(KUdpNotify& channel) { channel.onSendAuthTimeout(); }
    // What the connection's sigConnectResult() does.
    static void onConnectResult(KUdpNotify& channel, KUdpConnection::ConnectionState state, bool ok,
                                int code)
    {
        channel.onConnectResult(state, ok, code);
    }
    // What the connection's sigDataReport() does.
    // The start time of the last session start, as the spacing of forced
    // starts reads it.
    static void setLastConnectTime(KUdpNotify& channel, qint64 ms)
    {
        channel.m_lastConnectTime = ms;
    }
    // The channel hears of the network's return from `watcher` (it becomes
    // the channel's child), e.g. one reading a socket pair a test writes
    // routing messages into.
    static void setNetworkWatcher(KUdpNotify& channel, KNetworkWatcher* watcher)
    {
        watcher->setParent(&channel);
        channel._watchNetwork(watcher);
    }
    static void onDataReport(KUdpNotify& channel, EncryptErrorInfo& info)
    {
        channel.onDataReport(info);
    }
};

} // namespace cloud_notify
