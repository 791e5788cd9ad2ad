// SPDX-License-Identifier: Apache-2.0
#pragma once

// What tests and fuzz targets reach inside a KUdpConnection (which names this
// class its friend): its timers, to check the armed intervals, and the slots
// they fire, to spend a wait without waiting; the per-packet timers of the
// pending business packets; the restart count and the time of the last server
// packet, to stand for a long run; and the dispatch of one datagram as the
// socket's reader hands it on. What lies in its reliable sender and its
// datagram pump is reached through their own access classes.

#include "kudpdatagrampumptestaccess.h"
#include "kudpreliablesendertestaccess.h"
#include "kudpsessiontestaccess.h"

#include "udp/kudpconnection.h"
#include "udp/kudpuponlinedetecthandler.h"

#include <QHostAddress>
#include <QTimer>
#include <QUdpSocket>

namespace cloud_notify {

class KUdpConnectionTestAccess
{
public:
    static QTimer* initSessionTimer(KUdpConnection& c)
    {
        return KUdpSessionTestAccess::initSessionTimer(*c.m_session);
    }
    static QTimer* keepAliveTimer(KUdpConnection& c)
    {
        return KUdpSessionTestAccess::keepAliveTimer(*c.m_session);
    }
    static QTimer* sessionFailTimer(KUdpConnection& c)
    {
        return KUdpSessionTestAccess::sessionFailTimer(*c.m_session);
    }
    static void onInitSessionTimeout(KUdpConnection& c) { c.onInitSessionTimeout(); }
    static void onKeepAliveTimeout(KUdpConnection& c) { c.onKeepAliveTimeout(); }
    static void onSessionFailTimeout(KUdpConnection& c) { c.onSessionFailTimeout(); }

    // The timer of a pending business packet, null when none is pending.
    static QTimer* bizPkgTimer(KUdpConnection& c, quint64 msgId)
    {
        return KUdpReliableSenderTestAccess::timer(*c.m_sender, msgId);
    }
    // Writes of a pending business packet so far, 0 when none is pending.
    static int bizPkgTryCount(KUdpConnection& c, quint64 msgId)
    {
        return KUdpReliableSenderTestAccess::tryCount(*c.m_sender, msgId);
    }
    // What a pending packet's timer does when it fires (the timer itself
    // stays armed as it was).
    static void fireBizPkgTimer(KUdpConnection& c, quint64 msgId)
    {
        KUdpReliableSenderTestAccess::fire(*c.m_sender, msgId);
    }

    static void setRestartCount(KUdpConnection& c, int count)
    {
        KUdpSessionTestAccess::setRestartCount(*c.m_session, count);
    }
    // The last server packet came `seconds` ago.
    static void setServerSilence(KUdpConnection& c, qint64 seconds)
    {
        KUdpSessionTestAccess::setServerSilence(*c.m_session, seconds);
    }
    // The keep-alive timer was armed `armedAgoMs` and the last server packet
    // came `packetAgoMs` earlier than now (the timer's deadline stays), and
    // what the timer does when it fires.
    static void setKeepAliveTimes(KUdpConnection& c, qint64 armedAgoMs, qint64 packetAgoMs)
    {
        KUdpSessionTestAccess::setKeepAliveTimes(*c.m_session, armedAgoMs, packetAgoMs);
    }
    static void fireKeepAliveTimer(KUdpConnection& c)
    {
        KUdpSessionTestAccess::fireKeepAliveTimer(*c.m_session);
    }
    static QUdpSocket* socket(KUdpConnection& c)
    {
        return KUdpDatagramPumpTestAccess::socket(*c.m_pump);
    }
    static KUdpUpOnlineDetectHandler* onlineDetect(KUdpConnection& c) { return c.m_onlineDetect; }

    // One received datagram, as if the socket's reader had read it.
    static void dispatch(KUdpConnection& c, const QByteArray& datagram, const QHostAddress& sender,
                         quint16 senderPort)
    {
        KUdpDatagramPumpTestAccess::dispatch(*c.m_pump, datagram, sender, senderPort);
    }
};

} // namespace cloud_notify
