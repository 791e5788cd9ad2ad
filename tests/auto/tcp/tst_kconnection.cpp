// SPDX-License-Identifier: Apache-2.0
#include "fakepushserver.h"
#include "kconnectiontestaccess.h"
#include "logcapture.h"
#include "testmain.h"
#include "testsettings.h"

#include "discovery/connectionhost.h"
#include "tcp/kconnection.h"
#include "tcp/ktcpbackoffpolicy.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QPointer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <set>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

Q_DECLARE_METATYPE(cloud_notify::TcpLimits)

using cloud_notify::ConnectionHost;
using cloud_notify::HostItem;
using cloud_notify::KConnection;
using cloud_notify::KConnectionTestAccess;
using cloud_notify::TcpKeepAliveSettings;
using cloud_notify::TcpLimits;
using cloud_notify::protocol::FrameFormat;
using cloud_notify::test::debugLogLevel;
using cloud_notify::test::FakePushServer;
using cloud_notify::test::LogCapture;

namespace {

// The limits of the connections a test makes: those of the global row.
TcpLimits g_limits;

// The connection carries bytes and knows no frames; the servers read plain
// frames.
constexpr FrameFormat kFormat = FrameFormat::Plain;

QTimer* reconnectTimer(KConnection& connection)
{
    return KConnectionTestAccess::reconnectTimer(connection);
}

// Looked up anew at each use, because the connection need not have a socket: failureReportedOnce()
// accepts a null result after a failure.
QTcpSocket* socketOf(KConnection& connection)
{
    return connection.findChild<QTcpSocket*>();
}

bool loginServiceOn()
{
    return g_limits.useLoginService;
}

// The reconnect windows a connection with g_limits should walk through.
QList<QPair<int, int>> expectedWindows(int count)
{
    const int base = std::max(g_limits.retryWaitMs, 3000);
    const int maxInterval = g_limits.reconnectMaxIntervalSeconds * 1000;
    QList<QPair<int, int>> windows;
    int low = base;
    int high = 2 * base;
    for (int i = 0; i < count; ++i) {
        windows.append({low, high});
        if (high < maxInterval) {
            low = high;
            high = std::min(2 * high, maxInterval);
        }
    }
    return windows;
}

// A push server on loopback and a connection to it given by the constructor,
// which only a process without the login service uses.
#define DIRECT_CONNECTION(server, connection)                                                      \
    if (loginServiceOn()) {                                                                        \
        QSKIP("needs the constructor's host");                                                     \
    }                                                                                              \
    FakePushServer server(kFormat);                                                                \
    QVERIFY(server.listen());                                                                      \
    KConnection connection(QStringLiteral("127.0.0.1"), server.port(), g_limits)

// A peer on loopback that reads only when told to, for the tests of what the
// connection holds: the accepted socket takes little from the network while
// it does not read.
class RawPeer : public QObject
{
public:
    RawPeer()
    {
        // Port 0 lets the system pick a free port; the tests read it back with serverPort().
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            socket = server.nextPendingConnection();
            // Without a limit Qt would keep pulling bytes into its own buffer even though nobody
            // calls readAll(), and the sender would never see its data held up. With 4096 bytes
            // the buffers fill and the sender's data starts to wait.
            socket->setReadBufferSize(4096);
            connect(socket, &QTcpSocket::readyRead, this, [this] {
                // Until startReading() the notification is ignored and the bytes stay in the
                // socket.
                if (reading) {
                    received += socket->readAll().size();
                }
            });
        });
    }
    // Reads everything that came and that comes from now on.
    void startReading()
    {
        reading = true;
        // 0 removes the limit, so the socket takes whatever the network holds.
        socket->setReadBufferSize(0);
        // Bytes already buffered do not raise readyRead again, so they have to be taken here. The
        // socket must have been accepted before this is called; the tests wait for that.
        received += socket->readAll().size();
    }

    QTcpServer server;
    // Null until the client has been accepted, and null again if the server deletes the socket.
    QPointer<QTcpSocket> socket;
    bool reading = false;
    // Counts bytes only and starts with startReading(); the content is not kept.
    qint64 received = 0;
};

// Every chunk the connection hands up, in order, and whether the failure came
// after all of them.
struct ReadLog
{
    QByteArray all;
    qint64 largest = 0;
    int chunks = 0;
    bool failed = false;
    // Set for good once a chunk arrives after a reported failure.
    bool dataAfterFailure = false;
};

void recordReads(KConnection& connection, ReadLog& log)
{
    QObject::connect(&connection, &KConnection::dataRecieved, [&log](const QByteArray& data) {
        log.all += data;
        log.largest = std::max<qint64>(log.largest, data.size());
        ++log.chunks;
        // Compares with the failure flag as it stands when the chunk arrives, so the order of the
        // two signals is what is recorded.
        log.dataAfterFailure = log.dataAfterFailure || log.failed;
    });
    // A later success does not clear the flag, so a failure in between cannot be hidden.
    QObject::connect(&connection, &KConnection::sigConnectResult,
                     [&log](bool success, int) { log.failed = log.failed || !success; });
}

qint64 readBufferSize()
{
    return g_limits.readBufferSize;
}

int unsentStallTimeoutMs()
{
    return g_limits.unsentStallTimeoutMs;
}

