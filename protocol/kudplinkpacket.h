// SPDX-License-Identifier: Apache-2.0
#pragma once

// Link-layer packets of the UDP channel: building the client's ClientLinkUp
// datagrams and reading the server's ServerLinkDown bodies, as plain values.
// The generated Thrift structs are in protocol/udplink_types.h of the build
// tree.

#include "protocol/kudpmessage.h"

#include <QByteArray>
#include <QString>

namespace cloud_notify::protocol {

// Link packet types (field `type` of the link structs).
enum UdpLinkType : qint64
{
    LinkInitSessionReq = 1,
    LinkInitSessionRsp = 2,
    LinkHeartbeat = 3,
    LinkUpDetect = 4,
    LinkUpDetectRsp = 5,
    LinkCloseReq = 8,
    LinkDownOfflineDetect = 33,
    LinkDownOfflineDetectRsp = 34,
    LinkDownCloseSession = 37,
    LinkDownDataDetect = 38,
    LinkDownDataDetectRsp = 39,
    LinkDownAliveDetect = 40,
    LinkDownAliveDetectRsp = 41,
};

// The fields of a received ServerLinkDown. Fields absent from the body are
// empty or 0.
struct UdpServerLink
{
    QByteArray version;
    QByteArray sid;
    QByteArray deviceID;
    qint64 type = 0;
    qint64 clientHeartbeatInterval = 0;
    qint64 clientDetectDistance = 0;
    qint64 clientDetectTryNum = 0;
    qint64 restartStrategy = 0;
    qint64 restartFactor = 0;
    QByteArray data;
};

// The client session identifier of link packets: on an encrypted connection
// a random identifier made once per process (32 hexadecimal digits), else the
// user's session id.
QString udpClientSid(bool encrypted, const QString& userSessionId);

// The message id of the answer to a server detection (34, 39, 41).
inline quint64 udpLinkResponseMsgId(quint64 receivedMsgId)
{
    return receivedMsgId + 1;
}

// A serialized link datagram (message type 15360) in the given format for the
// given session id, message id and link type: the body is a ClientLinkUp with
// the body version string, sid, the device id for types 1 and 8 only (empty
// otherwise), the type and data. Never encrypted.
QByteArray buildUdpLinkPacket(FrameFormat format, quint64 sessionId, const QString& sid,
                              const QString& deviceId, quint64 msgId, qint64 linkType,
                              const QByteArray& data = QByteArray());

enum class UdpLinkReadResult
{
    Ok,
    DeserializeError, // logged as "msg deserialize error"
    VersionMismatch,  // logged as "discard datagram - body version not patch"
};

// Reads the body of a link datagram as a ServerLinkDown whose version must be
// udpBodyVersion(). out is filled only on Ok.
UdpLinkReadResult readServerLinkDown(const KUdpMessage& message, UdpServerLink& out);

} // namespace cloud_notify::protocol
