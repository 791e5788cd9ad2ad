#pragma once

// One TCP frame: a little-endian header followed by the body.
//
//   offset  size  field
//   0       4     magic 0x4B837900
//   4       2     version (3 with channel security, 1 without)
//   6       2     header length (offset of the body; 25 or 24 when written)
//   8       4     body length
//   12      4     message type
//   16      8     message id
//   24      1     security flag (only with channel security)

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

    static constexpr quint32 kMagic = 0x4B837900;
    static constexpr quint16 kSecureVersion = 3;
    static constexpr quint16 kPlainVersion = 1;
    static constexpr quint16 kSecureHeaderLength = 25;
    static constexpr quint16 kPlainHeaderLength = 24;

    // Version and minimum header length of this process (channel security).
    static quint16 headerVersion();
    static quint16 minHeaderLength();

    Message();
    Message(quint32 type, quint64 msgId, const QByteArray& body);

    // Appends the frame to out. The header is written as stored: whoever
    // replaces m_body keeps m_header.m_bodyLen in step.
    void serialize(QByteArray& out) const;

    // Parses the frame that starts at offset of data into this object and, on
    // ParseOk, advances offset past it. Header fields read before a failure
    // stay in the object (the message id of an incomplete frame can be logged).
    // Never reads outside data.
    int deserialize(const QByteArray& data, quint32& offset);

    MessageHeader m_header;
    QByteArray m_body;
};

} // namespace cloud_notify::protocol
