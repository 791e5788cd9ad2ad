// SPDX-License-Identifier: Apache-2.0
#pragma once

// One TCP frame: a little-endian header followed by the body.
//
//   offset  size  field
//   0       4     magic 0x4B837900
//   4       2     version (3 in the secure format, 1 in the plain one)
//   6       2     header length (offset of the body; 25 or 24 when written)
//   8       4     body length
//   12      4     message type
//   16      8     message id
//   24      1     security flag (only in the secure format)

#include "protocol/frameformat.h"
#include "protocol/messageheader.h"

#include <QByteArray>

namespace cloud_notify::protocol {

class Message
{
public:
    enum ParseResult : int
    {
        ParseOk = 0,
        ParseBadMagic = 1,
        ParseIncomplete = 2,
        ParseBadVersion = 3,
        ParseBadHeaderLen = 4,
        // The header announces a body longer than maxFrameBodyLength().
        ParseBodyTooLarge = 5,
    };

    static constexpr quint16 kSecureVersion = 3;
    static constexpr quint16 kPlainVersion = 1;
    static constexpr quint16 kSecureHeaderLength = 25;
    static constexpr quint16 kPlainHeaderLength = 24;

    // Version and minimum header length of a frame format.
    static constexpr quint16 headerVersion(FrameFormat format)
    {
        return isSecure(format) ? kSecureVersion : kPlainVersion;
    }
    static constexpr quint16 minHeaderLength(FrameFormat format)
    {
        return isSecure(format) ? kSecureHeaderLength : kPlainHeaderLength;
    }

    // An empty frame of type 0 and id 0, ready for deserialize().
    explicit Message(FrameFormat format);
    Message(FrameFormat format, quint32 type, quint64 msgId, const QByteArray& body);

    FrameFormat format() const { return m_format; }

    // Appends the frame to out. The header is written as stored: whoever
    // replaces m_body keeps m_header.m_bodyLen in step.
    void serialize(QByteArray& out) const;

    // Appends the frame of `type` and `msgId` with an empty body, as
    // Message(format, type, msgId, QByteArray()).serialize(out) would, without
    // making the frame (an acknowledgement, a heartbeat).
    static void serializeEmpty(FrameFormat format, quint32 type, quint64 msgId, QByteArray& out);

    // Parses the frame that starts at offset of data into this object and, on
    // ParseOk, advances offset past it. Header fields read before a failure
    // stay in the object (the message id of an incomplete frame can be logged).
    // Never reads outside data. With borrowBody the body refers to the bytes
    // of data (QByteArray::fromRawData) instead of copying them: data must
    // stay unchanged while the body or a copy of it lives.
    int deserialize(const QByteArray& data, quint32& offset, bool borrowBody = false);

    MessageHeader m_header;
    QByteArray m_body;

private:
    FrameFormat m_format;
};

} // namespace cloud_notify::protocol
