// SPDX-License-Identifier: Apache-2.0
// The UDP channel as a host sees it, against the reference server on loopback:
// the host reaches the library only through CloudNotifyManagerInstance(),
// ICloudNotifyManager and IBusinessNotify, with the settings and the user
// type that make the manager choose UDP. Where a timer of the library runs for
// seconds or minutes, the test checks its armed interval and fires its slot
// instead of waiting; only for that it reaches the channel, its connection
// and its authentication behind the manager.

#include "checked.h"
#include "hostpushes.h"
#include "hostreceiver.h"
#include "kauthtestaccess.h"
#include "kcloudnotifymanagertestaccess.h"
#include "kudpconnectiontestaccess.h"
#include "kudpnotifytestaccess.h"
#include "samplelogininfo.h"
#include "testmain.h"

#include "channel/kcloudnotifybase.h"
#include "common/config.h"
#include "common/identity.h"
#include "manager/ibusinessnotify.h"
#include "manager/icloudnotifymanager.h"
#include "manager/kcloudnotifymanager.h"
#include "manager/kcloudnotifymanagerprivate.h"
#include "protocol/frameformat.h"
#include "protocol/kudplinkpacket.h"
#include "protocol/kudpmessage.h"
#include "protocol/messagetypes.h"
#include "protocol/payloadcodec.h"
#include "tools/refserver/cipherspec.h"
#include "tools/refserver/kloginendpoint.h"
#include "tools/refserver/krefserver.h"
#include "tools/refserver/kudppushserver.h"
#include "tools/refserver/udpserverlink.h"
#include "udp/kauth.h"
#include "udp/kudpconnection.h"
#include "udp/kudpnotify.h"

#include <QHostAddress>
#include <QSignalSpy>
#include <QTimer>
#include <QUdpSocket>

using cloud_notify::KAuth;
using cloud_notify::KAuthTestAccess;
using cloud_notify::KCloudNotifyBase;
using cloud_notify::KCloudNotifyManager;
using cloud_notify::KCloudNotifyManagerTestAccess;
using cloud_notify::KUdpConnection;
using cloud_notify::KUdpConnectionTestAccess;
using cloud_notify::KUdpMessage;
using cloud_notify::KUdpNotify;
using cloud_notify::KUdpNotifyTestAccess;
using cloud_notify::LoginInfo;
using cloud_notify::protocol::MessageItem;
using cloud_notify::refserver::CipherSpec;
using cloud_notify::refserver::KRefServer;
using cloud_notify::refserver::KUdpPushServer;
using cloud_notify::refserver::PushFaults;
using cloud_notify::refserver::RefServerConfig;
using cloud_notify::refserver::UdpFaults;
using cloud_notify::refserver::UdpLossKind;
using cloud_notify::refserver::UdpSessionParams;
using cloud_notify::test::fileUpdateItem;
using cloud_notify::test::HostReceiver;
using cloud_notify::test::pushAlternately;
namespace protocol = cloud_notify::protocol;

namespace {

constexpr int kWait = 10000;
constexpr quint32 kTypeA = 3001;
constexpr quint32 kTypeB = 3002;
// Acknowledged and never delivered.
constexpr quint32 kTypeSilent = 8193;
constexpr quint32 kAck = protocol::MSGTYPE_SYS_ACK;

LoginInfo hostLoginInfo()
{
    return cloud_notify::test::sampleLoginInfo(KRefServer::kUdpUserType);
}

// Channel security is read once per process (the manager takes the frame
// format from it), so CTest runs the executable once with it off (the
// default stored below) and once with
// "--setting=vevavivodova/enableCloudChannelSecurity=true".
const QString kSecuritySetting = QStringLiteral("vevavivodova/enableCloudChannelSecurity");

bool securityOn()
{
    return cloud_notify::channelSecurityEnabled();
}

// One datagram the server read, as far as these tests look at it.
struct Seen
{
    int session = 0;
    quint32 type = 0;
    quint64 msgId = 0;
    quint64 sessionId = 0;
    qint64 linkType = 0; // of a link datagram; 0 otherwise
    QString deviceId;    // of a link datagram
    QByteArray body;
};

// F(n) minutes, F(1) = F(2) = 1.
int fibonacciMinutes(int n)
{
    int a = 1;
    int b = 1;
    for (int i = 2; i < n; ++i) {
        const int next = a + b;
        a = b;
        b = next;
    }
    return b * 60000;
}

} // namespace

class TestUdpEndToEnd : public QObject
{
    Q_OBJECT

private:
    // Whether bodies run encrypted in this row.
    bool encrypted() const { return securityOn() && m_cipher.isSet(); }
    KUdpPushServer* udp() const { return m_server.udp(); }
    int session() const { return udp()->latestSession(); }

