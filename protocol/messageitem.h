#pragma once

// One pushed message as the host receives it: the header map and the event
// data of the payload, and the message id the server sent it under.

#include <QByteArray>
#include <QMap>
#include <QMetaType>

namespace cloud_notify::protocol {

struct MessageItem
{
    QMap<QByteArray, QByteArray> header;
    QByteArray data;
    // The message id of the push (0 for an item no channel made). A channel
    // hands each id with the same data to the host once within its
    // delivered window; equality compares the payload only.
    quint64 msgId = 0;

    quint64 messageId() const { return msgId; }

    friend bool operator==(const MessageItem& a, const MessageItem& b)
    {
        return a.header == b.header && a.data == b.data;
    }
    friend bool operator!=(const MessageItem& a, const MessageItem& b) { return !(a == b); }
};

} // namespace cloud_notify::protocol

Q_DECLARE_METATYPE(cloud_notify::protocol::MessageItem)
