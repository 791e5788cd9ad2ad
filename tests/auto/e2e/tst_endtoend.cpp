// SPDX-License-Identifier: Apache-2.0
// The library as a host sees it, against the reference server on loopback:
// the host reaches the library only through CloudNotifyManagerInstance(),
// ICloudNotifyManager and IBusinessNotify. Where a timer of the library runs
// for seconds, the test checks its armed interval and fires its slot instead
// of waiting; only for that, and to see when a heartbeat's answer is read, it
// reaches the channel behind the manager.

#include "checked.h"
#include "hostpushes.h"
#include "hostreceiver.h"
#include "kcloudnotifymanagertestaccess.h"
#include "kcloudnotifytestaccess.h"
#include "kconnectiontestaccess.h"
#include "testmain.h"
#include "testsettings.h"

#include "channel/kcloudnotifybase.h"
#include "common/config.h"
#include "manager/ibusinessnotify.h"
#include "manager/icloudnotifymanager.h"
#include "manager/kcloudnotifymanager.h"
#include "manager/kcloudnotifymanagerprivate.h"
#include "protocol/frameformat.h"
#include "protocol/message.h"
#include "tcp/kcloudnotify.h"
#include "tcp/kconnection.h"
#include "tools/refserver/cipherspec.h"
#include "tools/refserver/kloginendpoint.h"
#include "tools/refserver/kpushserver.h"
#include "tools/refserver/krefserver.h"

#include <QPointer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTimer>

#include <algorithm>

using cloud_notify::KCloudNotify;
using cloud_notify::KCloudNotifyBase;
using cloud_notify::KCloudNotifyManager;
using cloud_notify::KCloudNotifyManagerTestAccess;
using cloud_notify::KCloudNotifyTestAccess;
using cloud_notify::KConnectionTestAccess;
using cloud_notify::LoginInfo;
using cloud_notify::protocol::MessageItem;
using cloud_notify::refserver::BadHeader;
using cloud_notify::refserver::CipherSpec;
using cloud_notify::refserver::KPushServer;
using cloud_notify::refserver::KRefServer;
using cloud_notify::refserver::PushFaults;
using cloud_notify::refserver::RefServerConfig;
using cloud_notify::test::fileUpdateItem;
using cloud_notify::test::HostReceiver;
using cloud_notify::test::pushAlternately;
using cloud_notify::test::storedInt;
using cloud_notify::test::writeSetting;

Q_DECLARE_METATYPE(BadHeader)

namespace {

constexpr int kWait = 10000;
// A flood the client works through (or stops reading) before going on.
constexpr int kFloodWait = 60000;
constexpr quint32 kTypeA = 3001;
constexpr quint32 kTypeB = 3002;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The window of the reconnect wait after `failures` waits since the last
// authentication, with the retry base (10 s) and the longest wait (600 s) of
// this suite.
QPair<int, int> reconnectWindow(int failures)
{
    int low = 10000;
    int high = 20000;
    for (int i = 0; i < failures; ++i) {
        if (high < 600000) {
            low = high;
            high = std::min(2 * high, 600000);
        }
    }
    return {low, high};
}

LoginInfo hostLoginInfo()
{
    LoginInfo info;
    info.sid = QStringLiteral("e2e-session");
    info.sids = QStringLiteral("e2e-session-2");
    info.deviceId = QStringLiteral("e2e-device");
    info.clientVersion = QStringLiteral("12.1.0");
    info.clientChannel = QStringLiteral("e2e");
    info.userId = QStringLiteral("4711");
    info.userType = QStringLiteral("1");
    info.accountDeviceId = QStringLiteral("acc-device");
    info.accountDeviceName = QStringLiteral("e2e host");
    info.roamingDeviceId = QStringLiteral("roaming-device");
    return info;
}

// Channel security is read once per process, by the manager (which takes the
// frame format from it) and by the login service, so CTest runs the executable
// once with it off (the default stored below) and with
// "--setting=vevavivodova/enableCloudChannelSecurity=true", together with
// further read-once settings as "--setting=<path>=<value>". The cipher the
// reference server hands out is a row of the whole suite.
const QString kSecuritySetting = QStringLiteral("vevavivodova/enableCloudChannelSecurity");

// Channel security of this process, as the manager reads it.
bool securityOn()
{
    return cloud_notify::channelSecurityEnabled();
}

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT

private:
    // Whether bodies run encrypted in this row.
    bool encrypted() const { return securityOn() && m_cipher.isSet(); }
    KPushServer* push() const { return m_server.push(); }

