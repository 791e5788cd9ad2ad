// SPDX-License-Identifier: Apache-2.0
#include "fakeudpserver.h"

#include "discovery/connectionhost.h"
#include "protocol/kudplinkpacket.h"
#include "protocol/messagetypes.h"

#include <QDateTime>

namespace cloud_notify::test {

using refserver::KUdpPushServer;

// Runs a KUdpPushServer and records the link packets it reads as ReceivedLink entries. A test
// waits for linkReceived or looks at links(), then calls answerInit or answerUpDetect, which find
// the request to answer in that same record. Clearing the links therefore also takes away what
// could be answered.
FakeUdpServer::FakeUdpServer(protocol::FrameFormat format, bool passive, QObject* parent)
    : QObject(parent)
{
    m_server.setFrameFormat(format);
    refserver::UdpFaults faults;
    faults.passive = passive;
    m_server.setFaults(faults);
    connect(&m_server, &KUdpPushServer::datagramReceived, this,
            [this](int session, const KUdpMessage& message) {
                // Datagrams of other message types are left out of the record, and so are link
                // packets whose body can't be read below. Neither emits linkReceived.
                if (message.msgType() != protocol::MSGTYPE_UDP_LINK) {
                    return;
                }
                refserver::ClientLinkFields fields;
                if (!refserver::readClientLinkUp(message.body(), fields)) {
                    return;
                }
                ReceivedLink link;
                link.session = session;
                link.msgId = message.msgId();
                link.sessionId = message.sessionId();
                link.type = fields.type;
                link.sid = fields.sid;
                link.deviceID = fields.deviceID;
                m_links.append(link);
                emit linkReceived(link);
            });
}

FakeUdpServer::~FakeUdpServer()
{
    m_server.disconnect(this);
}

// Makes one connector per port, in the given order; an empty list gives a host without connectors.
// The expiry is counted from the moment of the call, in seconds: now plus 3600.
KUdpConnectionHostHandler FakeUdpServer::hosts(const QList<quint16>& ports)
{
    ConnectionHost host;
    for (const quint16 port : ports) {
        HostItem item;
        item.ip = QStringLiteral("127.0.0.1");
        item.port = port;
        item.protocol = QStringLiteral("udp");
        host.connectors.append(item);
    }
    host.token = QStringLiteral("token");
    host.expireTime = quint32(QDateTime::currentSecsSinceEpoch() + 3600);
    KUdpConnectionHostHandler handler;
    handler.setHost(host);
    return handler;
}

QList<ReceivedLink> FakeUdpServer::linksOfType(qint64 type) const
{
    QList<ReceivedLink> result;
    for (const ReceivedLink& link : m_links) {
        if (link.type == type) {
            result.append(link);
        }
    }
    return result;
}

// Sends the response with the msgId of the last recorded init, so it refers to that request and
// not to an earlier retry.
bool FakeUdpServer::answerInit(const refserver::UdpSessionParams& params)
{
    const QList<ReceivedLink> inits = linksOfType(protocol::LinkInitSessionReq);
    if (inits.isEmpty()) {
        return false;
    }
    // The first init of an endpoint is announced before it makes the session.
    const int session = inits.last().session != 0 ? inits.last().session : m_server.latestSession();
    return m_server.sendLinkTo(session, protocol::LinkInitSessionRsp, inits.last().msgId, params);
}

// Works like answerInit, but takes the recorded session as it is, with no replacement for 0.
bool FakeUdpServer::answerUpDetect(const refserver::UdpSessionParams& params)
{
    const QList<ReceivedLink> detects = linksOfType(protocol::LinkUpDetect);
    if (detects.isEmpty()) {
        return false;
    }
    return m_server.sendLinkTo(detects.last().session, protocol::LinkUpDetectRsp,
                               detects.last().msgId, params);
}

} // namespace cloud_notify::test