    // The channel behind the manager, only to reach its timers.
    KUdpNotify* channel() const
    {
        auto* manager = static_cast<KCloudNotifyManager*>(m_manager);
        const QSharedPointer<KCloudNotifyBase> current =
            KCloudNotifyManagerTestAccess::d(*manager)->channel();
        return qobject_cast<KUdpNotify*>(current.data());
    }
    KUdpConnection* connection() const
    {
        KUdpNotify* current = channel();
        return current ? KUdpNotifyTestAccess::connection(*current) : nullptr;
    }
    KAuth* auth() const
    {
        KUdpNotify* current = channel();
        return current ? KUdpNotifyTestAccess::auth(*current) : nullptr;
    }

    // Checks that a single-shot timer is armed with this interval, stops it
    // and runs what it would run.
    template <typename Fire> void fire(QTimer* timer, int interval, Fire&& slot)
    {
        QVERIFY(timer);
        QTRY_VERIFY_WITH_TIMEOUT(timer->isActive(), kWait);
        QVERIFY(timer->isSingleShot());
        QCOMPARE(timer->interval(), interval);
        timer->stop();
        slot();
    }

    // The session is up (status 3), the authentication request one second
    // away: that wait is fired by hand.
    void fireAuthWait()
    {
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 3, kWait);
        KUdpNotify* current = channel();
        QVERIFY(current);
        fire(KUdpNotifyTestAccess::sendAuthTimer(*current), KUdpNotify::SendAuthDelayMs,
             [current] { KUdpNotifyTestAccess::onSendAuthTimeout(*current); });
    }

    void loginAndAuthenticate()
    {
        const int before = udp()->auths().size();
        m_manager->login(hostLoginInfo());
        QCOMPARE(m_manager->channelType(), 2);
        fireAuthWait();
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 5, kWait);
        QCOMPARE(udp()->auths().size(), before + 1);
        QCOMPARE(udp()->auths().last().encrypted, encrypted());
    }

    // The restart the connection has armed, fired after checking its wait.
    void fireRestart(int interval)
    {
        KUdpConnection* current = connection();
        QVERIFY(current);
        fire(KUdpConnectionTestAccess::sessionFailTimer(*current), interval,
             [current] { KUdpConnectionTestAccess::onSessionFailTimeout(*current); });
    }

    // The body of a push as the server puts it on the wire for the session.
    QByteArray wireBody(const MessageItem& item) const
    {
        const QByteArray plain = protocol::serializeEventPayload(item);
        if (!encrypted()) {
            return plain;
        }
        QByteArray out;
        return udp()->cipher().encrypt(plain, out) == 0 ? out : QByteArray();
    }

    QList<Seen> seenOf(quint32 type, qint64 linkType = 0) const
    {
        QList<Seen> result;
        for (const Seen& seen : m_seen) {
            if (seen.type == type && seen.linkType == linkType) {
                result.append(seen);
            }
        }
        return result;
    }

    // The acknowledgements the server read for a push: each must be empty.
    int acksOf(quint64 msgId) const
    {
        int count = 0;
        for (const Seen& seen : m_seen) {
            if (seen.type == kAck && seen.msgId == msgId) {
                ++count;
                if (!seen.body.isEmpty()) {
                    return -1;
                }
            }
        }
        return count;
    }

    int deliveredOf(const HostReceiver& receiver, const QByteArray& data) const
    {
        int count = 0;
        for (const auto& message : receiver.messages) {
            count += message.item.data == data ? 1 : 0;
        }
        return count;
    }

    int hostErrors(int type, int code) const
    {
        int count = 0;
        for (const auto& error : m_host.errors) {
            count += error.type == type && error.code == code ? 1 : 0;
        }
        return count;
    }

    // A push of each business type reaches its notifier, acknowledged.
    void pushesArrive(const QByteArray& tag)
    {
        const QByteArray dataA = tag + QByteArrayLiteral("-a");
        const QByteArray dataB = tag + QByteArrayLiteral("-b");
        const quint64 idA = udp()->push(kTypeA, fileUpdateItem(dataA));
        const quint64 idB = udp()->push(kTypeB, fileUpdateItem(dataB));
        QVERIFY(idA != 0 && idB != 0);
        QTRY_COMPARE_WITH_TIMEOUT(deliveredOf(m_receiverA, dataA), 1, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(deliveredOf(m_receiverB, dataB), 1, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(udp()->isAcked(idA) && udp()->isAcked(idB), kWait);
    }

    KRefServer m_server;
    CipherSpec m_cipher;
    ICloudNotifyManager* m_manager = nullptr;
    IBusinessNotify* m_notifyA = nullptr;
    IBusinessNotify* m_notifyB = nullptr;
    IBusinessNotify* m_notifySilent = nullptr;
    HostReceiver m_host;
    HostReceiver m_receiverA;
    HostReceiver m_receiverB;
    HostReceiver m_receiverSilent;
    QList<Seen> m_seen;

private slots:
    // Without channel security the login service hands out no cipher; with
    // it every test runs once per cipher.
    void initTestCase_data()
    {
        QTest::addColumn<QString>("cipher");
        if (securityOn()) {
            for (const char* name : {"aes", "rc4", "3des"}) {
                QTest::newRow(name) << QString::fromLatin1(name);
            }
        } else {
            QTest::newRow("no cipher") << QString();
        }
    }

    void initTestCase()
    {
        RefServerConfig config;
        config.cipher = CipherSpec();
        config.frameFormat = protocol::frameFormatFor(securityOn());
        QString error;
        QVERIFY2(m_server.start(config, &error), qPrintable(error));
        QCOMPARE(m_server.secure(), securityOn());
        m_server.trustCertificateInProcess();
        m_server.writeClientSettings(true, true);

        connect(udp(), &KUdpPushServer::datagramReceived, this,
                [this](int session, const KUdpMessage& message) {
                    Seen seen;
                    seen.session = session;
                    seen.type = message.msgType();
                    seen.msgId = message.msgId();
                    seen.sessionId = message.sessionId();
                    seen.body = message.body();
                    cloud_notify::refserver::ClientLinkFields link;
                    if (seen.type == protocol::MSGTYPE_UDP_LINK &&
                        cloud_notify::refserver::readClientLinkUp(message.body(), link)) {
                        seen.linkType = link.type;
                        seen.deviceId = QString::fromUtf8(link.deviceID);
                    }
                    m_seen.append(seen);
                });

        m_manager = CloudNotifyManagerInstance();
        QVERIFY(m_manager);
        QVERIFY(m_host.listenTo(m_manager));
        m_notifyA = m_manager->createBusinessNotify(kTypeA);
        m_notifyB = m_manager->createBusinessNotify(kTypeB);
        m_notifySilent = m_manager->createBusinessNotify(kTypeSilent);
        QVERIFY(m_receiverA.listenTo(m_notifyA));
        QVERIFY(m_receiverB.listenTo(m_notifyB));
        QVERIFY(m_receiverSilent.listenTo(m_notifySilent));
    }

    void cleanupTestCase()
    {
        if (m_manager) {
            m_manager->logout();
            m_manager->freeBusinessNotify(m_notifyA);
            m_manager->freeBusinessNotify(m_notifyB);
            m_manager->freeBusinessNotify(m_notifySilent);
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
        udp()->setCipher(m_cipher);
        udp()->setFaults(UdpFaults());
        udp()->setSessionParams(UdpSessionParams());
        // Long enough that no push is resent before its acknowledgement is in,
        // unless a test loses acknowledgements on purpose.
        udp()->setResendIntervalMs(5000);
        udp()->setMaxPushAttempts(KUdpPushServer::kDefaultMaxPushAttempts);
        udp()->clearRecords();
        m_seen.clear();
        m_host.clear();
        m_receiverA.clear();
        m_receiverB.clear();
        m_receiverSilent.clear();
    }

    void cleanup()
    {
        // A session still up ends with a close request: let the server read
        // it before the next test starts counting.
        KUdpConnection* current = connection();
        const bool inSession = current && current->isConnected();
        const int closes = udp()->closeRequests().size();
        m_manager->logout();
        QCOMPARE(m_manager->status(), 0);
        QCOMPARE(m_manager->channelType(), 2);
        if (inSession) {
            QTRY_COMPARE_WITH_TIMEOUT(udp()->closeRequests().size(), closes + 1, kWait);
        }
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        udp()->setFaults(UdpFaults());
    }

    void sessionAuthenticationAndTraffic()
    {
        m_manager->login(hostLoginInfo());
        QCOMPARE(m_manager->channelType(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 3, kWait);
        // The session came up with an init request, then the online detection
        // ran; the authentication request waits a second.
        const QList<Seen> inits = seenOf(protocol::MSGTYPE_UDP_LINK, protocol::LinkInitSessionReq);
        QCOMPARE(inits.size(), 1);
        QCOMPARE(inits.first().deviceId, cloud_notify::localDeviceId());
        QVERIFY(!inits.first().deviceId.isEmpty());
        QCOMPARE(udp()->inits().first().sid, hostLoginInfo().sid.toUtf8());
        QCOMPARE(m_seen.first().linkType, qint64(protocol::LinkInitSessionReq));
        QCOMPARE(seenOf(protocol::MSGTYPE_UDP_LINK, protocol::LinkUpDetect).size(), 1);
        QCOMPARE(m_seen.at(1).linkType, qint64(protocol::LinkUpDetect));
        QCOMPARE(m_seen.at(1).sessionId, udp()->sessionId(session()));
        QCOMPARE(m_host.statuses, (QList<int>{1, 2, 3}));
        QVERIFY(udp()->auths().isEmpty());
        fireAuthWait();
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 5, kWait);
        QCOMPARE(m_host.statuses, (QList<int>{1, 2, 3, 4, 5}));
        QCOMPARE(m_manager->channelType(), 2);
        QCOMPARE(udp()->auths().size(), 1);
        const cloud_notify::refserver::AuthRecord record = udp()->auths().first();
        QVERIFY(record.parsed);
        QVERIFY(record.accepted);
        QCOMPARE(record.type, protocol::authMessageType(protocol::frameFormatFor(securityOn())));
        QCOMPARE(record.encrypted, encrypted());
        QCOMPARE(record.fields.deviceid, hostLoginInfo().deviceId);
        QCOMPARE(record.fields.clientType, QStringLiteral("pc"));
        if (securityOn()) {
            QVERIFY(!record.fields.authToken.isEmpty());
            QVERIFY(record.fields.sid.isEmpty());
            QCOMPARE(m_manager->channelName(), QStringLiteral("refserver-channel"));
        } else {
            QCOMPARE(record.fields.sid, hostLoginInfo().sid);
            QVERIFY(record.fields.authToken.isEmpty());
            QVERIFY(m_manager->channelName().isEmpty());
        }

        // Pushes of two types, each at its own notifier, in order, each
        // acknowledged once under its id with an empty body.
        QList<quint64> ids;
        CHECKED(
            pushAlternately(*udp(), kTypeA, m_receiverA, kTypeB, m_receiverB, 6, 100, kWait, ids));
        QTRY_VERIFY_WITH_TIMEOUT(udp()->isAcked(ids.last()), kWait);
        for (const quint64 id : qAsConst(ids)) {
            QCOMPARE(acksOf(id), 1);
        }
        for (const Seen& ack : seenOf(kAck)) {
            QCOMPARE(ack.sessionId, udp()->sessionId(session()));
        }
        QCOMPARE(udp()->pendingPushCount(), 0);

        // 8193 is acknowledged and reaches no notifier, not even its own.
        const quint64 silent =
            udp()->push(kTypeSilent, fileUpdateItem(QByteArrayLiteral("silent")));
        QVERIFY(silent != 0);
        QTRY_VERIFY_WITH_TIMEOUT(udp()->isAcked(silent), kWait);
        QCOMPARE(acksOf(silent), 1);
        QVERIFY(m_receiverSilent.messages.isEmpty());
        QCOMPARE(m_receiverA.messages.size() + m_receiverB.messages.size(), 6);

        // Upstream data, answered under the request id.
        const QByteArray question = QByteArrayLiteral("how are you over udp");
        const quint64 reqId = m_notifyA->send(kTypeA, question, true);
        QVERIFY(reqId != 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_receiverA.responses.size(), 1, kWait);
        QCOMPARE(m_receiverA.responses.first().reqId, qulonglong(reqId));
        QCOMPARE(m_receiverA.responses.first().item.data, question);
        QCOMPARE(m_receiverA.responses.first().item.header.value("request_type"),
                 QByteArray::number(kTypeA));
        QVERIFY(m_receiverB.responses.isEmpty());
        QCOMPARE(udp()->businessData().size(), 1);
        const cloud_notify::refserver::BusinessRecord business = udp()->businessData().first();
        QCOMPARE(business.msgId, reqId);
        QCOMPARE(business.type, kTypeA);
        QCOMPARE(business.data, question);
        QCOMPARE(business.encrypted, encrypted());
        QVERIFY(business.decryptOk);
        QVERIFY(business.authenticated);
        QVERIFY(m_host.errors.isEmpty());

        // Logout closes the session with the device id.
        const int current = session();
        QSignalSpy closes(udp(), &KUdpPushServer::closeRequestReceived);
        m_manager->logout();
        QTRY_COMPARE_WITH_TIMEOUT(closes.size(), 1, kWait);
        QCOMPARE(closes.first().at(0).toInt(), current);
        QCOMPARE(closes.first().at(1).toString(), cloud_notify::localDeviceId());
        QCOMPARE(udp()->closeRequests().size(), 1);
        QCOMPARE(udp()->sessionId(current), quint64(0));
        QCOMPARE(m_manager->status(), 0);
    }

    void ignoredInitRequestsEndInARestart()
    {
        UdpFaults faults;
        faults.ignoreInitRequests = 3;
        udp()->setFaults(faults);
        m_manager->login(hostLoginInfo());
        QTRY_COMPARE_WITH_TIMEOUT(udp()->inits().size(), 1, kWait);
        KUdpConnection* current = connection();
        QVERIFY(current);
        // Two more init requests, each after the wait for an answer.
        for (int i = 1; i <= 3; ++i) {
            fire(KUdpConnectionTestAccess::initSessionTimer(*current),
                 KUdpConnection::InitSessionPkgIntervalMs,
                 [current] { KUdpConnectionTestAccess::onInitSessionTimeout(*current); });
            if (i < 3) {
                QTRY_COMPARE_WITH_TIMEOUT(udp()->inits().size(), i + 1, kWait);
            }
        }
        QCOMPARE(udp()->inits().size(), 3);
        for (const auto& init : udp()->inits()) {
            QVERIFY(!init.answered);
        }
        QVERIFY(udp()->inits().at(0).msgId != udp()->inits().at(1).msgId);
        QVERIFY(udp()->inits().at(1).msgId != udp()->inits().at(2).msgId);
        QVERIFY(!KUdpConnectionTestAccess::initSessionTimer(*current)->isActive());
        QCOMPARE(m_manager->status(), 2);

        // The first restart waits F(1) times the default factor; the host
        // sends nothing meanwhile.
        fireRestart(60000);
        QTRY_COMPARE_WITH_TIMEOUT(udp()->inits().size(), 4, kWait);
        QVERIFY(udp()->inits().last().answered);
        QVERIFY(udp()->inits().last().sessionId != 0);
        fireAuthWait();
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 5, kWait);
        QCOMPARE(m_host.statuses, (QList<int>{1, 2, 3, 4, 5}));
        pushesArrive("after the ignored inits");
        QVERIFY(udp()->businessData().isEmpty());
        QVERIFY(m_host.errors.isEmpty());
    }

    // Half the acknowledgements lost too (as "--udp-loss acks:50" loses
    // them): the server resends, the channel acknowledges every copy, and the
    // host gets every push exactly once.
    void lostAcknowledgementsAreResent_data()
    {
        QTest::addColumn<int>("lossPercent");
        QTest::newRow("acks:20") << 20;
        QTest::newRow("acks:50") << 50;
    }
    void lostAcknowledgementsAreResent()
    {
        QFETCH(int, lossPercent);
        loginAndAuthenticate();
        udp()->setResendIntervalMs(100);
        udp()->setMaxPushAttempts(50);
        UdpFaults faults;
        faults.setLoss(UdpLossKind::Acks, lossPercent);
        faults.lossSeed = 20240611;
        udp()->setFaults(faults);

        constexpr int kPushes = 30;
        QList<quint64> ids;
        QList<QByteArray> sent;
        for (int i = 0; i < kPushes; ++i) {
            const QByteArray data = QByteArrayLiteral("lossy-") + QByteArray::number(i);
            sent.append(data);
            ids.append(udp()->push(i % 2 == 0 ? kTypeA : kTypeB, fileUpdateItem(data)));
            QVERIFY(ids.last() != 0);
        }
        QTRY_COMPARE_WITH_TIMEOUT(udp()->pendingPushCount(), 0, kWait);
        QCOMPARE(udp()->pushesGivenUp(), 0);
        QVERIFY(udp()->lostCount(UdpLossKind::Acks) > 0);
        for (int i = 0; i < kPushes; ++i) {
            QVERIFY(udp()->isAcked(ids.at(i)));
            QVERIFY(acksOf(ids.at(i)) >= 1);
            const HostReceiver& receiver = i % 2 == 0 ? m_receiverA : m_receiverB;
            QVERIFY2(deliveredOf(receiver, sent.at(i)) == 1, sent.at(i).constData());
        }
        // Every lost acknowledgement cost a resend, acknowledged again and
        // not delivered again.
        QCOMPARE(m_receiverA.messages.size() + m_receiverB.messages.size(), kPushes);
        QVERIFY(udp()->lostCount(UdpLossKind::Acks) + udp()->acks().size() > kPushes);
        QCOMPARE(m_manager->status(), 5);
        QVERIFY(m_host.errors.isEmpty());
    }

    void downDetectionsAreAnswered_data()
    {
        QTest::addColumn<qint64>("linkType");
        QTest::addColumn<qint64>("answerType");
        QTest::newRow("offline") << qint64(protocol::LinkDownOfflineDetect)
                                 << qint64(protocol::LinkDownOfflineDetectRsp);
        QTest::newRow("data") << qint64(protocol::LinkDownDataDetect)
                              << qint64(protocol::LinkDownDataDetectRsp);
        QTest::newRow("alive") << qint64(protocol::LinkDownAliveDetect)
                               << qint64(protocol::LinkDownAliveDetectRsp);
    }

    void downDetectionsAreAnswered()
    {
        QFETCH(qint64, linkType);
        QFETCH(qint64, answerType);
        loginAndAuthenticate();
        KUdpConnection* current = connection();
        QVERIFY(current);
        QCOMPARE(KUdpConnectionTestAccess::keepAliveTimer(*current)->interval(), 60000);

        // The detection carries new parameters, which the client takes.
        UdpSessionParams params;
        params.heartbeatInterval = 45;
        udp()->setSessionParams(params);
        QSignalSpy answered(udp(), &KUdpPushServer::detectAnswered);
        const quint64 msgId = udp()->downDetect(session(), linkType);
        QVERIFY(msgId != 0);
        QTRY_COMPARE_WITH_TIMEOUT(answered.size(), 1, kWait);
        QCOMPARE(answered.first().at(0).toInt(), session());
        QCOMPARE(answered.first().at(1).toLongLong(), linkType);
        QCOMPARE(answered.first().at(2).toULongLong(), msgId);
        QVERIFY(answered.first().at(3).toBool());
        const QList<Seen> answers = seenOf(protocol::MSGTYPE_UDP_LINK, answerType);
        QCOMPARE(answers.size(), 1);
        QCOMPARE(answers.first().msgId, msgId + 1);
        QCOMPARE(answers.first().sessionId, udp()->sessionId(session()));
        QCOMPARE(udp()->detections().size(), 1);
        QVERIFY(udp()->detections().first().correct);

        QTimer* keepAlive = KUdpConnectionTestAccess::keepAliveTimer(*current);
        QVERIFY(keepAlive->isActive());
        QCOMPARE(keepAlive->interval(), 45000);
        QCOMPARE(m_manager->status(), 5);
        pushesArrive("after the detection");
    }

    void downCloseSessionStartsANewOne()
    {
        UdpSessionParams params;
        params.restartStrategy = 3;
        params.restartFactor = 7;
        udp()->setSessionParams(params);
        loginAndAuthenticate();
        const int current = session();
        const quint64 first = udp()->sessionId(current);
        QVERIFY(first != 0);
        pushesArrive("first session");

        m_host.clear();
        const int inits = udp()->inits().size();
        QVERIFY(udp()->downCloseSession(current) != 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 1, kWait);
        QCOMPARE(m_host.statuses, QList<int>{1});
        // The first restart waits F(1) times the factor the session was given.
        fireRestart(7000);
        QTRY_COMPARE_WITH_TIMEOUT(udp()->inits().size(), inits + 1, kWait);
        QCOMPARE(session(), current);
        const quint64 second = udp()->sessionId(current);
        QVERIFY(second != 0);
        QVERIFY(second != first);
        // A new session starts in plain text, as the first one: its init
        // request names the user's session again, whatever the bodies of
        // the session before ran in.
        QCOMPARE(udp()->inits().last().sid, udp()->inits().first().sid);

        // Authenticated again (the answer in plain text); on an encrypted
        // channel the bodies after it run encrypted again.
        const int auths = udp()->auths().size();
        fireAuthWait();
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 5, kWait);
        QCOMPARE(m_host.statuses, (QList<int>{1, 2, 3, 4, 5}));
        QCOMPARE(udp()->auths().size(), auths + 1);
        QVERIFY(udp()->auths().last().accepted);
        QCOMPARE(udp()->auths().last().encrypted, encrypted());
        QCOMPARE(m_manager->channelName(),
                 securityOn() ? QStringLiteral("refserver-channel") : QString());
        pushesArrive("second session");
        for (const Seen& ack : seenOf(kAck)) {
            QVERIFY(ack.sessionId == first || ack.sessionId == second);
        }
        QCOMPARE(seenOf(kAck).last().sessionId, second);
        QVERIFY(m_host.errors.isEmpty());
    }

    // The server is restarted on the same port and knows no session: the
    // client's next datagram (a heartbeat after a quiet second) is answered
    // with a down close session, and the client starts a new session after
    // the first restart wait, long before its own silence limit
    // (60 + 3 + 10 s here) would have told it.
    void restartedServerEndsTheSession()
    {
        UdpSessionParams params;
        params.heartbeatInterval = 1;
        params.detectDistance = 60;
        params.detectTryNum = 3;
        params.restartStrategy = 3;
        params.restartFactor = 2;
        udp()->setSessionParams(params);
        loginAndAuthenticate();
        pushesArrive("before the restart");
        const quint64 first = udp()->sessionId(session());
        QVERIFY(first != 0);

        const quint16 port = udp()->port();
        udp()->close();
        QVERIFY(udp()->listen(port));
        QCOMPARE(udp()->sessionCount(), 0);
        m_host.clear();
        QSignalSpy answered(udp(), &KUdpPushServer::unknownSessionAnswered);
        QElapsedTimer clock;
        clock.start();
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 1, kWait);
        QVERIFY(clock.elapsed() < 10000);
        QVERIFY(!answered.isEmpty());
        QCOMPARE(answered.first().at(2).toULongLong(), first);
        QCOMPARE(m_host.statuses, QList<int>{1});

        const int inits = udp()->inits().size();
        fireRestart(2000);
        QTRY_COMPARE_WITH_TIMEOUT(udp()->inits().size(), inits + 1, kWait);
        const quint64 second = udp()->sessionId(session());
        QVERIFY(second != 0);
        QVERIFY(second != first);
        fireAuthWait();
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 5, kWait);
        QCOMPARE(m_host.statuses, (QList<int>{1, 2, 3, 4, 5}));
        pushesArrive("after the restart");
        QVERIFY(m_host.errors.isEmpty());
    }

    void silenceEndsTheSession_data()
    {
        // Session parameters: a heartbeat a second, up detections after three
        // silent seconds, two of them; the session is given up at the third
        // or after 3 + 2 + 10 silent seconds.
        QTest::addColumn<QList<int>>("silences");
        QTest::addColumn<int>("upDetections");
        QTest::newRow("detection limit") << QList<int>{3, 4, 5} << 2;
        QTest::newRow("silence limit") << QList<int>{15} << 0;
    }

    void silenceEndsTheSession()
    {
        QFETCH(QList<int>, silences);
        QFETCH(int, upDetections);
        UdpSessionParams params;
        params.heartbeatInterval = 1;
        params.detectDistance = 3;
        params.detectTryNum = 2;
        params.restartFactor = 3;
        udp()->setSessionParams(params);
        loginAndAuthenticate();
        KUdpConnection* current = connection();
        QVERIFY(current);
        QTimer* keepAlive = KUdpConnectionTestAccess::keepAliveTimer(*current);
        QVERIFY(keepAlive->isActive());
        QCOMPARE(keepAlive->interval(), 1000);
        // Heartbeats go out on their own while the server is quiet.
        QTRY_VERIFY_WITH_TIMEOUT(udp()->heartbeatCount() >= 1, kWait);
        QCOMPARE(m_manager->status(), 5);

        // From now on the server answers nothing; the ticks come by hand, each
        // after the given seconds of silence.
        UdpFaults faults;
        faults.passive = true;
        udp()->setFaults(faults);
        const int detectionsBefore = udp()->upDetectCount();
        for (const int silence : qAsConst(silences)) {
            keepAlive->stop();
            KUdpConnectionTestAccess::setServerSilence(*current, silence);
            KUdpConnectionTestAccess::onKeepAliveTimeout(*current);
        }
        keepAlive->stop();
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 1, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(udp()->upDetectCount(), detectionsBefore + upDetections, kWait);
        QVERIFY(!keepAlive->isActive());

        udp()->setFaults(UdpFaults());
        const int inits = udp()->inits().size();
        fireRestart(3000);
        QTRY_COMPARE_WITH_TIMEOUT(udp()->inits().size(), inits + 1, kWait);
        fireAuthWait();
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 5, kWait);
        QVERIFY(keepAlive->isActive());
        QCOMPARE(keepAlive->interval(), 1000);
        pushesArrive("after the silence");
    }

    void foreignDatagramsAreDropped_data()
    {
        // Empty sender: the server itself, with another session id in the
        // header.
        QTest::addColumn<QString>("sender");
        QTest::newRow("foreign session id") << QString();
        QTest::newRow("another port") << QStringLiteral("127.0.0.1");
        QTest::newRow("another address") << QStringLiteral("127.0.0.2");
    }

    void foreignDatagramsAreDropped()
    {
        QFETCH(QString, sender);
        loginAndAuthenticate();
        const MessageItem item = fileUpdateItem(QByteArrayLiteral("from elsewhere"));
        quint64 msgId = 0;
        QUdpSocket stranger;
        if (sender.isEmpty()) {
            msgId = udp()->pushForeignSession(kTypeA, item);
        } else {
            QVERIFY(stranger.bind(QHostAddress(sender), 0));
            msgId = udp()->nextMessageId();
            KUdpMessage message(udp()->frameFormat(), kTypeA, msgId, udp()->sessionId(session()));
            message.setBody(wireBody(item));
            const QByteArray bytes = message.serialize();
            const QPair<QHostAddress, quint16> client = udp()->clientEndpoint(session());
            QVERIFY(client.second != 0);
            QCOMPARE(stranger.writeDatagram(bytes, client.first, client.second),
                     qint64(bytes.size()));
        }
        QVERIFY(msgId != 0);

        // The same message from the server under the session's id, behind it,
        // is taken: once it is acknowledged the first one has been dropped.
        QVERIFY(udp()->sendBusinessTo(session(), kTypeA, msgId, wireBody(item)));
        QTRY_VERIFY_WITH_TIMEOUT(udp()->isAcked(msgId), kWait);
        QCOMPARE(acksOf(msgId), 1);
        QCOMPARE(m_receiverA.messages.size(), 1);
        QCOMPARE(m_receiverA.messages.first().item.data, item.data);
        QCOMPARE(m_manager->status(), 5);
        QVERIFY(m_host.errors.isEmpty());
    }

    void lowerCaseOkPausesTheAuthentication()
    {
        UdpFaults faults;
        faults.authAnswer = PushFaults::AuthAnswer::LowerCaseOk;
        udp()->setFaults(faults);
        m_manager->login(hostLoginInfo());
        fireAuthWait();
        QTRY_COMPARE_WITH_TIMEOUT(udp()->auths().size(), 1, kWait);
        QCOMPARE(udp()->auths().first().answer, QStringLiteral("ok"));
        KAuth* current = auth();
        QVERIFY(current);
        // A refusal: the first pause, a minute.
        QTimer* pause = KAuthTestAccess::retryTimer(*current);
        QTRY_VERIFY_WITH_TIMEOUT(pause->isActive(), kWait);
        QVERIFY(!KAuthTestAccess::authTimer(*current)->isActive());
        // Connected, not authenticated, and the host is told.
        QCOMPARE(m_manager->status(), 3);
        QCOMPARE(m_host.errors.size(), 1);
        QCOMPARE(m_host.errors.first().type, int(cloud_notify::protocol::ErrorAuthRefused));
        m_host.errors.clear();

        udp()->setFaults(UdpFaults());
        fire(pause, 60000, [current] { KAuthTestAccess::onResendTimeout(*current); });
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 5, kWait);
        QCOMPARE(udp()->auths().size(), 2);
        QCOMPARE(udp()->auths().last().answer, QStringLiteral("OK"));
        QVERIFY(udp()->auths().last().msgId != udp()->auths().first().msgId);
        QCOMPARE(m_host.statuses, (QList<int>{1, 2, 3, 4, 3, 4, 5}));
        QVERIFY(m_host.errors.isEmpty());
        pushesArrive("after the pause");
    }

    void unansweredAuthenticationSeries()
    {
        UdpFaults faults;
        faults.authAnswer = PushFaults::AuthAnswer::None;
        udp()->setFaults(faults);
        m_manager->login(hostLoginInfo());
        fireAuthWait();
        KAuth* current = auth();
        QVERIFY(current);
        // Three series of three requests; the pauses between them grow as
        // F(1), F(2), F(3) minutes.
        constexpr int kSeries = 3;
        int requests = 0;
        for (int series = 1; series <= kSeries; ++series) {
            for (int i = 0; i < KAuth::MaxTryCount; ++i) {
                ++requests;
                QTRY_COMPARE_WITH_TIMEOUT(udp()->auths().size(), requests, kWait);
                QVERIFY(udp()->auths().last().answer.isEmpty());
                QCOMPARE(m_manager->status(), 4);
                fire(KAuthTestAccess::authTimer(*current), KAuth::AuthTimeoutMs,
                     [current] { KAuthTestAccess::onTimeout(*current); });
            }
            // Only the end of a series reaches the host.
            QCOMPARE(hostErrors(15, KAuth::TimeoutSeriesEnd), series);
            QCOMPARE(hostErrors(15, KAuth::TimeoutResend), 0);
            QCOMPARE(udp()->auths().size(), requests);
            if (series == kSeries) {
                udp()->setFaults(UdpFaults());
            }
            fire(KAuthTestAccess::retryTimer(*current), fibonacciMinutes(series),
                 [current] { KAuthTestAccess::onResendTimeout(*current); });
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 5, kWait);
        QCOMPARE(udp()->auths().size(), requests + 1);
        QCOMPARE(udp()->auths().last().answer, QStringLiteral("OK"));
        QCOMPARE(m_host.statuses, (QList<int>{1, 2, 3, 4, 5}));
        QCOMPARE(m_host.errors.size(), kSeries);
        pushesArrive("after the series");
    }
};

CLOUDNOTIFY_TEST_MAIN_WITH_SETTINGS(TestUdpEndToEnd, {{kSecuritySetting, false}})

#include "tst_udpendtoend.moc"
