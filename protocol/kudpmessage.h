// SPDX-License-Identifier: Apache-2.0
#pragma once

// One UDP datagram: a little-endian header followed by the body.
//
//   offset (secure/plain)  size  field
//   0 / 0                  4     magic 0x4B837900
//   4 / 4                  2     version (6 in the secure format, 2 in the plain one)
//   6 / 6                  2     header length (34 or 33, offset of the body)
//   8 / 8                  4     body length
//   12 / 12                4     message type
//   16 / 16                8     message id
//   24 / -                 1     security flag (only in version 6)
//   25 / 24                8     session id
//   33 / 32                1     reserved

#include "common/qtcompat.h"
#include "protocol/frameformat.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

namespace cloud_notify {

class KUdpMessage
{
public:
    static constexpr quint16 kSecureVersion = 6;
    static constexpr quint16 kPlainVersion = 2;
    static constexpr quint16 kSecureHeaderLength = 34;
    static constexpr quint16 kPlainHeaderLength = 33;

    // Header version and length of a frame format.
    static constexpr quint16 headerVersion(protocol::FrameFormat format)
    {
        return protocol::isSecure(format) ? kSecureVersion : kPlainVersion;
    }
    static constexpr quint16 headerLength(protocol::FrameFormat format)
    {
        return protocol::isSecure(format) ? kSecureHeaderLength : kPlainHeaderLength;
    }

    // A message of type 0, id 0, session 0 in the plain format; not valid.
    // (Queued signals need a default value.)
    KUdpMessage();
    // A message of type 0, id 0, session 0 in the given format, ready for
    // parse(); not valid.
    explicit KUdpMessage(protocol::FrameFormat format);
    // A new message: magic, version and header length of the format, body
    // length 0, security flag 1, reserved 0.
    KUdpMessage(protocol::FrameFormat format, quint32 msgType, quint64 msgId, quint64 sessionId);

    // Stores the body and sets the body length to its size.
    void setBody(const QByteArray& body);
    QByteArray body() const { return m_body; }

    quint32 magic() const { return m_magic; }
    quint16 version() const { return m_version; }
    quint16 headerLength() const { return m_headerLen; }
    quint32 bodyLength() const { return m_bodyLen; }
    quint32 msgType() const { return m_msgType; }
    quint64 msgId() const { return m_msgId; }
    quint8 securityFlag() const { return m_securityFlag; }
    quint64 sessionId() const { return m_sessionId; }
    quint8 reserved() const { return m_reserved; }
    // True once the object was filled by parse().
    bool isValid() const { return m_valid; }
    protocol::FrameFormat format() const { return m_format; }

    // The datagram: the header fields in order (the security flag only in the
    // secure format), then the body.
    QByteArray serialize() const;
    void serialize(QByteArray& out) const;
    // The datagram in place of what `out` holds, in its room when that is
    // large enough and not shared.
    void serializeInto(QByteArray& out) const;

    // Fills the object from a received datagram. Fails (false, object
    // unchanged) when it is shorter than the header of the object's format or
    // when header length + body length is not its size.
    bool parse(const QByteArray& datagram);
    // The same from bytes the caller keeps; the body is always a copy of its
    // own, so `data` may be reused once this returns.
    bool parse(const char* data, int size);
    // The same with a body that refers to `data` (QByteArray::fromRawData)
    // instead of copying it: `data` must stay unchanged while the object or
    // a copy of its body lives, so only for a receiver that reads the body
    // and keeps copies of what it needs.
    bool parseBorrowing(const char* data, int size);
    // Swaps the body with `room` (the body length stays): a caller that
    // parses one datagram after another keeps a borrowed body's room.
    void swapBody(QByteArray& room) { m_body.swap(room); }

private:
    // parse(), the body copied or borrowed.
    bool _parse(const char* data, int size, bool borrow);
    // Writes the datagram at `at`, which has room for its size.
    void _write(uchar* at) const;

    protocol::FrameFormat m_format = protocol::FrameFormat::Plain;
    quint32 m_magic = protocol::kFrameMagic;
    quint16 m_version = 0;
    quint16 m_headerLen = 0;
    quint32 m_bodyLen = 0;
    quint32 m_msgType = 0;
    quint64 m_msgId = 0;
    quint8 m_securityFlag = 1;
    quint64 m_sessionId = 0;
    quint8 m_reserved = 0;
    QByteArray m_body;
    bool m_valid = false;
};

} // namespace cloud_notify

namespace cloud_notify::protocol {

// The protocol version number of the link bodies, also compared with the
// remote setting "UdpVersionSwitch".
constexpr int kUdpProtocolVersion = 10;
// "v0.0.1_10".
QString udpBodyVersion();

enum class UdpDatagramKind
{
    Rejected,       // not parsed, or the header does not belong to this session
    Business,       // any type outside the link range
    Link,           // type 15360: a link packet to act on
    OtherLinkRange, // another type of the link range: ignored
};

// Checks a parsed datagram against its format and the connection's session
// id (0 while it has none) and tells what it is. A header session id of 0 is
// accepted at any time, any other only while it equals the connection's (or
// the connection has none yet). A magic, version or session
// id mismatch is logged as "header error"; an unparsed message is rejected
// without a log line.
UdpDatagramKind checkUdpDatagram(const KUdpMessage& message, quint64 connectionSessionId);

} // namespace cloud_notify::protocol

// Known to the meta-type system as "KUdpMessage", the name under which it
// appears in the signal signatures of the UDP channel (declared inside
// namespace cloud_notify). Like Q_DECLARE_METATYPE, apart from the name.
template <> struct QMetaTypeId<cloud_notify::KUdpMessage>
{
    enum
    {
        Defined = 1
    };
    static int qt_metatype_id()
    {
        static QBasicAtomicInt metatypeId = Q_BASIC_ATOMIC_INITIALIZER(0);
        if (const int id = metatypeId.loadAcquire()) {
            return id;
        }
        const int newId =
            cloud_notify::registerMetaTypeNamed<cloud_notify::KUdpMessage>("KUdpMessage");
        metatypeId.storeRelease(newId);
        return newId;
    }
};