    // The channel behind the manager, only to reach its timers.
    QSharedPointer<KCloudNotifyBase> channel() const
    {
        auto* manager = static_cast<KCloudNotifyManager*>(m_manager);
        return KCloudNotifyManagerTestAccess::d(*manager)->channel();
    }
    cloud_notify::KConnection* connection() const
    {
        auto* current = qobject_cast<KCloudNotify*>(channel().data());
        return current ? KCloudNotifyTestAccess::connection(*current) : nullptr;
    }

    void loginAndAuthenticate()
    {
        const int before = push()->auths().size();
        m_manager->login(hostLoginInfo());
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 5, kWait);
        QVERIFY(push()->auths().size() > before);
        QCOMPARE(push()->auths().last().encrypted, encrypted());
    }

    // Fires the reconnect attempt the connection has armed, after checking
    // that it is armed within the window that follows an authentication
    // (retry base 10 s: [10 s, 20 s]).
    void fireArmedReconnect(bool checkFirstWindow = true)
    {
        cloud_notify::KConnection* current = connection();
        QVERIFY(current);
        QTimer* timer = KConnectionTestAccess::reconnectTimer(*current);
        QVERIFY(timer);
        QTRY_VERIFY_WITH_TIMEOUT(timer->isActive(), kWait);
        QVERIFY(timer->isSingleShot());
        if (checkFirstWindow) {
            QVERIFY2(timer->interval() >= 10000 && timer->interval() <= 20000,
                     qPrintable(QString::number(timer->interval())));
        }
        timer->stop();
        KConnectionTestAccess::onReconnectTimeout(*current);
    }

    // The floods run once per process, in the row without a cipher and not
    // in the processes with small cipher-failure limits.
    bool floodRow() const
    {
        return !m_cipher.isSet() &&
               storedInt(QStringLiteral("vevavivodova/maxReportTimesForEncryptFail"), 0) <= 0;
    }

    // The errors of a type the host got so far.
    int hostErrors(int type) const
    {
        int count = 0;
        for (const auto& error : m_host.errors) {
            count += error.type == type ? 1 : 0;
        }
        return count;
    }

    // Whether the pushes A received are the flood's, numbered 0, 1, 2, ...
    bool floodInOrder(int count) const
    {
        if (m_receiverA.messages.size() != count) {
            return false;
        }
        for (int i = 0; i < count; ++i) {
            if (m_receiverA.messages.at(i).item.header.value("flood_seq") !=
                QByteArray::number(i)) {
                return false;
            }
        }
        return true;
    }

    // The business records the server holds for an id.
    int businessCount(quint64 msgId) const
    {
        int count = 0;
        const auto records = push()->businessData();
        for (const auto& record : records) {
            count += record.msgId == msgId ? 1 : 0;
        }
        return count;
    }

    int ackCount(quint64 msgId) const
    {
        int count = 0;
        const auto records = push()->acks();
        for (const auto& record : records) {
            count += record.msgId == msgId ? 1 : 0;
        }
        return count;
    }

    KRefServer m_server;
    CipherSpec m_cipher;
    ICloudNotifyManager* m_manager = nullptr;
    IBusinessNotify* m_notifyA = nullptr;
    IBusinessNotify* m_notifyB = nullptr;
    HostReceiver m_host;
    HostReceiver m_receiverA;
    HostReceiver m_receiverB;

