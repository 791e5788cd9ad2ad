// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the UDP push server records of its clients beyond what the TCP push
// server records (authentication, acknowledgement and business records are
// shared, pushrecords.h).

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace cloud_notify::refserver {

// An init request.
struct UdpInitRecord
{
    int session = 0;
    quint64 msgId = 0;
    QString deviceId;
    QByteArray sid; // the client's sid field (a secret in plain sessions: never logged)
    bool answered = false;
    quint64 sessionId = 0; // the session id it gave (0: none)
};

// A close request (link type 8).
struct UdpCloseRecord
{
    int session = 0;
    quint64 msgId = 0;
    QString deviceId;
};

// A down detection the server sent and what came back.
struct UdpDetectRecord
{
    int session = 0;
    qint64 linkType = 0; // 33, 38 or 40
    quint64 msgId = 0;   // of the detection
    qint64 answerType = 0;
    quint64 answerMsgId = 0;
    bool correct = false; // the answer had id + 1 and the matching type
};

// A push waiting for its acknowledgement.
struct UdpPendingPush
{
    int session = 0;
    quint64 msgId = 0;
    quint32 type = 0;
    int attempts = 0;
    qint64 dueMs = 0;    // on the server's clock
    QByteArray datagram; // as first written, written again unchanged
};

} // namespace cloud_notify::refserver