// Bytes that tell their own position (a repeating count).
QByteArray patternBytes(int size)
{
    // The bytes start out undefined; the loop writes each of them.
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        // 251 is a prime, so the pattern does not line up with blocks whose size is a power of
        // two. Losing 65536 bytes, for example, shifts the count by 25, and the comparison fails
        // from there on.
        bytes[i] = char(i % 251);
    }
    return bytes;
}

bool inWindow(int interval, const QPair<int, int>& window)
{
    // Both ends belong to the window, so two neighbouring windows share one value.
    return interval >= window.first && interval <= window.second;
}

// A record valid for an hour with one connector per port on loopback.
ConnectionHost hostRecord(const QList<quint16>& ports)
{
    ConnectionHost host;
    // The connectors keep the order of the ports, which hostHandlerWalkingOrder() depends on.
    for (quint16 port : ports) {
        HostItem item;
        item.ip = QStringLiteral("127.0.0.1");
        item.port = port;
        host.connectors.append(item);
    }
    host.expireTime = quint32(QDateTime::currentSecsSinceEpoch() + 3600);
    return host;
}

// A port on loopback that refuses connections.
quint16 closedPort()
{
    // The system picks a free port, and the local server stops listening when the function
    // returns, so an attempt on that port is refused.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

} // namespace

class TestKConnection : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase_data();
    void init();
    void backOffWindows();
    void backOffIsRandomPerConnection();
    void backOffFollowsPolicy_data();
    void backOffFollowsPolicy();
    void reconnectTwiceStartsOneTimer();
    void networkReturnRestartsWait();
    void networkReturnRestartsStuckAttempt();
    void reconnectTimeoutStartsAttempt();
    void connectKeepsWindowUntilReset();
    void queuedFrameWrittenOnConnect();
    void framesWrittenInOrderWhenConnected();
    void keepAliveOptionsSet_data();
    void keepAliveOptionsSet();
    void emptyFrameRefused();
    void receivedBytesHandedUp();
    void framesSentWhileHandingUp_data();
    void framesSentWhileHandingUp();
    void failureReportedOnce_data();
    void failureReportedOnce();
    void reconnectRightNowWhileConnecting();
    void reconnectRightNowWhenUnconnected();
    void noValidHostReportsHostNotFound_data();
    void noValidHostReportsHostNotFound();
    void readBufferBounded();
    void floodHandedUpInChunks_data();
    void floodHandedUpInChunks();
    void unreadPeerPausesReading();
    void silentPeerGivenUp();
    void hostHandlerWalkingOrder();
    void setHostHandlerIgnoredWithoutHandler();
};

// Every test runs once per set of limits, as the manager reads them from the
// store (saturated into their ranges).
void TestKConnection::initTestCase_data()
{
    QTest::addColumn<TcpLimits>("limits");
    QTest::newRow("login service") << TcpLimits();
    TcpLimits direct;
    direct.useLoginService = false;
    QTest::newRow("direct") << direct;
    // "CldntfyRetryWaitSeconds" 1 (at least 3 s), "tcpReconnectMaxInterval" 61.
    TcpLimits retryWait = direct;
    retryWait.retryWaitMs = 3000;
    retryWait.reconnectMaxIntervalSeconds = 61;
    QTest::newRow("retry wait 1") << retryWait;
    // What the connection holds at the ends of the ranges: a 25-byte read
    // buffer (one frame header), 4 KiB unsent, an hour's wait for the peer.
    TcpLimits limits = direct;
    limits.readBufferSize = 25;
    limits.maxUnsentBytes = 4 * 1024;
    limits.unsentStallTimeoutMs = 3600 * 1000;
    QTest::newRow("limits") << limits;
}

void TestKConnection::init()
{
    QFETCH_GLOBAL(TcpLimits, limits);
    g_limits = limits;
}

void TestKConnection::backOffWindows()
{
    KConnection connection(QStringLiteral("127.0.0.1"), closedPort(), g_limits);
    QTimer* timer = reconnectTimer(connection);
    QVERIFY(timer);
    QVERIFY(timer->isSingleShot());
    const QList<QPair<int, int>> windows = expectedWindows(9);
    for (int i = 0; i < windows.size(); ++i) {
        connection.reconnect();
        QVERIFY(timer->isActive());
        const int interval = timer->interval();
        QVERIFY2(inWindow(interval, windows.at(i)),
                 qPrintable(QStringLiteral("attempt %1: %2 not in [%3, %4]")
                                .arg(i)
                                .arg(interval)
                                .arg(windows.at(i).first)
                                .arg(windows.at(i).second)));
        timer->stop();
    }
    // The count of remaining attempts is not touched by scheduling.
    QCOMPARE(connection.reconnectLeft(), 10);
}

// With the same seed the armed waits are those the back-off policy draws,
// across windows that move up, reach the maximum and start over at a reset.
void TestKConnection::backOffFollowsPolicy_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("resetAfter");
    QTest::newRow("seed 1") << 1u << -1;
    QTest::newRow("seed 42, reset after 4") << 42u << 4;
    QTest::newRow("seed 2^32-1, reset after 9") << 0xFFFFFFFFu << 9;
}

