// SPDX-License-Identifier: Apache-2.0
#include "tools/refserver/kdeadpeerlimit.h"

#include "testmain.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using cloud_notify::refserver::KDeadPeerLimit;

// Sets the limit on one end of a real loopback connection and reads the options back with
// getsockopt(), so the values compared are those the kernel accepted.
class tst_KDeadPeerLimit : public QObject
{
    Q_OBJECT
private slots:
    void optionsOfAcceptedSocket_data();
    void optionsOfAcceptedSocket();
};

// The options as the kernel holds them on a connection the server accepted.
void tst_KDeadPeerLimit::optionsOfAcceptedSocket_data()
{
    QTest::addColumn<int>("seconds");
    QTest::addColumn<int>("keepAlive");
    QTest::addColumn<int>("idle");
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("userTimeoutMs");

    // 0: what a new socket has (the idle time and count stay the system's).
    QTest::newRow("off") << 0 << 0 << -1 << -1 << -1 << 0;
    // Half the limit idle, then three probes: 30 + 3 * 10 = 60 s. For 20 s the interval rounds
    // down, 10 + 3 * 3 = 19, which stays within the limit.
    QTest::newRow("60 s") << 60 << 1 << 30 << 10 << 3 << 60000;
    QTest::newRow("20 s") << 20 << 1 << 10 << 3 << 3 << 20000;
    // Idle time and interval are whole seconds and stay at 1 or more, so the probes alone would
    // need 1 + 3 * 1 = 4 s; the user timeout still holds the exact 1000 ms.
    QTest::newRow("1 s") << 1 << 1 << 1 << 1 << 3 << 1000;
    // Each option has its own ceiling: 32767 s for idle time and interval, 86400000 ms (24 h) for
    // the user timeout. seconds() must still return the 200000 it was given.
    QTest::newRow("a day and more") << 200000 << 1 << 32767 << 32767 << 3 << 86400000;
}

void tst_KDeadPeerLimit::optionsOfAcceptedSocket()
{
    QFETCH(int, seconds);
    QFETCH(int, keepAlive);
    QFETCH(int, idle);
    QFETCH(int, interval);
    QFETCH(int, count);
    QFETCH(int, userTimeoutMs);

    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(server.waitForNewConnection(5000));
    QTcpSocket* accepted = server.nextPendingConnection();
    QVERIFY(accepted);
    // The descriptor stays owned by `accepted`, a child of `server`; both outlive the checks
    // below.
    const int fd = int(accepted->socketDescriptor());
    QVERIFY(KDeadPeerLimit(seconds).apply(fd));

    // A failed getsockopt() gives -2, which no row expects, so it cannot pass for a value.
    auto option = [fd](int level, int name) {
        int value = -1;
        socklen_t size = sizeof(value);
        return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : -2;
    };
    QCOMPARE(option(SOL_SOCKET, SO_KEEPALIVE), keepAlive);
    // -1 in a row means the value belongs to the system and is not compared.
    if (idle >= 0) {
        QCOMPARE(option(IPPROTO_TCP, TCP_KEEPIDLE), idle);
        QCOMPARE(option(IPPROTO_TCP, TCP_KEEPINTVL), interval);
        QCOMPARE(option(IPPROTO_TCP, TCP_KEEPCNT), count);
    }
    QCOMPARE(option(IPPROTO_TCP, TCP_USER_TIMEOUT), userTimeoutMs);
    QCOMPARE(KDeadPeerLimit(seconds).seconds(), seconds);
}

CLOUDNOTIFY_TEST_MAIN(tst_KDeadPeerLimit)

#include "tst_kdeadpeerlimit.moc"
