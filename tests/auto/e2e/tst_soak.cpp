// SPDX-License-Identifier: Apache-2.0
// Soak: a long flood of pushes through the library, as a host sees it (the
// manager and one notifier), against the reference server on loopback. Every
// push must reach the notifier exactly once and in order, and be acknowledged
// to the server exactly once and in order, on one connection that stays
// authenticated throughout.
//
// Its own arguments (besides Qt Test's):
//   --pushes=<n>     the size of the flood (default 200000; 100000 under the
//                    sanitizers, which make each push several times slower);
//   --seconds=<s>    instead, flood without end for this long, then stop and
//                    check what was written;
//   --rss-every=<s>  print the progress and the process's resident set size
//                    every <s> seconds (default: only at the start and the
//                    end). The process holds the server as well as the client;
//                    the bookkeeping of the check itself is a few counters.
// "make soak" runs it long.

#include "hostreceiver.h"
#include "testmain.h"

#include "manager/ibusinessnotify.h"
#include "manager/icloudnotifymanager.h"
#include "protocol/messageitem.h"
#include "tools/refserver/kpushserver.h"
#include "tools/refserver/krefserver.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <QtTest>

#include <cstdlib>
#include <cstring>

using cloud_notify::LoginInfo;
using cloud_notify::protocol::MessageItem;
using cloud_notify::refserver::KPushServer;
using cloud_notify::refserver::KRefServer;
using cloud_notify::refserver::RefServerConfig;
using cloud_notify::test::HostReceiver;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kDefaultPushes = 100000;
#else
constexpr qint64 kDefaultPushes = 200000;
#endif
constexpr quint32 kType = 4001;
constexpr int kWait = 10000;
// Without progress for this long the soak has failed.
constexpr qint64 kStallMs = 30000;

qint64 g_pushes = kDefaultPushes;
qint64 g_seconds = 0;
qint64 g_rssEverySeconds = 0;

bool takeArgument(const char* argument)
{
    const auto value = [argument](const char* prefix, qint64& out) {
        const size_t length = std::strlen(prefix);
        if (std::strncmp(argument, prefix, length) != 0) {
            return false;
        }
        out = std::strtoll(argument + length, nullptr, 10);
        return true;
    };
    return value("--pushes=", g_pushes) || value("--seconds=", g_seconds) ||
           value("--rss-every=", g_rssEverySeconds);
}

// The resident set size of this process in KiB, 0 when unknown.
qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray& line : lines) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return 0;
}

LoginInfo soakLoginInfo()
{
    LoginInfo info;
    info.sid = QStringLiteral("soak-session");
    info.deviceId = QStringLiteral("soak-device");
    info.userId = QStringLiteral("4712");
    info.userType = QStringLiteral("1");
    return info;
}

} // namespace

// What the host's notifier gets: the flood's numbers ("flood_seq") must come
// as 0, 1, 2, ...
class SoakReceiver : public QObject
{
    Q_OBJECT
public:
    qint64 received = 0;
    qint64 outOfOrder = 0;

public slots:
    void onMessageReceived(cloud_notify::protocol::MessageItem item)
    {
        if (item.header.value("flood_seq").toLongLong() != received) {
            ++outOfOrder;
        }
        ++received;
    }
};

