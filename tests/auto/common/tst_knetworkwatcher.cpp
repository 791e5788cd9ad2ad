// SPDX-License-Identifier: Apache-2.0
#include "common/knetworkwatcher.h"

#include "testmain.h"

#include <QSignalSpy>
#include <QtTest>

#include <cstring>
#include <vector>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

using cloud_notify::KNetworkWatcher;

namespace {

// One routing message: its header and a payload struct.
template <typename Body> QByteArray message(quint16 type, const Body& body)
{
    QByteArray bytes(int(NLMSG_SPACE(sizeof(Body))), '\0');
    auto* header = reinterpret_cast<nlmsghdr*>(bytes.data());
    header->nlmsg_len = NLMSG_LENGTH(sizeof(Body));
    header->nlmsg_type = type;
    std::memcpy(NLMSG_DATA(header), &body, sizeof(Body));
    return bytes;
}

QByteArray link(quint16 type, unsigned flags)
{
    ifinfomsg body;
    std::memset(&body, 0, sizeof(body));
    body.ifi_index = 2;
    body.ifi_flags = flags;
    return message(type, body);
}

QByteArray address(quint16 type, unsigned char scope)
{
    ifaddrmsg body;
    std::memset(&body, 0, sizeof(body));
    body.ifa_family = AF_INET;
    body.ifa_scope = scope;
    body.ifa_index = 2;
    return message(type, body);
}

QByteArray route(quint16 type, unsigned char table, unsigned char kind)
{
    rtmsg body;
    std::memset(&body, 0, sizeof(body));
    body.rtm_family = AF_INET;
    body.rtm_table = table;
    body.rtm_type = kind;
    return message(type, body);
}

} // namespace

class tst_KNetworkWatcher : public QObject
{
    Q_OBJECT
private slots:
    void returns_data();
    void returns();
    void ownSocket();
};

// Datagrams of routing messages through a socket pair: which of them tell of
// a network that came back (one signal per burst), and which do not.
void tst_KNetworkWatcher::returns_data()
{
    QTest::addColumn<QList<QByteArray>>("datagrams");
    QTest::addColumn<int>("messages");
    QTest::addColumn<bool>("returned");

    const unsigned running = IFF_UP | IFF_RUNNING;
    QTest::newRow("link up and running")
        << QList<QByteArray>{link(RTM_NEWLINK, running)} << 1 << true;
    QTest::newRow("link up, no carrier")
        << QList<QByteArray>{link(RTM_NEWLINK, IFF_UP)} << 1 << false;
    QTest::newRow("link down") << QList<QByteArray>{link(RTM_NEWLINK, 0)} << 1 << false;
    QTest::newRow("link removed") << QList<QByteArray>{link(RTM_DELLINK, running)} << 1 << false;
    QTest::newRow("loopback up") << QList<QByteArray>{link(RTM_NEWLINK, running | IFF_LOOPBACK)}
                                 << 1 << false;
    QTest::newRow("global address")
        << QList<QByteArray>{address(RTM_NEWADDR, RT_SCOPE_UNIVERSE)} << 1 << true;
    QTest::newRow("link-local address")
        << QList<QByteArray>{address(RTM_NEWADDR, RT_SCOPE_LINK)} << 1 << true;
    QTest::newRow("host address") << QList<QByteArray>{address(RTM_NEWADDR, RT_SCOPE_HOST)} << 1
                                  << false;
    QTest::newRow("address removed")
        << QList<QByteArray>{address(RTM_DELADDR, RT_SCOPE_UNIVERSE)} << 1 << false;
    QTest::newRow("main route") << QList<QByteArray>{route(RTM_NEWROUTE, RT_TABLE_MAIN,
                                                           RTN_UNICAST)}
                                << 1 << true;
    QTest::newRow("local route") << QList<QByteArray>{route(RTM_NEWROUTE, RT_TABLE_LOCAL,
                                                            RTN_LOCAL)}
                                 << 1 << false;
    QTest::newRow("route removed")
        << QList<QByteArray>{route(RTM_DELROUTE, RT_TABLE_MAIN, RTN_UNICAST)} << 1 << false;
    // A link coming up: its messages in one datagram and in several.
    const QByteArray burst = link(RTM_NEWLINK, running) + address(RTM_NEWADDR, RT_SCOPE_UNIVERSE) +
                             route(RTM_NEWROUTE, RT_TABLE_MAIN, RTN_UNICAST);
    QTest::newRow("burst in one datagram") << QList<QByteArray>{burst} << 3 << true;
    QTest::newRow("burst in datagrams")
        << QList<QByteArray>{link(RTM_NEWLINK, running), address(RTM_NEWADDR, RT_SCOPE_UNIVERSE),
                             route(RTM_NEWROUTE, RT_TABLE_MAIN, RTN_UNICAST)}
        << 3 << true;
    // Bad input: cut short, a length beyond the datagram, a payload too short.
    QByteArray cut = link(RTM_NEWLINK, running);
    cut.truncate(int(NLMSG_HDRLEN) + 4);
    QByteArray overlong = link(RTM_NEWLINK, running);
    reinterpret_cast<nlmsghdr*>(overlong.data())->nlmsg_len = 4096;
    QByteArray bare(int(NLMSG_HDRLEN), '\0');
    reinterpret_cast<nlmsghdr*>(bare.data())->nlmsg_len = NLMSG_HDRLEN;
    reinterpret_cast<nlmsghdr*>(bare.data())->nlmsg_type = RTM_NEWROUTE;
    QTest::newRow("cut short") << QList<QByteArray>{cut} << 0 << false;
    QTest::newRow("length beyond") << QList<QByteArray>{overlong} << 0 << false;
    QTest::newRow("no payload") << QList<QByteArray>{bare} << 1 << false;
    QTest::newRow("a few bytes") << QList<QByteArray>{QByteArray("abc")} << 0 << false;
}

void tst_KNetworkWatcher::returns()
{
    QFETCH(QList<QByteArray>, datagrams);
    QFETCH(int, messages);
    QFETCH(bool, returned);

    int pair[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    KNetworkWatcher watcher(pair[0], nullptr);
    QVERIFY(watcher.isWatching());
    QSignalSpy spy(&watcher, &KNetworkWatcher::sigNetworkReturned);
    // What the watcher reads after them tells that it has read them.
    const QByteArray fence = link(RTM_DELLINK, 0);
    for (const QByteArray& datagram : datagrams) {
        QCOMPARE(::send(pair[1], datagram.constData(), size_t(datagram.size()), 0),
                 ssize_t(datagram.size()));
    }
    QCOMPARE(::send(pair[1], fence.constData(), size_t(fence.size()), 0), ssize_t(fence.size()));
    QTRY_COMPARE_WITH_TIMEOUT(watcher.messagesRead(), quint64(messages + 1), 5000);
    if (returned) {
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
    }
    // One burst, one signal; the burst's timer has had its turn.
    QCoreApplication::processEvents();
    QCOMPARE(spy.count(), returned ? 1 : 0);
    ::close(pair[1]);
}

// Its own routing socket opens here (any process may listen to the routing
// groups); without one it would only stay silent.
void tst_KNetworkWatcher::ownSocket()
{
    KNetworkWatcher watcher;
    QVERIFY(watcher.isWatching());
    QCOMPARE(watcher.messagesRead(), quint64(0));
}

CLOUDNOTIFY_TEST_MAIN(tst_KNetworkWatcher)

#include "tst_knetworkwatcher.moc"
