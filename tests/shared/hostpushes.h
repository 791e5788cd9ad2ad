// SPDX-License-Identifier: Apache-2.0
#pragma once

// Pushes as the end-to-end suites send them through a reference push server
// (TCP or UDP: any server with push(type, item) answering the message id),
// and the check that they reached the host's notifiers.

#include "hostreceiver.h"

#include "protocol/messageitem.h"

#include <QByteArray>
#include <QList>
#include <QTest>

namespace cloud_notify::test {

// An item of a file update carrying `data`.
inline protocol::MessageItem fileUpdateItem(const QByteArray& data)
{
    protocol::MessageItem item;
    item.header.insert(QByteArrayLiteral("event_type"), QByteArrayLiteral("file_update"));
    item.data = data;
    return item;
}

// Pushes `count` file updates, alternately of `typeA` and `typeB` (the i-th
// carries "push-<i>" and i * `padding` more bytes), and checks that each
// receiver gets those of its type, in order, within `wait` ms. The pushes'
// ids are appended to `ids`, in the order sent.
template <typename PushServer>
void pushAlternately(PushServer& server, quint32 typeA, HostReceiver& receiverA, quint32 typeB,
                     HostReceiver& receiverB, int count, int padding, int wait, QList<quint64>& ids)
{
    QList<QByteArray> sentA;
    QList<QByteArray> sentB;
    for (int i = 0; i < count; ++i) {
        const bool a = i % 2 == 0;
        const QByteArray data = QByteArrayLiteral("push-") + QByteArray::number(i) +
                                QByteArray(i * padding, char('a' + i));
        (a ? sentA : sentB).append(data);
        const quint64 id = server.push(a ? typeA : typeB, fileUpdateItem(data));
        QVERIFY(id != 0);
        ids.append(id);
    }
    QTRY_COMPARE_WITH_TIMEOUT(receiverA.messages.size(), sentA.size(), wait);
    QTRY_COMPARE_WITH_TIMEOUT(receiverB.messages.size(), sentB.size(), wait);
    for (int i = 0; i < sentA.size(); ++i) {
        QCOMPARE(receiverA.messages.at(i).item.data, sentA.at(i));
        QCOMPARE(receiverA.messages.at(i).item.header.value("event_type"),
                 QByteArrayLiteral("file_update"));
    }
    for (int i = 0; i < sentB.size(); ++i) {
        QCOMPARE(receiverB.messages.at(i).item.data, sentB.at(i));
    }
}

} // namespace cloud_notify::test
