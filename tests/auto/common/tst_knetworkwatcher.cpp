// SPDX-License-Identifier: Apache-2.0
#include "common/knetworkwatcher.h"
#include "common/kresumewatcher.h"

#include "knetworkwatchertestaccess.h"
#include "testmain.h"

#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>
#ifdef CLOUDNOTIFY_HAVE_DBUS
#include <QDBusConnection>
#include <QDBusMessage>
#endif

#include <cstring>
#include <vector>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

using cloud_notify::KNetworkWatcher;
using cloud_notify::KNetworkWatcherTestAccess;
using cloud_notify::KResumeWatcher;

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
    void reachability_data();
    void reachability();
    void otherSourcesShareTheBurst();
    void resumeOnPrivateBus();
    void noBus();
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

// QNetworkInformation's levels: 0 unknown, 1 disconnected, 2 local, 3 site,
// 4 online. A rise to site or online from a known level is a return; the
// first report after unknown, a fall, or a rise to local only is not.
void tst_KNetworkWatcher::reachability_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");
    QTest::addColumn<bool>("returned");
    QTest::newRow("disconnected to online") << 1 << 4 << true;
    QTest::newRow("disconnected to site") << 1 << 3 << true;
    QTest::newRow("local to online") << 2 << 4 << true;
    QTest::newRow("site to online") << 3 << 4 << true;
    QTest::newRow("disconnected to local") << 1 << 2 << false;
    QTest::newRow("unknown to online") << 0 << 4 << false;
    QTest::newRow("online to disconnected") << 4 << 1 << false;
    QTest::newRow("online to online") << 4 << 4 << false;
    QTest::newRow("out of range") << 1 << 99 << false;
    QTest::newRow("negative") << -5 << 4 << false;
}

void tst_KNetworkWatcher::reachability()
{
    QFETCH(int, before);
    QFETCH(int, after);
    QFETCH(bool, returned);
    QCOMPARE(KNetworkWatcher::isReachabilityReturn(before, after), returned);
}

// A wake-up from sleep and a rise in reachability go the way of the routing
// messages: one signal per turn of the event loop, however many came.
void tst_KNetworkWatcher::otherSourcesShareTheBurst()
{
    KNetworkWatcher watcher;
    QSignalSpy spy(&watcher, &KNetworkWatcher::sigNetworkReturned);
    KNetworkWatcherTestAccess::onResumed(watcher);
    KNetworkWatcherTestAccess::onResumed(watcher);
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
    QCoreApplication::processEvents();
    QCOMPARE(spy.count(), 1);

    KNetworkWatcherTestAccess::onReachabilityChanged(watcher, 1);
    QCoreApplication::processEvents();
    QCOMPARE(spy.count(), 1);
    KNetworkWatcherTestAccess::onReachabilityChanged(watcher, 4);
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, 5000);
    // Online again without a fall in between is no return.
    KNetworkWatcherTestAccess::onReachabilityChanged(watcher, 4);
    QCoreApplication::processEvents();
    QCOMPARE(spy.count(), 2);
}

// logind's signal on a bus of the test's own (a dbus-daemon with the session
// bus's rules), sent by a connection that owns logind's name: the watcher
// answers PrepareForSleep(false), the end of a sleep, and not its start.
void tst_KNetworkWatcher::resumeOnPrivateBus()
{
#ifndef CLOUDNOTIFY_HAVE_DBUS
    QSKIP("built without Qt's D-Bus module");
#else
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty()) {
        QSKIP("no dbus-daemon");
    }
    QProcess bus;
    bus.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"),
                       QStringLiteral("--nopidfile"), QStringLiteral("--print-address")});
    QVERIFY(bus.waitForStarted(5000));
    const auto stop = qScopeGuard([&bus] {
        bus.kill();
        bus.waitForFinished(5000);
    });
    QTRY_VERIFY_WITH_TIMEOUT(bus.canReadLine(), 5000);
    const QString address = QString::fromUtf8(bus.readLine()).trimmed();
    QVERIFY(!address.isEmpty());

    const QString senderName = QStringLiteral("tst-logind");
    QDBusConnection sender = QDBusConnection::connectToBus(address, senderName);
    const auto closeSender =
        qScopeGuard([&senderName] { QDBusConnection::disconnectFromBus(senderName); });
    QVERIFY(sender.isConnected());
    QVERIFY(sender.registerService(QStringLiteral("org.freedesktop.login1")));

    KResumeWatcher watcher(address, nullptr);
    QVERIFY(watcher.isWatching());
    QSignalSpy resumed(&watcher, &KResumeWatcher::sigResumed);
    auto prepareForSleep = [&sender](bool start) {
        QDBusMessage signal = QDBusMessage::createSignal(
            QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
        signal << start;
        return sender.send(signal);
    };
    QVERIFY(prepareForSleep(true));
    QVERIFY(prepareForSleep(false));
    QVERIFY(resumed.wait(5000));
    QCOMPARE(resumed.count(), 1);
    QVERIFY(prepareForSleep(false));
    QTRY_COMPARE_WITH_TIMEOUT(resumed.count(), 2, 5000);
#endif
}

// No bus at the address: the watcher stays silent.
void tst_KNetworkWatcher::noBus()
{
    const QString path = QDir::temp().filePath(
        QStringLiteral("no-such-bus-%1").arg(QCoreApplication::applicationPid()));
    KResumeWatcher watcher(QStringLiteral("unix:path=") + path, nullptr);
    QVERIFY(!watcher.isWatching());
}

CLOUDNOTIFY_TEST_MAIN(tst_KNetworkWatcher)

#include "tst_knetworkwatcher.moc"
