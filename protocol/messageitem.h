#pragma once

// One pushed message as the host receives it: the header map and the event
// data of the payload.

#include <QByteArray>
#include <QMap>
#include <QMetaType>

namespace cloud_notify::protocol {

struct MessageItem
{
    QMap<QByteArray, QByteArray> header;
    QByteArray data;

    friend bool operator==(const MessageItem& a, const MessageItem& b)
    {
        return a.header == b.header && a.data == b.data;
    }
    friend bool operator!=(const MessageItem& a, const MessageItem& b) { return !(a == b); }
};

} // namespace cloud_notify::protocol

Q_DECLARE_METATYPE(cloud_notify::protocol::MessageItem)