void TestKConnection::backOffFollowsPolicy()
{
    QFETCH(quint32, seed);
    QFETCH(int, resetAfter);
    const QPair<int, int> first = expectedWindows(1).first();
    const quint32 maxMs = quint32(expectedWindows(12).last().second);
    KConnection connection(QStringLiteral("127.0.0.1"), closedPort(), g_limits);
    KConnectionTestAccess::random(connection).seed(seed);
    std::mt19937 random(seed);
    using cloud_notify::KTcpBackoffPolicy;
    KTcpBackoffPolicy::Window window = KTcpBackoffPolicy::initialWindow(quint32(first.first));
    QCOMPARE(window.max, quint32(first.second));
    // The defaults a model of the fleet takes from the policy are the library's.
    if (g_limits.retryWaitMs == TcpLimits().retryWaitMs) {
        QCOMPARE(first.first, KTcpBackoffPolicy::DefaultRetryWaitSeconds * 1000);
    }
    if (g_limits.reconnectMaxIntervalSeconds == TcpLimits().reconnectMaxIntervalSeconds) {
        QCOMPARE(maxMs, quint32(KTcpBackoffPolicy::DefaultMaxIntervalSeconds) * 1000);
    }
    QTimer* timer = reconnectTimer(connection);
    for (int i = 0; i < 14; ++i) {
        if (i == resetAfter) {
            connection.resetRetryInterval();
            window = KTcpBackoffPolicy::initialWindow(quint32(first.first));
        }
        connection.reconnect();
        QVERIFY(timer->isActive());
        QCOMPARE(quint32(timer->interval()), KTcpBackoffPolicy::nextWait(window, maxMs, random));
        timer->stop();
    }
}

void TestKConnection::backOffIsRandomPerConnection()
{
    const QPair<int, int> first = expectedWindows(1).first();
    std::set<int> seen;
    for (int i = 0; i < 40; ++i) {
        KConnection connection(QStringLiteral("127.0.0.1"), 1, g_limits);
        connection.reconnect();
        const int interval = reconnectTimer(connection)->interval();
        QVERIFY(inWindow(interval, first));
        seen.insert(interval);
    }
    QVERIFY2(seen.size() > 1, "every connection drew the same interval");
}

void TestKConnection::reconnectTwiceStartsOneTimer()
{
    LogCapture log;
    KConnection connection(QStringLiteral("127.0.0.1"), closedPort(), g_limits);
    QTimer* timer = reconnectTimer(connection);
    const QList<QPair<int, int>> windows = expectedWindows(2);

    connection.reconnect();
    const int interval = timer->interval();
    connection.reconnect();
    QVERIFY(log.contains(QStringLiteral("Last reconnect task is active, waiting for timeout")));
    QCOMPARE(timer->interval(), interval);
    QVERIFY(timer->isActive());

    // The second call did not move the window: the next draw is from the second one.
    timer->stop();
    connection.reconnect();
    QVERIFY(inWindow(timer->interval(), windows.at(1)));
}

// The machine's network comes back while the connection waits to reconnect:
// however far the window had grown, the wait is drawn from the first step
// (half the base wait to the base wait), the draw the policy makes with the
// connection's random source, and a failure after it draws from the first
// window again. Without a wait nothing changes.
void TestKConnection::networkReturnRestartsWait()
{
    KConnection connection(QStringLiteral("127.0.0.1"), closedPort(), g_limits);
    QTimer* timer = reconnectTimer(connection);
    cloud_notify::KNetworkWatcher* watcher = KConnectionTestAccess::networkWatcher(connection);
    QVERIFY(watcher);
    const QList<QPair<int, int>> windows = expectedWindows(5);

    emit watcher->sigNetworkReturned();
    QVERIFY(!timer->isActive());

    for (int i = 0; i < 4; ++i) {
        timer->stop();
        connection.reconnect();
    }
    QVERIFY(inWindow(timer->interval(), windows.at(3)));
    const int base = windows.at(0).first;
    for (quint32 seed : {1u, 7u, 0xFFFFFFFFu}) {
        KConnectionTestAccess::random(connection).seed(seed);
        std::mt19937 random(seed);
        emit watcher->sigNetworkReturned();
        QVERIFY(timer->isActive());
        QVERIFY(timer->isSingleShot());
        QVERIFY2(inWindow(timer->interval(), {base / 2, base}),
                 qPrintable(QString::number(timer->interval())));
        QCOMPARE(quint32(timer->interval()),
                 cloud_notify::KTcpBackoffPolicy::networkReturnWait(quint32(base), random));
    }
    timer->stop();
    connection.reconnect();
    QVERIFY(inWindow(timer->interval(), windows.at(0)));
    timer->stop();
    connection.reconnect();
    QVERIFY(inWindow(timer->interval(), windows.at(1)));
}

