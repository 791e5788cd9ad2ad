// SPDX-License-Identifier: Apache-2.0
#include "protocol/kudpmessage.h"

#include "common/log.h"
#include "protocol/littleendian.h"
#include "protocol/messagetypes.h"

#include <QtEndian>

#include <cstring>

namespace cloud_notify {

using protocol::readLittleEndian;

KUdpMessage::KUdpMessage() : KUdpMessage(protocol::FrameFormat::Plain) {}

KUdpMessage::KUdpMessage(protocol::FrameFormat format) : KUdpMessage(format, 0, 0, 0) {}

KUdpMessage::KUdpMessage(protocol::FrameFormat format, quint32 msgType, quint64 msgId,
                         quint64 sessionId)
    : m_format(format), m_version(headerVersion(format)), m_headerLen(headerLength(format)),
      m_msgType(msgType), m_msgId(msgId), m_sessionId(sessionId)
{}

void KUdpMessage::setBody(const QByteArray& body)
{
    m_body = body;
    m_bodyLen = quint32(body.size());
}

QByteArray KUdpMessage::serialize() const
{
    QByteArray out;
    serialize(out);
    return out;
}

void KUdpMessage::serialize(QByteArray& out) const
{
    // One resize, then the fields stored in place: a datagram is made for
    // every acknowledgement, so appends field by field would cost more than
    // the bytes.
    const int start = out.size();
    out.resize(start + headerLength(m_format) + m_body.size());
    _write(reinterpret_cast<uchar*>(out.data()) + start);
}

void KUdpMessage::serializeInto(QByteArray& out) const
{
    // An acknowledgement's datagram has the size of the one before it: the
    // resize keeps the room and allocates nothing.
    out.resize(headerLength(m_format) + m_body.size());
    _write(reinterpret_cast<uchar*>(out.data()));
}

void KUdpMessage::_write(uchar* at) const
{
    const bool secure = protocol::isSecure(m_format);
    qToLittleEndian(m_magic, at);
    qToLittleEndian(m_version, at + 4);
    qToLittleEndian(m_headerLen, at + 6);
    qToLittleEndian(m_bodyLen, at + 8);
    qToLittleEndian(m_msgType, at + 12);
    qToLittleEndian(m_msgId, at + 16);
    at += 24;
    if (secure) {
        *at++ = m_securityFlag;
    }
    qToLittleEndian(m_sessionId, at);
    at[8] = m_reserved;
    if (!m_body.isEmpty()) {
        std::memcpy(at + 9, m_body.constData(), size_t(m_body.size()));
    }
}

bool KUdpMessage::parse(const QByteArray& datagram)
{
    return parse(datagram.constData(), datagram.size());
}

bool KUdpMessage::parse(const char* data, int size)
{
    return _parse(data, size, false);
}

bool KUdpMessage::parseBorrowing(const char* data, int size)
{
    return _parse(data, size, true);
}

bool KUdpMessage::_parse(const char* at, int size, bool borrow)
{
    const bool secure = protocol::isSecure(m_format);
    if (at == nullptr || size < headerLength(m_format)) {
        return false;
    }
    const quint16 headerLen = readLittleEndian<quint16>(at + 6);
    const quint32 bodyLen = readLittleEndian<quint32>(at + 8);
    if (quint64(headerLen) + bodyLen != quint64(size)) {
        return false;
    }
    m_magic = readLittleEndian<quint32>(at);
    m_version = readLittleEndian<quint16>(at + 4);
    m_headerLen = headerLen;
    m_bodyLen = bodyLen;
    m_msgType = readLittleEndian<quint32>(at + 12);
    m_msgId = readLittleEndian<quint64>(at + 16);
    int next = 24;
    if (secure) {
        m_securityFlag = quint8(at[24]);
        next = 25;
    }
    m_sessionId = readLittleEndian<quint64>(at + next);
    m_reserved = quint8(at[next + 8]);
    if (bodyLen == 0) {
        m_body = QByteArray();
    } else if (borrow) {
        // A body borrowed before, and no longer shared, is pointed anew
        // without an allocation.
        m_body.setRawData(at + headerLen, bodyLen);
    } else {
        m_body = QByteArray(at + headerLen, int(bodyLen));
    }
    m_valid = true;
    return true;
}

namespace protocol {

QString udpBodyVersion()
{
    return QStringLiteral("v0.0.1_") + QString::number(kUdpProtocolVersion);
}

UdpDatagramKind checkUdpDatagram(const KUdpMessage& message, quint64 connectionSessionId)
{
    // Must come before the header comparison: an object fresh from its constructor already holds
    // the right magic and version and may have session id 0, so it would pass the tests below.
    if (!message.isValid()) {
        return UdpDatagramKind::Rejected;
    }
    // Until the server has assigned a session any id goes; after that only
    // its own id, or 0, which the server uses in packets outside the session.
    const bool sessionMatches = connectionSessionId == 0 || message.sessionId() == 0 ||
                                message.sessionId() == connectionSessionId;
    if (message.magic() != kFrameMagic ||
        message.version() != KUdpMessage::headerVersion(message.format()) || !sessionMatches) {
        const quint32 magic = message.magic();
        const quint16 version = message.version();
        const quint64 sessionId = message.sessionId();
        CN_INFO(QStringLiteral("header error ") % CN_ITEM(magic) % QStringLiteral(", ") %
                CN_ITEM(version) % QStringLiteral(", ") % CN_ITEM(sessionId) %
                QStringLiteral(", ") % CN_ITEM(connectionSessionId));
        return UdpDatagramKind::Rejected;
    }
    const quint32 type = message.msgType();
    // Both ends belong to the range: 16384 is still a link-range type, while 16385 is Business.
    if (type < kUdpLinkRangeFirst || type > kUdpLinkRangeLast) {
        return UdpDatagramKind::Business;
    }
    return type == MSGTYPE_UDP_LINK ? UdpDatagramKind::Link : UdpDatagramKind::OtherLinkRange;
}

} // namespace protocol

} // namespace cloud_notify
