// SPDX-License-Identifier: Apache-2.0
#pragma once

// Link datagrams as the UDP push server writes them: a ServerLinkDown body
// (never encrypted) under message type 15360.

#include "protocol/frameformat.h"
#include "tools/refserver/udpsessionparams.h"

#include <QByteArray>
#include <QString>

namespace cloud_notify::refserver {

// The body version defaults to the library's own ("v0.0.1_10").
QByteArray buildServerLinkPacket(protocol::FrameFormat format, quint64 sessionId, quint64 msgId,
                                 qint64 linkType, const UdpSessionParams& params,
                                 const QString& version = QString());

// What the server reads of a client's link datagram body (ClientLinkUp).
struct ClientLinkFields
{
    QByteArray version;
    QByteArray sid;
    QByteArray deviceID;
    qint64 type = 0;
    QByteArray data;
};

// False when the body is no ClientLinkUp.
bool readClientLinkUp(const QByteArray& body, ClientLinkFields& out);

} // namespace cloud_notify::refserver
