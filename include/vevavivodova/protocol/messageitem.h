// SPDX-License-Identifier: Apache-2.0
#pragma once

/**
 * @file
 * @brief cloud_notify::protocol::MessageItem, one pushed message as the host
 * receives it.
 */

#include <QByteArray>
#include <QMap>
#include <QMetaType>

namespace cloud_notify::protocol {

/**
 * @brief One pushed message as the host receives it, in
 * `sigMessageReceived` and `sigDataResp` of IBusinessNotify.
 *
 * The channel has already acknowledged the message to the server and
 * decrypted its body; the body was an event payload, whose two parts these
 * are. The message type and message id travel beside it (the notifier's
 * business type, and the request id of `sigDataResp`). Registered with Qt's
 * meta-type system as "cloud_notify::protocol::MessageItem", so it travels
 * through queued connections.
 */
struct MessageItem
{
    /// The payload's header map: names and values the sender attached, in
    /// bytes as sent (the library reads none of them). Often empty.
    QMap<QByteArray, QByteArray> header;
    /// The event data: the business content, in bytes as the sender wrote
    /// them (text, JSON or binary, as the business type defines).
    QByteArray data;
    /// The message id the server sent the push under (0 for an item no
    /// channel made). A channel hands each id with the same data to the host
    /// once within its delivered window; equality compares the payload only.
    quint64 msgId = 0;

    /// The message id the server sent the push under (the same as msgId).
    quint64 messageId() const { return msgId; }

    /// Equal when both maps and both bodies are equal.
    friend bool operator==(const MessageItem& a, const MessageItem& b)
    {
        return a.header == b.header && a.data == b.data;
    }
    /// Not operator==().
    friend bool operator!=(const MessageItem& a, const MessageItem& b) { return !(a == b); }
};

} // namespace cloud_notify::protocol

Q_DECLARE_METATYPE(cloud_notify::protocol::MessageItem)
