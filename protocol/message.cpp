// SPDX-License-Identifier: Apache-2.0
#include "protocol/message.h"

#include "common/config.h"
#include "common/log.h"
#include "protocol/littleendian.h"

namespace cloud_notify::protocol {

Message::Message(FrameFormat format) : Message(format, 0, 0, QByteArray()) {}

Message::Message(FrameFormat format, quint32 type, quint64 msgId, const QByteArray& body)
    : m_body(body), m_format(format)
{
    m_header.m_magic = kFrameMagic;
    m_header.m_version = headerVersion(format);
    m_header.m_headerLen = minHeaderLength(format);
    m_header.m_bodyLen = quint32(body.size());
    m_header.m_type = type;
    m_header.m_msgId = msgId;
    // Set in both formats, but serialize() writes it only in the secure one.
    m_header.m_securityFlag = 1;
}

void Message::serialize(QByteArray& out) const
{
    const bool secure = isSecure(m_format);
    out.reserve(out.size() + minHeaderLength(m_format) + m_body.size());
    appendLittleEndian(out, m_header.m_magic);
    appendLittleEndian(out, m_header.m_version);
    appendLittleEndian(out, m_header.m_headerLen);
    appendLittleEndian(out, m_header.m_bodyLen);
    appendLittleEndian(out, m_header.m_type);
    appendLittleEndian(out, m_header.m_msgId);
    if (secure) {
        out.append(char(m_header.m_securityFlag));
    }
    out.append(m_body);
}

void Message::serializeEmpty(FrameFormat format, quint32 type, quint64 msgId, QByteArray& out)
{
    const bool secure = isSecure(format);
    uchar bytes[kSecureHeaderLength];
    // Each call writes as many bytes as its argument's type has, so the types must fit the
    // offsets: 4, 2, 2, 4, 4 and 8 bytes end at 24.
    qToLittleEndian(kFrameMagic, bytes);
    qToLittleEndian(headerVersion(format), bytes + 4);
    qToLittleEndian(minHeaderLength(format), bytes + 6);
    qToLittleEndian(quint32(0), bytes + 8);
    qToLittleEndian(type, bytes + 12);
    qToLittleEndian(msgId, bytes + 16);
    // The plain format appends only the first 24 bytes, so this one is then left out.
    bytes[24] = 1;
    out.append(reinterpret_cast<const char*>(bytes),
               secure ? kSecureHeaderLength : kPlainHeaderLength);
}

int Message::deserialize(const QByteArray& data, quint32& offset, bool borrowBody)
{
    const bool secure = isSecure(m_format);
    const quint64 minLength = minHeaderLength(m_format);
    const quint64 size = quint64(data.size());
    if (quint64(offset) + minLength > size) {
        return ParseIncomplete;
    }
    const char* at = data.constData() + offset;
    m_header.m_magic = readLittleEndian<quint32>(at);
    if (m_header.m_magic != kFrameMagic) {
        return ParseBadMagic;
    }
    m_header.m_version = readLittleEndian<quint16>(at + 4);
    if (m_header.m_version != headerVersion(m_format)) {
        return ParseBadVersion;
    }
    m_header.m_headerLen = readLittleEndian<quint16>(at + 6);
    if (m_header.m_headerLen < minLength) {
        return ParseBadHeaderLen;
    }
    m_header.m_bodyLen = readLittleEndian<quint32>(at + 8);
    m_header.m_type = readLittleEndian<quint32>(at + 12);
    m_header.m_msgId = readLittleEndian<quint64>(at + 16);
    if (secure) {
        m_header.m_securityFlag = quint8(at[24]);
    }
    if (m_header.m_bodyLen > maxFrameBodyLength()) {
        return ParseBodyTooLarge;
    }
    const quint64 frameLength = quint64(m_header.m_headerLen) + m_header.m_bodyLen;
    if (quint64(offset) + frameLength > size) {
        return ParseIncomplete;
    }
    if (m_header.m_bodyLen != 0 && borrowBody) {
        // A body borrowed before, and no longer shared, is pointed anew
        // without an allocation.
        m_body.setRawData(at + m_header.m_headerLen, uint(m_header.m_bodyLen));
    } else if (m_header.m_bodyLen != 0) {
        m_body = QByteArray(at + m_header.m_headerLen, int(m_header.m_bodyLen));
    } else {
        m_body.clear();
    }
    offset += quint32(frameLength);
    CN_DEBUG(CN_ITEM(data.size()) % QStringLiteral(", ") % CN_ITEM(offset));
    return ParseOk;
}

} // namespace cloud_notify::protocol