private slots:
    // Every test runs once per cipher the login service may hand out; without
    // channel security it hands out none.
    void initTestCase_data()
    {
        QTest::addColumn<QString>("cipher");
        QTest::newRow("no cipher") << QString();
        if (securityOn()) {
            for (const char* name : {"aes", "rc4", "3des"}) {
                QTest::newRow(name) << QString::fromLatin1(name);
            }
        }
    }

    void initTestCase()
    {
        RefServerConfig config;
        config.cipher = CipherSpec();
        // The push server speaks the frame format the manager takes.
        config.frameFormat = cloud_notify::protocol::frameFormatFor(securityOn());
        QString error;
        QVERIFY2(m_server.start(config, &error), qPrintable(error));
        QCOMPARE(m_server.secure(), securityOn());
        m_server.trustCertificateInProcess();
        m_server.writeClientSettings(true);

        m_manager = CloudNotifyManagerInstance();
        QVERIFY(m_manager);
        QCOMPARE(m_manager->interfaceVersion(), 2);
        QVERIFY(m_host.listenTo(m_manager));
        m_notifyA = m_manager->createBusinessNotify(kTypeA);
        m_notifyB = m_manager->createBusinessNotify(kTypeB);
        QVERIFY(m_receiverA.listenTo(m_notifyA));
        QVERIFY(m_receiverB.listenTo(m_notifyB));
    }

    void cleanupTestCase()
    {
        if (m_manager) {
            m_manager->logout();
            m_manager->freeBusinessNotify(m_notifyA);
            m_manager->freeBusinessNotify(m_notifyB);
        }
        QCoreApplication::processEvents();
        m_server.stop();
    }

    void init()
    {
        // Each login asks the login service again, so the next channel takes
        // the cipher of this row.
        QFETCH_GLOBAL(QString, cipher);
        m_cipher =
            cipher.isEmpty() ? CipherSpec() : CipherSpec::random(CipherSpec::typeForName(cipher));
        QVERIFY(cipher.isEmpty() || m_cipher.isSet());
        m_server.login()->setCipher(m_cipher);
        push()->setCipher(m_cipher);
        push()->setFaults(PushFaults());
        push()->clearRecords();
        m_host.clear();
        m_receiverA.clear();
        m_receiverB.clear();
    }

    void cleanup()
    {
        m_manager->logout();
        QCOMPARE(m_manager->status(), 0);
        QCOMPARE(m_manager->channelType(), 1);
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        writeSetting(QStringLiteral("vevavivodova/heartbeatswitch"), QVariant());
        writeSetting(QStringLiteral("vevavivodova/heartbeatcheckelpase"), QVariant());
        push()->setFaults(PushFaults());
        push()->redelivery().setEnabled(false);
    }

    void pushesReachTheirNotifiers()
    {
        loginAndAuthenticate();
        QCOMPARE(m_manager->channelType(), 1);
        const cloud_notify::refserver::AuthRecord auth = push()->auths().last();
        QVERIFY(auth.parsed);
        QCOMPARE(auth.fields.deviceid, QStringLiteral("e2e-device"));
        QCOMPARE(auth.fields.appid, QStringLiteral("lum-office"));
        if (securityOn()) {
            QVERIFY(!auth.fields.authToken.isEmpty());
            QVERIFY(auth.fields.sid.isEmpty());
            QCOMPARE(m_manager->channelName(), QStringLiteral("refserver-channel"));
        } else {
            QCOMPARE(auth.fields.sid, QStringLiteral("e2e-session"));
            QVERIFY(m_manager->channelName().isEmpty());
        }

        // Alternating types; each notifier gets its own, in order.
        QList<quint64> ids;
        CHECKED(
            pushAlternately(*push(), kTypeA, m_receiverA, kTypeB, m_receiverB, 8, 300, kWait, ids));
        QVERIFY(m_receiverA.responses.isEmpty());
        QVERIFY(m_receiverB.responses.isEmpty());

        // One acknowledgement per push, under the push's id.
        QTRY_VERIFY_WITH_TIMEOUT(push()->isAcked(ids.last()), kWait);
        for (const quint64 id : qAsConst(ids)) {
            QCOMPARE(ackCount(id), 1);
        }
        QCOMPARE(push()->acks().size(), ids.size());
        QVERIFY(m_host.errors.isEmpty());
    }

    void upstreamSendIsAnswered()
    {
        loginAndAuthenticate();
        const QByteArray question = QByteArrayLiteral("how are you");
        const quint64 reqId = m_notifyA->send(kTypeA, question, true);
        QVERIFY(reqId != 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_receiverA.responses.size(), 1, kWait);
        QCOMPARE(m_receiverA.responses.first().reqId, qulonglong(reqId));
        QCOMPARE(m_receiverA.responses.first().item.data, question);
        QCOMPARE(m_receiverA.responses.first().item.header.value("request_type"),
                 QByteArray::number(kTypeA));
        QVERIFY(m_receiverB.responses.isEmpty());

        QCOMPARE(businessCount(reqId), 1);
        const cloud_notify::refserver::BusinessRecord record = push()->businessData().last();
        QCOMPARE(record.type, kTypeA);
        QCOMPARE(record.data, question);
        QCOMPARE(record.encrypted, encrypted());
        QVERIFY(record.decryptOk);
        QVERIFY(record.authenticated);
    }

    void reconnectDeliversWhatWasSentMeanwhile()
    {
        loginAndAuthenticate();
        const int accepted = push()->connectionsAccepted();
        push()->dropAll();
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 1, kWait);

        // During the outage: data that needs an acknowledgement waits, the
        // rest is dropped.
        QList<quint64> waiting;
        for (int i = 0; i < 3; ++i) {
            waiting.append(m_notifyB->send(
                kTypeB, QByteArrayLiteral("queued-") + QByteArray::number(i), true));
        }
        const quint64 dropped = m_notifyB->send(kTypeB, QByteArrayLiteral("lost"), false);

        fireArmedReconnect();
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 5, kWait);
        QVERIFY(push()->connectionsAccepted() > accepted);

        // Everything that waited arrives, in order, once.
        QTRY_COMPARE_WITH_TIMEOUT(m_receiverB.responses.size(), 3, kWait);
        QList<quint64> arrived;
        const auto records = push()->businessData();
        for (const auto& record : records) {
            arrived.append(record.msgId);
            QVERIFY(record.authenticated);
        }
        QCOMPARE(arrived, waiting);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(m_receiverB.responses.at(i).reqId, qulonglong(waiting.at(i)));
            QCOMPARE(m_receiverB.responses.at(i).item.data,
                     QByteArrayLiteral("queued-") + QByteArray::number(i));
        }
        QCOMPARE(businessCount(dropped), 0);

        // And the channel works as before.
        const quint64 id = push()->push(kTypeA, fileUpdateItem(QByteArrayLiteral("after")));
        QTRY_COMPARE_WITH_TIMEOUT(m_receiverA.messages.size(), 1, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(ackCount(id), 1, kWait);
    }

    // A server that loses half the acknowledgements and writes what a client
    // left unacknowledged again on its next connection: every push reaches
    // the host exactly once, however often it comes.
    void unacknowledgedPushesRedeliveredOnce()
    {
        push()->redelivery().setEnabled(true);
        loginAndAuthenticate();
        PushFaults lossy;
        lossy.ackLossPercent = 50;
        push()->setFaults(lossy);
        constexpr int kPushes = 20;
        QList<QByteArray> sent;
        for (int i = 0; i < kPushes; ++i) {
            sent.append(QByteArrayLiteral("redeliver-") + QByteArray::number(i));
            QVERIFY(push()->push(i % 2 == 0 ? kTypeA : kTypeB, fileUpdateItem(sent.last())) != 0);
        }
        // The acknowledgements the server read or lost, from here on.
        const int baseline = push()->acks().size() + push()->acksLost();
        const int lostBefore = push()->acksLost();
        const auto answered = [this, baseline] {
            return push()->acks().size() + push()->acksLost() - baseline;
        };
        QTRY_COMPARE_WITH_TIMEOUT(answered(), kPushes, kWait);
        const int held = push()->redelivery().totalHeld();
        QVERIFY(held > 0);
        QCOMPARE(held, push()->acksLost() - lostBefore);

        // Two more connections: one that loses acknowledgements again, one
        // that loses none; each gets what is held.
        int expected = kPushes;
        for (const int loss : {50, 0}) {
            PushFaults faults;
            faults.ackLossPercent = loss;
            push()->setFaults(faults);
            const int before = answered();
            const int redelivered = push()->redelivery().totalHeld();
            push()->dropAll();
            QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 1, kWait);
            fireArmedReconnect();
            QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 5, kWait);
            expected = before + redelivered;
            QTRY_COMPARE_WITH_TIMEOUT(answered(), expected, kWait);
        }
        QCOMPARE(push()->redelivery().totalHeld(), 0);
        QVERIFY(expected > kPushes);
        const auto deliveries = [this](const QByteArray& data) {
            int count = 0;
            for (const HostReceiver* receiver : {&m_receiverA, &m_receiverB}) {
                for (const auto& message : receiver->messages) {
                    count += message.item.data == data ? 1 : 0;
                }
            }
            return count;
        };
        for (const QByteArray& data : qAsConst(sent)) {
            QVERIFY2(deliveries(data) == 1, data.constData());
        }
        QCOMPARE(m_receiverA.messages.size() + m_receiverB.messages.size(), kPushes);
        QVERIFY(m_host.errors.isEmpty());
    }

    void heartbeatSilenceReconnects()
    {
        writeSetting(QStringLiteral("vevavivodova/heartbeatswitch"), 1);
        writeSetting(QStringLiteral("vevavivodova/heartbeatcheckelpase"), 10);
        loginAndAuthenticate();
        const QSharedPointer<KCloudNotifyBase> current = channel();
        auto* tcpChannel = qobject_cast<KCloudNotify*>(current.data());
        QVERIFY(tcpChannel);
        QTimer* heartbeat = KCloudNotifyTestAccess::heartbeatTimer(*tcpChannel);
        QVERIFY(heartbeat);
        QVERIFY(heartbeat->isActive());
        QCOMPARE(heartbeat->interval(), 30000);
        // A tick as the repeating timer gives it: the next one is a whole
        // interval away.
        const auto tick = [tcpChannel, heartbeat] {
            heartbeat->start();
            KCloudNotifyTestAccess::onSendHeartbeat(*tcpChannel);
        };

        // Answered heartbeats keep the connection however often they go.
        for (int i = 0; i < 8; ++i) {
            const int before = push()->heartbeatCount();
            QSignalSpy answer(connection(), &cloud_notify::KConnection::dataRecieved);
            tick();
            QTRY_COMPARE_WITH_TIMEOUT(push()->heartbeatCount(), before + 1, kWait);
            // The answer, the only data on the connection, has started the
            // count again once it is read.
            QTRY_VERIFY_WITH_TIMEOUT(!answer.isEmpty(), kWait);
        }
        QCOMPARE(m_manager->status(), 5);

        // Silence: five heartbeats go unanswered, the sixth tick gives up.
        PushFaults faults;
        faults.answerHeartbeats = false;
        push()->setFaults(faults);
        const int before = push()->heartbeatCount();
        for (int i = 0; i < 5; ++i) {
            tick();
        }
        QTRY_COMPARE_WITH_TIMEOUT(push()->heartbeatCount(), before + 5, kWait);
        QCOMPARE(m_manager->status(), 5);
        tick();
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 1, kWait);
        QVERIFY(!heartbeat->isActive());

        push()->setFaults(PushFaults());
        fireArmedReconnect();
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 5, kWait);
        QVERIFY(heartbeat->isActive());
    }

    void badHeaderKeepsTheChannel_data()
    {
        QTest::addColumn<BadHeader>("kind");
        QTest::addColumn<int>("code");
        QTest::newRow("magic") << BadHeader::Magic << 1;
        QTest::newRow("version") << BadHeader::Version << 3;
        QTest::newRow("header length") << BadHeader::HeaderLength << 4;
        QTest::newRow("other variant") << BadHeader::OtherVariant << 3;
    }

    void badHeaderKeepsTheChannel()
    {
        QFETCH(BadHeader, kind);
        QFETCH(int, code);
        loginAndAuthenticate();
        const int accepted = push()->connectionsAccepted();
        QVERIFY(push()->sendBadHeader(kind));
        QTRY_COMPARE_WITH_TIMEOUT(m_host.errors.size(), 1, kWait);
        QCOMPARE(m_host.errors.first().type, 10);
        QCOMPARE(m_host.errors.first().code, code);

        // The channel goes on reading on the same connection.
        push()->push(kTypeA, fileUpdateItem(QByteArrayLiteral("after the bad header")));
        QTRY_COMPARE_WITH_TIMEOUT(m_receiverA.messages.size(), 1, kWait);
        QCOMPARE(m_receiverA.messages.first().item.data, QByteArrayLiteral("after the bad header"));
        QCOMPARE(m_manager->status(), 5);
        QCOMPARE(push()->connectionsAccepted(), accepted);
    }

    void unreadAcknowledgementsPauseReading()
    {
        if (!floodRow()) {
            QSKIP("floods run in the row without a cipher");
        }
        // The server floods and reads nothing, so the acknowledgements pile
        // up: once more than "maxUnsentBytes" wait, the client stops reading
        // (and TCP holds the flood back).
        PushFaults faults;
        faults.floodPushes = -1;
        faults.floodPushType = kTypeA;
        faults.floodPushSize = 16;
        faults.stopReadingAfterAuth = true;
        push()->setFaults(faults);
        const int accepted = push()->connectionsAccepted();
        m_manager->login(hostLoginInfo());
        QTRY_VERIFY_WITH_TIMEOUT(m_host.statuses.contains(5), kWait);
        cloud_notify::KConnection* current = connection();
        QVERIFY(current);
        QTRY_VERIFY_WITH_TIMEOUT(current->isReadingPaused(), kFloodWait);
        QCOMPARE(m_manager->status(), 5);
        QTimer* stall = KConnectionTestAccess::unsentStallTimer(*current);
        QVERIFY(stall->isActive());
        QVERIFY(stall->isSingleShot());
        QCOMPARE(stall->interval(), 30000);
        // Nothing more is handed up while the server takes nothing.
        const int delivered = m_receiverA.messages.size();
        QVERIFY(delivered > 0);
        QSignalSpy reads(current, &cloud_notify::KConnection::dataRecieved);
        QVERIFY(!reads.wait(200));
        QVERIFY(current->isReadingPaused());
        QCOMPARE(m_receiverA.messages.size(), delivered);
        QVERIFY(floodInOrder(delivered));

        // It takes nothing for the whole wait: the connection is given up,
        // and made again after the back-off.
        KConnectionTestAccess::onUnsentStallTimeout(*current);
        QCOMPARE(m_manager->status(), 1);
        QVERIFY(!current->isReadingPaused());
        push()->setFaults(PushFaults());
        fireArmedReconnect();
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 5, kWait);
        QCOMPARE(push()->connectionsAccepted(), accepted + 2);
        const quint64 id =
            push()->push(kTypeB, fileUpdateItem(QByteArrayLiteral("after the flood")));
        QTRY_COMPARE_WITH_TIMEOUT(m_receiverB.messages.size(), 1, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(ackCount(id), 1, kWait);
    }

    void floodLeavesHostTimersTheirTurns()
    {
        if (!floodRow()) {
            QSKIP("floods run in the row without a cipher");
        }
        // Fewer pushes under the sanitizers, which make each one slower.
        const int count = kSanitized ? 20000 : 100000;
        loginAndAuthenticate();
        cloud_notify::KConnection* current = connection();
        QVERIFY(current);
        // The counters' connections end with this test.
        QObject scope;
        qint64 largestRead = 0;
        connect(current, &cloud_notify::KConnection::dataRecieved, &scope,
                [&largestRead](const QByteArray& data) {
                    largestRead = std::max<qint64>(largestRead, data.size());
                });
        int acked = 0;
        connect(push(), &KPushServer::ackRecorded, &scope, [&acked] { ++acked; });
        // A host timer that falls due while the flood is being handed up:
        // started with the first push, due at once. The connection hands up
        // one chunk per turn of the event loop, so the timer fires before the
        // last push, whatever the load makes of the flood's pace.
        int receivedAtTick = -1;
        QTimer hostTimer;
        hostTimer.setSingleShot(true);
        hostTimer.setInterval(0);
        connect(&hostTimer, &QTimer::timeout, &scope,
                [&] { receivedAtTick = m_receiverA.messages.size(); });
        m_receiverA.onMessageHook = [&](QObject*) {
            if (m_receiverA.messages.size() == 1) {
                hostTimer.start();
            }
        };
        const auto unhook = qScopeGuard([this] { m_receiverA.onMessageHook = nullptr; });
        // The whole flood written at once, as a hostile server does.
        QCOMPARE(push()->startFlood(count, kTypeA, 16, 0), 1);
        QTRY_COMPARE_WITH_TIMEOUT(m_receiverA.messages.size(), count, kFloodWait);
        QVERIFY2(receivedAtTick > 0 && receivedAtTick < count,
                 qPrintable(QStringLiteral("the host timer saw %1 of %2 pushes")
                                .arg(receivedAtTick)
                                .arg(count)));
        QVERIFY(largestRead > 0);
        QVERIFY(largestRead <= cloud_notify::KConnection::ReadChunkBytes);
        // Nothing lost, nothing twice, nothing out of order.
        QVERIFY(floodInOrder(count));
        QTRY_COMPARE_WITH_TIMEOUT(acked, count, kWait);
        QCOMPARE(m_manager->status(), 5);
        QVERIFY(m_host.errors.isEmpty());
    }

    void garbageReportedOncePerBurst()
    {
        // After each authentication the server writes nothing but garbage:
        // one type-10 error per connection, which is given up and made again
        // after the back-off.
        PushFaults faults;
        faults.endlessGarbage = true;
        push()->setFaults(faults);
        const int accepted = push()->connectionsAccepted();
        m_manager->login(hostLoginInfo());
        for (int burst = 1; burst <= 3; ++burst) {
            if (burst > 1) {
                fireArmedReconnect();
            }
            QTRY_COMPARE_WITH_TIMEOUT(m_host.statuses.count(5), burst, kWait);
            QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 1, kWait);
            QCOMPARE(push()->connectionsAccepted(), accepted + burst);
            QCOMPARE(hostErrors(10), burst);
            QCOMPARE(m_host.errors.last().code, 1);
        }
        QCOMPARE(m_host.errors.size(), 3);

        push()->setFaults(PushFaults());
        fireArmedReconnect();
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 5, kWait);
        push()->push(kTypeA, fileUpdateItem(QByteArrayLiteral("in step")));
        QTRY_COMPARE_WITH_TIMEOUT(m_receiverA.messages.size(), 1, kWait);
        QCOMPARE(hostErrors(10), 3);
    }

    void reconnectWaitsGrow_data()
    {
        QTest::addColumn<bool>("acceptAndClose");
        QTest::newRow("accept and close") << true;
        QTest::newRow("refused authentication") << false;
    }

    void reconnectWaitsGrow()
    {
        // A server that lets the client connect but never in: every wait is
        // drawn from the next, longer window; only an authentication starts
        // them over.
        QFETCH(bool, acceptAndClose);
        PushFaults faults;
        faults.refuseConnections = acceptAndClose;
        if (!acceptAndClose) {
            faults.authAnswer = PushFaults::AuthAnswer::Refused;
        }
        push()->setFaults(faults);
        const int accepted = push()->connectionsAccepted();
        m_manager->login(hostLoginInfo());
        constexpr int kWaits = 7;
        for (int wait = 0; wait < kWaits; ++wait) {
            QTRY_COMPARE_WITH_TIMEOUT(push()->connectionsAccepted(), accepted + wait + 1, kWait);
            cloud_notify::KConnection* current = connection();
            QVERIFY(current);
            QTimer* timer = KConnectionTestAccess::reconnectTimer(*current);
            QTRY_VERIFY_WITH_TIMEOUT(timer->isActive(), kWait);
            const QPair<int, int> window = reconnectWindow(wait);
            QVERIFY2(timer->interval() >= window.first && timer->interval() <= window.second,
                     qPrintable(QStringLiteral("wait %1: %2").arg(wait).arg(timer->interval())));
            QCOMPARE(m_manager->status(), 1);
            if (wait == kWaits - 1) {
                push()->setFaults(PushFaults());
            }
            timer->stop();
            KConnectionTestAccess::onReconnectTimeout(*current);
        }
        QVERIFY(!m_host.statuses.contains(5));
        if (!acceptAndClose) {
            QCOMPARE(push()->auths().size(), kWaits);
            QCOMPARE(push()->auths().first().answer, QStringLiteral("REFUSED"));
        }

        QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 5, kWait);
        push()->dropAll();
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 1, kWait);
        fireArmedReconnect();
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 5, kWait);
    }

    void lowerCaseOkIsNoAuthentication()
    {
        PushFaults faults;
        faults.authAnswer = PushFaults::AuthAnswer::LowerCaseOk;
        push()->setFaults(faults);
        m_manager->login(hostLoginInfo());
        QTRY_VERIFY_WITH_TIMEOUT(!push()->auths().isEmpty(), kWait);
        QCOMPARE(push()->auths().last().answer, QStringLiteral("ok"));
        QTRY_VERIFY_WITH_TIMEOUT(m_host.statuses.contains(4), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 1, kWait);
        QVERIFY(!m_host.statuses.contains(5));

        push()->setFaults(PushFaults());
        const int auths = push()->auths().size();
        fireArmedReconnect(false);
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 5, kWait);
        QCOMPARE(push()->auths().size(), auths + 1);
        QCOMPARE(push()->auths().last().answer, QStringLiteral("OK"));
    }

    void encryptionFailurePolicy()
    {
        const int maxReports =
            storedInt(QStringLiteral("vevavivodova/maxReportTimesForEncryptFail"), 0);
        const int maxRelogins =
            storedInt(QStringLiteral("vevavivodova/maxReloginTimesForEncryptFail"), -1);
        if (!encrypted() || maxReports <= 0 || maxRelogins < 0 || m_cipher.type == 2) {
            QSKIP("needs an encrypted block-cipher channel and small failure limits");
        }

        loginAndAuthenticate();
        const int logins = m_server.login()->requestCount();
        // A pushed body that cannot be decrypted (not a whole cipher block).
        auto pushUndecryptable = [this]() {
            QByteArray frame;
            cloud_notify::protocol::Message(push()->frameFormat(), kTypeA, push()->nextMessageId(),
                                            QByteArray(13, '\x5a'))
                .serialize(frame);
            QVERIFY(push()->sendRaw(frame));
        };

        // maxReports - 1 failures are only reported (type 19 each); the next
        // one asks the login service again and reconnects.
        for (int round = 0; round <= maxRelogins; ++round) {
            m_host.clear();
            for (int i = 0; i < maxReports - 1; ++i) {
                pushUndecryptable();
                QTRY_COMPARE_WITH_TIMEOUT(m_host.errors.size(), i + 1, kWait);
                QCOMPARE(m_host.errors.last().type, 19);
            }
            QCOMPARE(m_server.login()->requestCount(), logins + round);
            QCOMPARE(m_manager->status(), 5);
            const int auths = push()->auths().size();
            pushUndecryptable();
            QTRY_COMPARE_WITH_TIMEOUT(m_server.login()->requestCount(), logins + round + 1, kWait);
            // The dropped connection sets the status to 1; once the server
            // has the new authentication the status is 4, and 5 again when
            // its answer is in.
            QTRY_COMPARE_WITH_TIMEOUT(push()->auths().size(), auths + 1, kWait);
            QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 5, kWait);
            const bool lastRound = round == maxRelogins;
            const cloud_notify::refserver::LoginRequestRecord request =
                m_server.login()->requests().last();
            QCOMPARE(request.query.queryItemValue(QStringLiteral("use_encrypt")) ==
                         QLatin1String("1"),
                     !lastRound);
            QCOMPARE(push()->auths().last().encrypted, !lastRound);
        }

        // The channel now runs unencrypted, both ways.
        m_receiverA.clear();
        push()->push(kTypeA, fileUpdateItem(QByteArrayLiteral("in the clear")));
        QTRY_COMPARE_WITH_TIMEOUT(m_receiverA.messages.size(), 1, kWait);
        QCOMPARE(m_receiverA.messages.first().item.data, QByteArrayLiteral("in the clear"));
        const quint64 reqId = m_notifyA->send(kTypeA, QByteArrayLiteral("plain upstream"), true);
        QTRY_COMPARE_WITH_TIMEOUT(m_receiverA.responses.size(), 1, kWait);
        QCOMPARE(m_receiverA.responses.first().reqId, qulonglong(reqId));
        QCOMPARE(push()->businessData().last().encrypted, false);
    }
};

CLOUDNOTIFY_TEST_MAIN_WITH_SETTINGS(TestEndToEnd, {{kSecuritySetting, false}})

#include "tst_endtoend.moc"
