// SPDX-License-Identifier: Apache-2.0
#include "tools/refserver/pushcontent.h"

namespace cloud_notify::refserver {

protocol::MessageItem PushContent::respond(quint32 type, const QByteArray& data) const
{
    if (m_responder) {
        return m_responder(type, data);
    }
    protocol::MessageItem item;
    item.header.insert("request_type", QByteArray::number(type));
    item.data = data;
    return item;
}

protocol::MessageItem PushContent::sizedItem(int size)
{
    protocol::MessageItem item;
    item.header.insert("size", QByteArray::number(qMax(0, size)));
    QByteArray data(qMax(0, size), Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i) {
        // The letters wrap after 26: index 25 gets z and index 26 gets a again.
        data[i] = char('a' + i % 26);
    }
    item.data = data;
    return item;
}

} // namespace cloud_notify::refserver
