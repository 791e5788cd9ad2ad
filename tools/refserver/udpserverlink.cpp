// SPDX-License-Identifier: Apache-2.0
#include "tools/refserver/udpserverlink.h"

#include "protocol/kudpmessage.h"
#include "protocol/messagetypes.h"
#include "protocol/thriftserialization.h"
#include "protocol/udplink_types.h"

namespace cloud_notify::refserver {

namespace udplink = cloudnotify::apps::notifyapp::msg::protocol::udplink;

// Translates link datagrams in both directions for the server: one function packs the session
// parameters into a ServerLinkDown body and wraps it in a link message, the other unpacks a
// client's body into plain byte arrays and numbers. Neither keeps state. The caller chooses the
// ids and the link type, and has to judge the fields it reads, because nothing here checks them.
QByteArray buildServerLinkPacket(protocol::FrameFormat format, quint64 sessionId, quint64 msgId,
                                 qint64 linkType, const UdpSessionParams& params,
                                 const QString& version)
{
    udplink::ServerLinkDown link;
    // Only a null version selects the library's own; an empty string that is not null goes out as
    // an empty version.
    link.version = protocol::utf8StdString(version.isNull() ? protocol::udpBodyVersion() : version);
    link.type = linkType;
    link.clientHeartbeatInterval = params.heartbeatInterval;
    link.clientDetectDistance = params.detectDistance;
    link.clientDetectTryNum = params.detectTryNum;
    link.restartStrategy = params.restartStrategy;
    link.restartFactor = params.restartFactor;
    KUdpMessage message(format, protocol::MSGTYPE_UDP_LINK, msgId, sessionId);
    QByteArray body;
    protocol::serializeThriftStruct(link, body);
    message.setBody(body);
    return message.serialize();
}

bool readClientLinkUp(const QByteArray& body, ClientLinkFields& out)
{
    udplink::ClientLinkUp link;
    // Decoding goes into a local struct, so on failure the caller's fields keep their former
    // values.
    if (!protocol::deserializeThriftStruct(body, link)) {
        return false;
    }
    out.version = protocol::byteArrayOf(link.version);
    out.sid = protocol::byteArrayOf(link.sid);
    out.deviceID = protocol::byteArrayOf(link.deviceID);
    out.type = link.type;
    out.data = protocol::byteArrayOf(link.data);
    return true;
}

} // namespace cloud_notify::refserver