// An attempt whose SYN goes unanswered (a listener with a full accept
// queue drops it, as a link that went away would) is started over when the
// network returns, once it is AttemptRestartMs old; a younger one is left.
void TestKConnection::networkReturnRestartsStuckAttempt()
{
    if (loginServiceOn()) {
        QSKIP("needs the constructor's host");
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(listener >= 0);
    const auto closeListener = qScopeGuard([listener] { ::close(listener); });
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    QCOMPARE(::listen(listener, 0), 0);
    socklen_t length = sizeof(address);
    QCOMPARE(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const quint16 port = ntohs(address.sin_port);
    // Connections that fill the accept queue, never accepted, until one is
    // left unanswered.
    std::vector<std::unique_ptr<QTcpSocket>> fillers;
    bool full = false;
    for (int i = 0; i < 8 && !full; ++i) {
        fillers.push_back(std::make_unique<QTcpSocket>());
        fillers.back()->connectToHost(QHostAddress::LocalHost, port);
        full = !fillers.back()->waitForConnected(500);
    }
    QVERIFY(full);

    KConnection connection(QStringLiteral("127.0.0.1"), port, g_limits);
    QSignalSpy begin(&connection, &KConnection::sigBeginConnect);
    QSignalSpy result(&connection, &KConnection::sigConnectResult);
    connection.connectToServer();
    QCOMPARE(begin.size(), 1);
    QTRY_COMPARE(connection.socketState(), QAbstractSocket::ConnectingState);
    cloud_notify::KNetworkWatcher* watcher = KConnectionTestAccess::networkWatcher(connection);
    emit watcher->sigNetworkReturned();
    QCOMPARE(begin.size(), 1);
    // Old enough, it is given up for a new one, without a failure reported.
    QTRY_VERIFY_WITH_TIMEOUT((emit watcher->sigNetworkReturned(), begin.size() == 2),
                             int(KConnection::AttemptRestartMs) + 3000);
    QVERIFY(result.isEmpty());
    QVERIFY(!reconnectTimer(connection)->isActive());
}

void TestKConnection::reconnectTimeoutStartsAttempt()
{
    DIRECT_CONNECTION(server, connection);
    QSignalSpy begin(&connection, &KConnection::sigBeginConnect);
    QSignalSpy result(&connection, &KConnection::sigConnectResult);
    connection.reconnect();
    QTimer* timer = reconnectTimer(connection);
    QVERIFY(timer->isActive());
    // The armed attempt is spent as its firing would.
    timer->stop();
    // Calling the handler directly saves waiting out the interval, which is 3 s at the least.
    KConnectionTestAccess::onReconnectTimeout(connection);
    QCOMPARE(begin.count(), 1);
    // The count starts at 10, as backOffWindows() shows; arming the timer leaves it alone and the
    // attempt itself takes one off.
    QCOMPARE(connection.reconnectLeft(), 9);
    QVERIFY(result.wait(5000));
    QCOMPARE(result.first().at(0).toBool(), true);
    QVERIFY(connection.isConnected());
    QCOMPARE(connection.host(), QStringLiteral("127.0.0.1"));
    QCOMPARE(connection.port(), server.port());
}

void TestKConnection::connectKeepsWindowUntilReset()
{
    // A connection that is made does not start the waits over: a server that
    // accepts and then closes or refuses the client gets ever longer waits.
    // Only resetRetryInterval() (the channel calls it once authenticated)
    // goes back to the smallest window.
    DIRECT_CONNECTION(server, connection);
    QTimer* timer = reconnectTimer(connection);
    const QList<QPair<int, int>> windows = expectedWindows(5);
    // These three draws use up windows 0 to 2, so the next one has to come from window 3.
    for (int i = 0; i < 3; ++i) {
        connection.reconnect();
        timer->stop();
    }
    QSignalSpy result(&connection, &KConnection::sigConnectResult);
    connection.connectToServer();
    QVERIFY(result.wait(5000));
    QVERIFY(result.first().at(0).toBool());

    connection.reconnect();
    // Had the success started the waits over, this draw would come from window 0: with the
    // defaults 10-20 s instead of 80-160 s.
    QVERIFY(inWindow(timer->interval(), windows.at(3)));
    timer->stop();
    connection.reconnect();
    QVERIFY(inWindow(timer->interval(), windows.at(4)));

    timer->stop();
    // Two draws follow, to show that the growth starts over as well: window 0 first, then window
    // 1.
    connection.resetRetryInterval();
    connection.reconnect();
    QVERIFY(inWindow(timer->interval(), windows.at(0)));
    timer->stop();
    connection.reconnect();
    QVERIFY(inWindow(timer->interval(), windows.at(1)));
}

void TestKConnection::queuedFrameWrittenOnConnect()
{
    DIRECT_CONNECTION(server, connection);
    QByteArray first;
    cloud_notify::protocol::Message(kFormat, 7171, 0, QByteArray()).serialize(first);
    QByteArray second;
    cloud_notify::protocol::Message(kFormat, 3001, 42, QByteArrayLiteral("body")).serialize(second);
    // Accepted although nothing is connected yet; the frame has to wait inside the connection.
    QVERIFY(connection.send(first));

    // When the success is reported, the queued frame is already in the socket;
    // a frame sent from there goes behind it.
    qint64 pendingAtResult = -1;
    connect(&connection, &KConnection::sigConnectResult, this, [&](bool success, int) {
        if (success) {
            // Read inside the signal and before the second send. A moment later the event loop
            // would start draining the socket and the number would say nothing.
            pendingAtResult = socketOf(connection)->bytesToWrite();
            connection.send(second);
        }
    });
    connection.connectToServer();
    QTRY_COMPARE_WITH_TIMEOUT(server.frames().size(), 2, 5000);
    QCOMPARE(pendingAtResult, qint64(first.size()));
    // Comparing the raw bytes shows the order of the two frames as well as their content.
    QCOMPARE(server.received(), first + second);
}

void TestKConnection::framesWrittenInOrderWhenConnected()
{
    DIRECT_CONNECTION(server, connection);
    QSignalSpy result(&connection, &KConnection::sigConnectResult);
    connection.connectToServer();
    QVERIFY(result.wait(5000));
    QByteArray expected;
    // Identifiers and body sizes, 100 to 2000 bytes, differ from frame to frame, so a swapped,
    // lost or repeated frame changes the byte stream.
    for (quint64 id = 1; id <= 20; ++id) {
        QByteArray frame;
        cloud_notify::protocol::Message(kFormat, 3000, id, QByteArray(int(id) * 100, 'x'))
            .serialize(frame);
        QVERIFY(connection.send(frame));
        expected += frame;
    }
    QTRY_COMPARE_WITH_TIMEOUT(server.frames().size(), 20, 5000);
    QCOMPARE(server.received(), expected);
    // Connected: a second connectToServer() changes nothing.
    QSignalSpy begin(&connection, &KConnection::sigBeginConnect);
    connection.connectToServer();
    QCOMPARE(begin.count(), 0);
}

void TestKConnection::keepAliveOptionsSet_data()
{
    // The keep-alive settings of the connection; a count or time-out of 0 is
    // the value a new socket has. (How the store's values are saturated is the
    // manager's settings reader's test.)
    QTest::addColumn<int>("idle");
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("userTimeoutMs");
    QTest::newRow("defaults") << 120 << 120 << 0 << 0;
    QTest::newRow("fast") << 20 << 10 << 3 << 50000;
    QTest::newRow("count only") << 120 << 120 << 4 << 0;
    QTest::newRow("smallest") << 1 << 1 << 1 << 1000;
    QTest::newRow("largest") << 32767 << 32767 << 127 << 86400000;
}

void TestKConnection::keepAliveOptionsSet()
{
    QFETCH(int, idle);
    QFETCH(int, interval);
    QFETCH(int, count);
    QFETCH(int, userTimeoutMs);
    g_limits.keepAlive = TcpKeepAliveSettings{idle, interval, count, userTimeoutMs};

    // What a new socket of this system has where the settings leave it.
    const int plain = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(plain >= 0);
    int systemCount = 0;
    socklen_t length = sizeof(systemCount);
    QCOMPARE(::getsockopt(plain, IPPROTO_TCP, TCP_KEEPCNT, &systemCount, &length), 0);
    ::close(plain);

    DIRECT_CONNECTION(server, connection);
    QSignalSpy result(&connection, &KConnection::sigConnectResult);
    connection.connectToServer();
    QVERIFY(result.wait(5000));
    QTcpSocket* socket = socketOf(connection);
    QVERIFY(socket);
    const int fd = int(socket->socketDescriptor());
    QVERIFY(fd >= 0);
    auto option = [fd](int level, int name) {
        int value = -1;
        socklen_t size = sizeof(value);
        return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
    };
    QCOMPARE(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    QCOMPARE(option(IPPROTO_TCP, TCP_KEEPIDLE), idle);
    QCOMPARE(option(IPPROTO_TCP, TCP_KEEPINTVL), interval);
    QCOMPARE(option(IPPROTO_TCP, TCP_KEEPCNT), count ? count : systemCount);
    QCOMPARE(option(IPPROTO_TCP, TCP_USER_TIMEOUT), userTimeoutMs);
}

void TestKConnection::emptyFrameRefused()
{
    DIRECT_CONNECTION(server, connection);
    // Checked before and after connecting, because a frame is queued in one state and written to
    // the socket in the other.
    QVERIFY(!connection.send(QByteArray()));
    QSignalSpy result(&connection, &KConnection::sigConnectResult);
    connection.connectToServer();
    QVERIFY(result.wait(5000));
    QVERIFY(!connection.send(QByteArray()));
    // Shows that the refusals did no harm to the connection; the server must have received exactly
    // this one byte.
    QVERIFY(connection.send(QByteArrayLiteral("x")));
    QTRY_COMPARE_WITH_TIMEOUT(server.received(), QByteArrayLiteral("x"), 5000);
}

void TestKConnection::receivedBytesHandedUp()
{
    DIRECT_CONNECTION(server, connection);
    QSignalSpy result(&connection, &KConnection::sigConnectResult);
    QSignalSpy data(&connection, &KConnection::dataRecieved);
    connection.connectToServer();
    QVERIFY(result.wait(5000));
    QTRY_VERIFY_WITH_TIMEOUT(server.hasClient(), 5000);
    // The length is given because the data starts with a zero byte, at which the constructor would
    // otherwise stop. The 22 bytes are three control bytes and 19 characters.
    const QByteArray bytes("\x00\x01\x02 not a frame at all", 22);
    server.sendRaw(bytes);
    QByteArray all;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            // The condition is evaluated again at each poll, so the buffer starts empty each time.
            // Otherwise chunks already seen would be added twice.
            all.clear();
            for (const QList<QVariant>& args : qAsConst(data)) {
                all += args.at(0).toByteArray();
            }
            return all.size() >= bytes.size();
        }(),
        5000);
    QCOMPARE(all, bytes);
}

void TestKConnection::framesSentWhileHandingUp_data()
{
    // What a receiver of each chunk sends: `perChunk` frames, then, with
    // `closeInside`, it closes the connection.
    QTest::addColumn<int>("perChunk");
    QTest::addColumn<bool>("closeInside");
    QTest::newRow("one frame per chunk") << 1 << false;
    QTest::newRow("several frames per chunk") << 5 << false;
    QTest::newRow("frames, then closed inside") << 3 << true;
}

void TestKConnection::framesSentWhileHandingUp()
{
    QFETCH(int, perChunk);
    QFETCH(bool, closeInside);
    DIRECT_CONNECTION(server, connection);
    QSignalSpy result(&connection, &KConnection::sigConnectResult);
    connection.connectToServer();
    QVERIFY(result.wait(5000));
    QTRY_VERIFY_WITH_TIMEOUT(server.hasClient(), 5000);

    QByteArray expected;
    quint64 nextId = 1;
    bool closed = false;
    auto frameOf = [](quint64 id) {
        QByteArray frame;
        cloud_notify::protocol::Message(kFormat, 7168, id, QByteArray()).serialize(frame);
        return frame;
    };
    connect(&connection, &KConnection::dataRecieved, this, [&](const QByteArray&) {
        if (closed) {
            return;
        }
        const qint64 before = connection.unsentBytes();
        qint64 sent = 0;
        for (int i = 0; i < perChunk; ++i) {
            const QByteArray frame = frameOf(nextId++);
            QVERIFY(connection.send(frame));
            expected += frame;
            sent += frame.size();
        }
        // Counted as unsent from the moment they are sent.
        QVERIFY(connection.unsentBytes() >= before + sent);
        if (closeInside) {
            closed = true;
            connection.close();
        }
    });
    server.sendRaw(QByteArray("first chunk"));
    QTRY_COMPARE_WITH_TIMEOUT(server.received().size(), expected.size(), 5000);
    if (!closeInside) {
        // A frame sent outside a chunk goes after those of the chunks before it.
        server.sendRaw(QByteArray("second chunk"));
        QTRY_COMPARE_WITH_TIMEOUT(server.received().size(), expected.size(), 5000);
        const QByteArray outside = frameOf(nextId++);
        QVERIFY(connection.send(outside));
        expected += outside;
        QTRY_COMPARE_WITH_TIMEOUT(server.received().size(), expected.size(), 5000);
    }
    QCOMPARE(server.received(), expected);
}

void TestKConnection::failureReportedOnce_data()
{
    QTest::addColumn<bool>("refused");
    QTest::newRow("connection refused") << true;
    QTest::newRow("closed by the server") << false;
}

void TestKConnection::failureReportedOnce()
{
    if (loginServiceOn()) {
        QSKIP("needs the constructor's host");
    }
    QFETCH(bool, refused);
    FakePushServer server(kFormat);
    QVERIFY(server.listen());
    const quint16 port = refused ? closedPort() : server.port();
    KConnection connection(QStringLiteral("127.0.0.1"), port, g_limits);
    QSignalSpy result(&connection, &KConnection::sigConnectResult);
    connection.connectToServer();
    if (refused) {
        QVERIFY(result.wait(5000));
        QCOMPARE(result.first().at(0).toBool(), false);
        QCOMPARE(result.first().at(1).toInt(), int(QAbstractSocket::ConnectionRefusedError));
    } else {
        QVERIFY(result.wait(5000));
        QVERIFY(result.first().at(0).toBool());
        QTRY_VERIFY_WITH_TIMEOUT(server.hasClient(), 5000);
        result.clear();
        server.closeClient();
        QVERIFY(result.wait(5000));
        QCOMPARE(result.first().at(0).toBool(), false);
        QCOMPARE(result.first().at(1).toInt(), int(QAbstractSocket::RemoteHostClosedError));
    }
    QVERIFY(!connection.isConnected());
    QCOMPARE(connection.socketState(), 0);
    // Nothing more arrives for the same failure.
    QTest::qWait(100);
    QCOMPARE(result.count(), 1);
    QVERIFY(!socketOf(connection) ||
            socketOf(connection)->state() == QAbstractSocket::UnconnectedState);
}

void TestKConnection::reconnectRightNowWhileConnecting()
{
    DIRECT_CONNECTION(server, connection);
    QSignalSpy begin(&connection, &KConnection::sigBeginConnect);
    QSignalSpy result(&connection, &KConnection::sigConnectResult);
    connection.connectToServer();
    // The event loop has not run since the call, so the attempt is still in progress here.
    QVERIFY(connection.socketState() != 0);
    // Must leave the running attempt alone: one sigBeginConnect, one result and, after the short
    // wait below, one connection at the server.
    connection.reconnectRightNow();
    QCOMPARE(begin.count(), 1);
    QVERIFY(result.wait(5000));
    QVERIFY(result.first().at(0).toBool());
    QTest::qWait(50);
    QCOMPARE(server.connectionCount(), 1);
    QCOMPARE(result.count(), 1);
}

void TestKConnection::reconnectRightNowWhenUnconnected()
{
    DIRECT_CONNECTION(server, connection);
    QTimer* timer = reconnectTimer(connection);
    QElapsedTimer armed;
    // Started before the timer is armed, so the elapsed time is never less than the age of the
    // timer.
    armed.start();
    connection.reconnect();
    QVERIFY(timer->isActive());
    QSignalSpy begin(&connection, &KConnection::sigBeginConnect);
    QSignalSpy result(&connection, &KConnection::sigConnectResult);
    // Starts the attempt at once, although a later one is already armed.
    connection.reconnectRightNow();
    QCOMPARE(begin.count(), 1);
    QVERIFY(timer->isActive());
    QVERIFY(result.wait(5000));
    QVERIFY(result.first().at(0).toBool());
    // The pending timer keeps running through the success, until its own
    // interval (3 s at the least) is over.
    QVERIFY2(timer->isActive() || armed.elapsed() >= timer->interval(),
             qPrintable(QString::number(armed.elapsed())));
}

void TestKConnection::noValidHostReportsHostNotFound_data()
{
    QTest::addColumn<int>("kind");
    // Kind 0 sets no record at all, kind 1 sets one whose time is over, and kind 2 sets a current
    // record whose only entry has no address.
    QTest::newRow("no record") << 0;
    QTest::newRow("expired record") << 1;
    QTest::newRow("unusable entry") << 2;
}

void TestKConnection::noValidHostReportsHostNotFound()
{
    if (!loginServiceOn()) {
        QSKIP("needs the host handler");
    }
    QFETCH(int, kind);
    FakePushServer server(kFormat);
    QVERIFY(server.listen());
    KConnection connection(QString(), 0, g_limits);
    if (kind == 1) {
        ConnectionHost host = hostRecord({server.port()});
        host.expireTime = quint32(QDateTime::currentSecsSinceEpoch() - 1);
        connection.setHostHandler(host);
    } else if (kind == 2) {
        ConnectionHost host = hostRecord({server.port()});
        host.connectors.first().ip.clear();
        connection.setHostHandler(host);
    }
    QSignalSpy begin(&connection, &KConnection::sigBeginConnect);
    QSignalSpy result(&connection, &KConnection::sigConnectResult);
    connection.connectToServer();
    QCOMPARE(result.count(), 1);
    QCOMPARE(result.first().at(0).toBool(), false);
    QCOMPARE(result.first().at(1).toInt(), int(QAbstractSocket::HostNotFoundError));
    QCOMPARE(begin.count(), 0);
    QTest::qWait(50);
    QCOMPARE(server.connectionCount(), 0);
    QCOMPARE(result.count(), 1);
}

void TestKConnection::hostHandlerWalkingOrder()
{
    if (!loginServiceOn()) {
        QSKIP("needs the host handler");
    }
    FakePushServer servers[3] = {FakePushServer(kFormat), FakePushServer(kFormat),
                                 FakePushServer(kFormat)};
    QList<quint16> ports;
    for (FakePushServer& server : servers) {
        QVERIFY(server.listen());
        ports.append(server.port());
    }
    KConnection connection(QString(), 0, g_limits);
    connection.setHostHandler(hostRecord(ports));
    QSignalSpy result(&connection, &KConnection::sigConnectResult);

    // Position 0: the first attempt goes to the second entry, then on in order.
    const int expectedOrder[] = {1, 2, 0, 1, 2};
    int attempt = 0;
    for (int index : expectedOrder) {
        result.clear();
        connection.connectToServer();
        QCOMPARE(connection.port(), ports.at(index));
        QVERIFY(result.wait(5000));
        QVERIFY(result.first().at(0).toBool());
        QTRY_COMPARE_WITH_TIMEOUT(servers[index].connectionCount(), 1 + attempt / 3, 5000);
        // The server drops the client; the next attempt moves on.
        result.clear();
        servers[index].closeClient();
        QVERIFY(result.wait(5000));
        QCOMPARE(result.first().at(0).toBool(), false);
        ++attempt;
    }
    QCOMPARE(servers[0].connectionCount(), 1);
    QCOMPARE(servers[1].connectionCount(), 2);
    QCOMPARE(servers[2].connectionCount(), 2);
}

void TestKConnection::setHostHandlerIgnoredWithoutHandler()
{
    if (loginServiceOn()) {
        QSKIP("needs the constructor's host");
    }
    FakePushServer server(kFormat);
    QVERIFY(server.listen());
    FakePushServer other(kFormat);
    QVERIFY(other.listen());
    KConnection connection(QStringLiteral("127.0.0.1"), server.port(), g_limits);
    connection.setHostHandler(hostRecord({other.port()}));
    QSignalSpy result(&connection, &KConnection::sigConnectResult);
    connection.connectToServer();
    QVERIFY(result.wait(5000));
    QVERIFY(result.first().at(0).toBool());
    QCOMPARE(connection.port(), server.port());
    QTRY_COMPARE_WITH_TIMEOUT(server.connectionCount(), 1, 5000);
    QCOMPARE(other.connectionCount(), 0);
}

void TestKConnection::readBufferBounded()
{
    DIRECT_CONNECTION(server, connection);
    QSignalSpy result(&connection, &KConnection::sigConnectResult);
    connection.connectToServer();
    QVERIFY(result.wait(5000));
    // A Qt socket starts with a read buffer limit of 0, meaning none, so a match below shows that
    // the connection set the limit.
    QVERIFY(socketOf(connection));
    // "readBufferSize", 256 KiB by default, never below a frame header.
    QCOMPARE(socketOf(connection)->readBufferSize(), readBufferSize());
}

void TestKConnection::floodHandedUpInChunks_data()
{
    QTest::addColumn<bool>("closeAfter");
    QTest::newRow("connection kept") << false;
    QTest::newRow("closed right after") << true;
}

void TestKConnection::floodHandedUpInChunks()
{
    // Far more than the socket's read buffer, written at once: handed up a
    // bounded chunk per turn of the event loop, all of it, in order; when the
    // peer closes right after, the failure comes after the last byte.
    QFETCH(bool, closeAfter);
    DIRECT_CONNECTION(server, connection);
    ReadLog log;
    // Attached before connecting, so no chunk can be missed.
    recordReads(connection, log);
    QSignalSpy result(&connection, &KConnection::sigConnectResult);
    connection.connectToServer();
    QVERIFY(result.wait(5000));
    QTRY_VERIFY_WITH_TIMEOUT(server.hasClient(), 5000);
    // A stored buffer size below the chunk size lowers the bound, since the socket never holds
    // more than its buffer.
    const qint64 chunk = std::min(KConnection::ReadChunkBytes, readBufferSize());
    // The second limit keeps the run short with a tiny buffer: a chunk of 25 bytes gives 100017
    // bytes instead of 3 MiB. The extra 17 bytes leave a last chunk that is not full.
    const QByteArray bytes =
        patternBytes(int(std::min<qint64>(3 * 1024 * 1024, 4000 * chunk)) + 17);
    server.sendRaw(bytes); // written to the system at once
    if (closeAfter) {
        server.closeClient();
        // Waits for the failure alone. It must come after the last byte, so the size check below
        // would catch anything still missing.
        QTRY_VERIFY_WITH_TIMEOUT(log.failed, 10000);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(log.all.size(), bytes.size(), 10000);
    }
    QCOMPARE(log.all.size(), bytes.size());
    QVERIFY(log.all == bytes);
    QVERIFY(!log.dataAfterFailure);
    QVERIFY(log.largest <= chunk);
    // At least one chunk more than the full ones: 100017 bytes in chunks of 25 take 4001, and the
    // division gives 4000.
    QVERIFY(log.chunks > bytes.size() / chunk);
    QCOMPARE(connection.isConnected(), !closeAfter);
}

void TestKConnection::unreadPeerPausesReading()
{
    if (loginServiceOn()) {
        QSKIP("needs the constructor's host");
    }
    RawPeer peer;
    KConnection connection(QStringLiteral("127.0.0.1"), peer.server.serverPort(), g_limits);
    ReadLog log;
    recordReads(connection, log);
    QSignalSpy result(&connection, &KConnection::sigConnectResult);
    connection.connectToServer();
    QVERIFY(result.wait(5000));
    QTRY_VERIFY_WITH_TIMEOUT(peer.socket, 5000);

    // Far more than "maxUnsentBytes" waits for a peer that reads nothing:
    // what it sends is not read.
    const QByteArray frame(64 * 1024, 'u');
    for (int i = 0; i < 128; ++i) {
        QVERIFY(connection.send(frame));
    }
    peer.socket->write("sent while the client waits");
    QTRY_VERIFY_WITH_TIMEOUT(connection.isReadingPaused(), 5000);
    QTimer* stall = KConnectionTestAccess::unsentStallTimer(connection);
    QVERIFY(stall->isActive());
    QVERIFY(stall->isSingleShot());
    QCOMPARE(stall->interval(), unsentStallTimeoutMs());
    QSignalSpy reads(&connection, &KConnection::dataRecieved);
    QVERIFY(!reads.wait(100));
    QVERIFY(log.all.isEmpty());

    // Once the peer takes it, reading resumes and what it sent arrives.
    peer.startReading();
    QTRY_COMPARE_WITH_TIMEOUT(log.all, QByteArray("sent while the client waits"), 10000);
    QVERIFY(!connection.isReadingPaused());
    QVERIFY(!stall->isActive());
    QTRY_COMPARE_WITH_TIMEOUT(peer.received, qint64(128) * frame.size(), 10000);
    QVERIFY(connection.isConnected());
    QVERIFY(!log.failed);
}

void TestKConnection::silentPeerGivenUp()
{
    if (loginServiceOn()) {
        QSKIP("needs the constructor's host");
    }
    RawPeer peer;
    KConnection connection(QStringLiteral("127.0.0.1"), peer.server.serverPort(), g_limits);
    QSignalSpy result(&connection, &KConnection::sigConnectResult);
    connection.connectToServer();
    QVERIFY(result.wait(5000));
    QTRY_VERIFY_WITH_TIMEOUT(peer.socket, 5000);
    const QByteArray frame(64 * 1024, 's');
    for (int i = 0; i < 128; ++i) {
        QVERIFY(connection.send(frame));
    }
    peer.socket->write("x");
    QTRY_VERIFY_WITH_TIMEOUT(connection.isReadingPaused(), 5000);
    // The peer takes nothing for the whole wait: one failure, a time-out.
    result.clear();
    KConnectionTestAccess::onUnsentStallTimeout(connection);
    QCOMPARE(result.count(), 1);
    QCOMPARE(result.first().at(0).toBool(), false);
    QCOMPARE(result.first().at(1).toInt(), int(QAbstractSocket::SocketTimeoutError));
    QVERIFY(!connection.isConnected());
    QVERIFY(!connection.isReadingPaused());
    QVERIFY(!KConnectionTestAccess::unsentStallTimer(connection)->isActive());
    QCOMPARE(connection.unsentBytes(), qint64(0));
    // And it reconnects as after any failure.
    connection.reconnect();
    QVERIFY(reconnectTimer(connection)->isActive());
    QVERIFY(!result.wait(100));
}

CLOUDNOTIFY_TEST_MAIN_WITH_SETTINGS(TestKConnection, {debugLogLevel()})
#include "tst_kconnection.moc"
