// SPDX-License-Identifier: Apache-2.0
#pragma once

// What tests reach inside a KUdpSession (which names this class its friend):
// its timers, to check the armed intervals, and what they do when they fire,
// to spend a wait without waiting; the restart count and the time of the last
// server packet (and of the last read's), to stand for a long run.

#include "udp/kudpsession.h"

#include <QDateTime>
#include <QTimer>

namespace cloud_notify {

class KUdpSessionTestAccess
{
public:
    static QTimer* initSessionTimer(KUdpSession& s) { return &s.m_initSessionTimer; }
    static QTimer* keepAliveTimer(KUdpSession& s) { return &s.m_keepAliveTimer; }
    static QTimer* sessionFailTimer(KUdpSession& s) { return &s.m_sessionFailTimer; }

    static void setRestartCount(KUdpSession& s, int count) { s.m_restartCount = count; }
    // The last server packet came `seconds` ago.
    static void setServerSilence(KUdpSession& s, qint64 seconds)
    {
        s.m_lastServerRspTime = quint32(QDateTime::currentSecsSinceEpoch() - seconds);
    }
    // The keep-alive timer was armed `armedAgoMs` and the last server packet
    // came `packetAgoMs` earlier than now (the timer's deadline stays).
    static void setKeepAliveTimes(KUdpSession& s, qint64 armedAgoMs, qint64 packetAgoMs)
    {
        s.m_keepAliveArmedMs = s.m_clock.elapsed() - armedAgoMs;
        s.m_lastRefreshMs = s.m_clock.elapsed() - packetAgoMs;
    }
    // The time the first business packet of the last read took is
    // `seconds` older (the read's other packets share it).
    static void ageReadTime(KUdpSession& s, qint64 seconds)
    {
        s.m_readRspTime = quint32(qint64(s.m_readRspTime) - seconds);
        s.m_readRefreshMs -= seconds * 1000;
    }
    // What the keep-alive timer does when it fires.
    static void fireKeepAliveTimer(KUdpSession& s) { s._onKeepAliveTimer(); }
};

} // namespace cloud_notify
