// SPDX-License-Identifier: Apache-2.0
#include "protocol/kudplinkpacket.h"

#include "common/log.h"
#include "protocol/messagetypes.h"
#include "protocol/thriftserialization.h"
#include "protocol/udplink_types.h"

#include <QUuid>

namespace cloud_notify::protocol {

namespace udplink = cloudnotify::apps::notifyapp::msg::protocol::udplink;

QString udpClientSid(bool encrypted, const QString& userSessionId)
{
    if (!encrypted) {
        return userSessionId;
    }
    // Initialised on the first encrypted call only, so later calls return the same id whatever
    // userSessionId they pass.
    static const QString processSid = QUuid::createUuid().toString(QUuid::Id128);
    return processSid;
}

QByteArray buildUdpLinkPacket(FrameFormat format, quint64 sessionId, const QString& sid,
                              const QString& deviceId, quint64 msgId, qint64 linkType,
                              const QByteArray& data)
{
    udplink::ClientLinkUp link;
    link.version = utf8StdString(udpBodyVersion());
    link.sid = utf8StdString(sid);
    if (linkType == LinkInitSessionReq || linkType == LinkCloseReq) {
        link.deviceID = utf8StdString(deviceId);
    }
    link.type = linkType;
    link.data = stdStringOf(data);

    // The constructor takes the message id before the session id, the reverse of this function's
    // parameters. Both are quint64, so swapping them would still compile.
    KUdpMessage message(format, MSGTYPE_UDP_LINK, msgId, sessionId);
    message.setBody(serializeThriftStruct(link));
    return message.serialize();
}

UdpLinkReadResult readServerLinkDown(const KUdpMessage& message, UdpServerLink& out)
{
    udplink::ServerLinkDown link;
    // A message that never went through parse() stops here without its body being decoded.
    if (!message.isValid() || !deserializeThriftStruct(message.body(), link)) {
        CN_INFO(QStringLiteral("msg deserialize error"));
        return UdpLinkReadResult::DeserializeError;
    }
    const QByteArray version = byteArrayOf(link.version);
    // The whole string must match, and out is written only after this test, so a rejected body
    // leaves the caller's values untouched.
    if (version != udpBodyVersion().toUtf8()) {
        CN_INFO(QStringLiteral("discard datagram - body version not patch ") % CN_ITEM(version));
        return UdpLinkReadResult::VersionMismatch;
    }
    out.version = version;
    out.sid = byteArrayOf(link.sid);
    out.deviceID = byteArrayOf(link.deviceID);
    out.type = link.type;
    out.clientHeartbeatInterval = link.clientHeartbeatInterval;
    out.clientDetectDistance = link.clientDetectDistance;
    out.clientDetectTryNum = link.clientDetectTryNum;
    out.restartStrategy = link.restartStrategy;
    out.restartFactor = link.restartFactor;
    out.data = byteArrayOf(link.data);
    return UdpLinkReadResult::Ok;
}

} // namespace cloud_notify::protocol