class TestSoak : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        RefServerConfig config;
        QString error;
        QVERIFY2(m_server.start(config, &error), qPrintable(error));
        m_server.trustCertificateInProcess();
        m_server.writeClientSettings(true);
        m_manager = CloudNotifyManagerInstance();
        QVERIFY(m_manager);
        QVERIFY(m_host.listenTo(m_manager));
        m_notify = m_manager->createBusinessNotify(kType);
        QVERIFY(m_notify);
        QVERIFY(m_notify->connectSignal(
            SIGNAL(sigMessageReceived(cloud_notify::protocol::MessageItem)), &m_receiver,
            SLOT(onMessageReceived(cloud_notify::protocol::MessageItem)), Qt::AutoConnection));
    }

    void cleanupTestCase()
    {
        if (m_manager) {
            m_manager->logout();
            m_manager->freeBusinessNotify(m_notify);
        }
        QCoreApplication::processEvents();
        m_server.stop();
    }

    void everyPushDeliveredAndAcknowledgedOnce()
    {
        KPushServer* push = m_server.push();
        m_manager->login(soakLoginInfo());
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 5, kWait);
        const int accepted = push->connectionsAccepted();

        // What the server wrote and what came back, in order; the counters'
        // connections end with this test.
        QObject scope;
        qint64 written = 0;
        quint64 firstId = 0;
        qint64 acked = 0;
        qint64 acksOutOfOrder = 0;
        connect(push, &KPushServer::pushSent, &scope, [&](int, quint64 msgId, quint32 type) {
            if (type != kType) {
                return;
            }
            if (written == 0) {
                firstId = msgId;
            }
            ++written;
        });
        // Only the flood is pushed on this connection. (The server forgets
        // the type of long-awaited acknowledgements, so it is not checked.)
        connect(push, &KPushServer::ackRecorded, &scope, [&](quint64 msgId) {
            if (msgId != firstId + quint64(acked)) {
                ++acksOutOfOrder;
            }
            ++acked;
        });

        const bool timed = g_seconds > 0;
        const qint64 target = timed ? -1 : g_pushes;
        QVERIFY(target != 0);
        QCOMPARE(push->startFlood(target, kType, 32), 1);
        QElapsedTimer clock;
        clock.start();
        const qint64 rssAtStart = residentKiB();
        qInfo("soak: %s, RSS %lld KiB at the start",
              timed ? qPrintable(QStringLiteral("%1 s").arg(g_seconds))
                    : qPrintable(QStringLiteral("%1 pushes").arg(g_pushes)),
              rssAtStart);

        // Runs until everything written is delivered and acknowledged (and,
        // timed, the time is up), or until nothing moves for kStallMs.
        QEventLoop loop;
        bool stopped = !timed;
        qint64 lastProgress = 0;
        qint64 lastReceived = -1;
        qint64 lastSample = 0;
        QTimer watch;
        watch.setInterval(100);
        connect(&watch, &QTimer::timeout, &scope, [&] {
            const qint64 now = clock.elapsed();
            if (timed && !stopped && now >= g_seconds * 1000) {
                push->stopFloods();
                stopped = true;
            }
            if (m_receiver.received != lastReceived) {
                lastReceived = m_receiver.received;
                lastProgress = now;
            }
            if (g_rssEverySeconds > 0 && now - lastSample >= g_rssEverySeconds * 1000) {
                lastSample = now;
                qInfo("soak: %lld s, written %lld, delivered %lld, acknowledged %lld, RSS %lld KiB",
                      now / 1000, written, m_receiver.received, acked, residentKiB());
            }
            const bool done = stopped && written > 0 && m_receiver.received == written &&
                              acked == written && (timed || written == g_pushes);
            if (done || now - lastProgress > kStallMs || m_manager->status() != 5) {
                loop.quit();
            }
        });
        watch.start();
        loop.exec();
        watch.stop();
        qInfo("soak: %lld pushes in %lld ms, RSS %lld KiB at the end (%lld KiB at the start)",
              written, clock.elapsed(), residentKiB(), rssAtStart);

        QCOMPARE(m_manager->status(), 5);
        if (!timed) {
            QCOMPARE(written, g_pushes);
        }
        QCOMPARE(m_receiver.received, written);
        QCOMPARE(m_receiver.outOfOrder, qint64(0));
        QCOMPARE(acked, written);
        QCOMPARE(acksOutOfOrder, qint64(0));
        // One connection throughout, and no error for the host.
        QCOMPARE(push->connectionsAccepted(), accepted);
        QVERIFY(m_host.errors.isEmpty());
    }

private:
    KRefServer m_server;
    ICloudNotifyManager* m_manager = nullptr;
    IBusinessNotify* m_notify = nullptr;
    HostReceiver m_host;
    SoakReceiver m_receiver;
};

CLOUDNOTIFY_TEST_MAIN_WITH_SETTINGS(TestSoak, {}, takeArgument)

#include "tst_soak.moc"
