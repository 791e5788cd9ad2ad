// SPDX-License-Identifier: Apache-2.0
#include "udp/kudpuponlinedetecthandler.h"

#include "common/log.h"
#include "protocol/kudplinkpacket.h"
#include "protocol/messagetypes.h"
#include "udp/kudpconnection.h"

namespace cloud_notify {

KUdpUpOnlineDetectHandler::KUdpUpOnlineDetectHandler(KUdpConnection* connection)
    : QObject(connection), m_timer(this), m_connection(connection)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &KUdpUpOnlineDetectHandler::onTimeOut);
}

KUdpUpOnlineDetectHandler::~KUdpUpOnlineDetectHandler() = default;

void KUdpUpOnlineDetectHandler::startDetect()
{
    m_timer.start(DetectTimeoutMs);
    if (!m_connection || m_connection->connectionState() != KUdpConnection::SessionConnected) {
        CN_INFO(QStringLiteral("session is closed"));
        return;
    }
    m_detectMsgId = protocol::nextMsgId();
    CN_INFO(QStringLiteral("send online detect ") % CN_ITEM(m_detectMsgId));
    // A failed write is not acted on: the timer ends the detection.
    const protocol::SendError sent =
        m_connection->_sendLinkPacket(m_detectMsgId, protocol::LinkUpDetect);
    if (sent != protocol::SendError::None) {
        const QString error = protocol::reportText(sent);
        CN_INFO(QStringLiteral("send error ") % CN_ITEM(error));
    }
}

bool KUdpUpOnlineDetectHandler::handleDetectRsp(const KUdpMessage& message,
                                                const protocol::UdpServerLink& link)
{
    if (link.type != protocol::LinkUpDetectRsp) {
        return false;
    }
    const quint64 msgId = message.msgId();
    if (msgId == m_lastDetectMsgId) {
        // A late answer to a detection that already timed out.
        return true;
    }
    if (m_detectMsgId == 0 || msgId != m_detectMsgId) {
        return false;
    }
    CN_INFO(QStringLiteral("online detect answered ") % CN_ITEM(msgId));
    m_timer.stop();
    // The detection is over: a repeat of this answer is taken like a late
    // one, and the session is reported up once.
    m_lastDetectMsgId = m_detectMsgId;
    m_detectMsgId = 0;
    emit finished();
    return true;
}

void KUdpUpOnlineDetectHandler::onTimeOut()
{
    CN_INFO(QStringLiteral("online detect timed out ") % CN_ITEM(m_detectMsgId));
    // If detection 41 times out, 41 moves here and the id in flight becomes 0. An answer to 41
    // arriving later is then consumed by handleDetectRsp without a second finished().
    m_lastDetectMsgId = m_detectMsgId;
    m_detectMsgId = 0;
    emit finished();
}

} // namespace cloud_notify
