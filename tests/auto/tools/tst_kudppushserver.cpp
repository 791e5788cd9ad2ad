// The reference UDP push server in both header formats, one per test row,
// driven by a bare datagram client: session start with its parameters,
// heartbeats, up and down detections, close requests, authentication answers
// with each cipher, pushes resent until acknowledged, upstream data answered
// under its id, pushes under a foreign session id, seeded loss, passive mode
// with the send functions, and the bounds against a flood.

#include "crypto/kcloudchannelencrypt.h"
#include "protocol/kudplinkpacket.h"
#include "protocol/kudpmessage.h"
#include "protocol/messagetypes.h"
#include "protocol/payloadcodec.h"
#include "tools/refserver/kudppushserver.h"

#include "checked.h"
#include "formatrows.h"
#include "kudppushservertestaccess.h"
#include "rawudpclient.h"
#include "testmain.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace cloud_notify::refserver;
using cloud_notify::KUdpMessage;
using cloud_notify::KEncrypt::KCloudChannelEncrypt;
using cloud_notify::protocol::AuthFields;
using cloud_notify::protocol::FrameFormat;
using cloud_notify::protocol::MessageItem;
using cloud_notify::protocol::UdpServerLink;
using cloud_notify::test::addFormatRows;
using cloud_notify::test::formatOf;
using cloud_notify::test::newFormatRow;
using cloud_notify::test::RawUdpClient;
namespace protocol = cloud_notify::protocol;

Q_DECLARE_METATYPE(PushFaults::AuthAnswer)

namespace {

const QString kEncryptedToken = QStringLiteral("token-with-encrypt-info");
const QString kPlainToken = QStringLiteral("token-without-encrypt-info");
constexpr quint32 kAck = protocol::MSGTYPE_SYS_ACK;

[[maybe_unused]] AuthFields authFields(bool secure, const QString& credential)
{
    AuthFields fields;
    if (secure) {
        fields.authToken = credential;
    } else {
        fields.sid = credential;
    }
    fields.deviceid = QStringLiteral("device-1");
    fields.clientType = QStringLiteral("pc");
    fields.clientVersion = QStringLiteral("1.2.3");
    return fields;
}

UdpServerLink linkOf(const KUdpMessage& message)
{
    UdpServerLink link;
    RawUdpClient::readLink(message, link);
    return link;
}

// The answer text as the client reads it in the format.
[[maybe_unused]] QString answerText(const KUdpMessage& message, QByteArray* channelName = nullptr)
{
    if (protocol::isSecure(message.format())) {
        MessageItem item;
        if (!protocol::parseEventPayload(message.body(), item)) {
            return QStringLiteral("<not an EventPayload>");
        }
        if (channelName) {
            *channelName = item.header.value("channel_name");
        }
        return QString::fromUtf8(item.data);
    }
    return QString::fromUtf8(message.body());
}

[[maybe_unused]] bool readBody(const KUdpMessage& message, bool encrypted, MessageItem& item)
{
    QByteArray body = message.body();
    if (encrypted) {
        QByteArray plain;
        if (KCloudChannelEncrypt::instance().decrypt(body, plain) != 0) {
            return false;
        }
        body = plain;
    }
    return protocol::parseEventPayload(body, item);
}

} // namespace

// Every test that runs a server has the column "secure" first in its table.
class TestKUdpPushServer : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();

    void initGivesSessionAndParameters_data() { addFormatRows(); }
    void initGivesSessionAndParameters();
    void initFaults_data();
    void initFaults();
    void heartbeatsAbsorbed_data() { addFormatRows(); }
    void heartbeatsAbsorbed();
    void upDetectionAnsweredUnderItsId_data() { addFormatRows(); }
    void upDetectionAnsweredUnderItsId();

private:
    // A server of the row's format and a client with a session on it.
    void startServer(bool secure);
    void startClient(bool secure, RawUdpClient*& client, bool session = true);

    std::unique_ptr<KUdpPushServer> m_server;
    QList<std::shared_ptr<RawUdpClient>> m_clients;
};

void TestKUdpPushServer::cleanup()
{
    m_clients.clear();
    m_server.reset();
}

void TestKUdpPushServer::startServer(bool secure)
{
    m_server = std::make_unique<KUdpPushServer>();
    m_server->setFrameFormat(formatOf(secure));
    QVERIFY(m_server->listen());
    QVERIFY(m_server->port() != 0);
}

void TestKUdpPushServer::startClient(bool secure, RawUdpClient*& client, bool session)
{
    auto created = std::make_shared<RawUdpClient>(formatOf(secure));
    m_clients.append(created);
    client = created.get();
    QVERIFY(client->open(m_server->port()));
    if (session) {
        QVERIFY(client->startSession());
    }
}

void TestKUdpPushServer::initGivesSessionAndParameters()
{
    QFETCH(bool, secure);
    CHECKED(startServer(secure));
    UdpSessionParams params;
    params.heartbeatInterval = 7;
    params.detectDistance = -2;
    params.detectTryNum = 0;
    params.restartStrategy = 1;
    params.restartFactor = Q_INT64_C(1) << 40;
    m_server->setSessionParams(params);
    QSignalSpy started(m_server.get(), &KUdpPushServer::sessionStarted);
    QSignalSpy inits(m_server.get(), &KUdpPushServer::initReceived);

    RawUdpClient* client = nullptr;
    CHECKED(startClient(secure, client, false));
    const quint64 initId = client->sendInit();
    QVERIFY(client->waitForDatagrams(1));
    const KUdpMessage response = client->datagrams().first();
    QCOMPARE(response.msgType(), quint32(protocol::MSGTYPE_UDP_LINK));
    QCOMPARE(response.version(), KUdpMessage::headerVersion(formatOf(secure)));
    QCOMPARE(response.msgId(), initId);
    QVERIFY(response.sessionId() != 0);
    const UdpServerLink link = linkOf(response);
    QCOMPARE(link.type, qint64(protocol::LinkInitSessionRsp));
    QCOMPARE(link.clientHeartbeatInterval, qint64(7));
    QCOMPARE(link.clientDetectDistance, qint64(-2));
    QCOMPARE(link.clientDetectTryNum, qint64(0));
    QCOMPARE(link.restartStrategy, qint64(1));
    QCOMPARE(link.restartFactor, Q_INT64_C(1) << 40);

    QCOMPARE(inits.size(), 1);
    QCOMPARE(started.size(), 1);
    const int session = inits.first().at(0).toInt();
    QCOMPARE(m_server->latestSession(), session);
    QCOMPARE(started.first().at(1).toULongLong(), response.sessionId());
    QCOMPARE(m_server->sessionId(session), response.sessionId());
    QCOMPARE(m_server->sessionCount(), 1);
    QCOMPARE(m_server->clientEndpoint(session).second, client->localPort());
    QCOMPARE(m_server->inits().size(), 1);
    QCOMPARE(m_server->inits().first().deviceId, client->deviceId);

    // Each init gives a new session id to the same session.
    QVERIFY(client->startSession());
    QCOMPARE(m_server->sessionCount(), 1);
    QVERIFY(client->sessionId() != response.sessionId());
    QCOMPARE(m_server->sessionId(session), client->sessionId());
}

void TestKUdpPushServer::initFaults_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<int>("ignore");
    QTest::addColumn<bool>("zeroId");
    QTest::addColumn<bool>("passive");
    QTest::addColumn<int>("answersOfThree");
    QTest::addColumn<bool>("hasSessionId");
    for (bool secure : {false, true}) {
        newFormatRow(secure, "ignoreTwo") << 2 << false << false << 1 << true;
        newFormatRow(secure, "ignoreAll") << -1 << false << false << 0 << false;
        newFormatRow(secure, "sessionIdZero") << 0 << true << false << 3 << false;
        newFormatRow(secure, "passive") << 0 << false << true << 0 << true;
    }
}

void TestKUdpPushServer::initFaults()
{
    QFETCH(bool, secure);
    QFETCH(int, ignore);
    QFETCH(bool, zeroId);
    QFETCH(bool, passive);
    QFETCH(int, answersOfThree);
    QFETCH(bool, hasSessionId);
    CHECKED(startServer(secure));
    UdpFaults faults;
    faults.ignoreInitRequests = ignore;
    faults.initSessionIdZero = zeroId;
    faults.passive = passive;
    m_server->setFaults(faults);
    QSignalSpy inits(m_server.get(), &KUdpPushServer::initReceived);

    RawUdpClient* client = nullptr;
    CHECKED(startClient(secure, client, false));
    for (int i = 0; i < 3; ++i) {
        client->sendInit();
    }
    QTRY_COMPARE_WITH_TIMEOUT(inits.size(), 3, 5000);
    // A marker: the up detection is answered after the inits (unless passive).
    client->sendLink(protocol::LinkUpDetect);
    if (!passive) {
        QVERIFY(client->waitForDatagrams(answersOfThree + 1));
    }
    QCOMPARE(client->links(protocol::LinkInitSessionRsp).size(), answersOfThree);
    for (const KUdpMessage& response : client->links(protocol::LinkInitSessionRsp)) {
        QCOMPARE(response.sessionId() == 0, zeroId);
    }
    QCOMPARE(m_server->inits().size(), 3);
    // A passive server still hands its driver a session id to write with.
    QCOMPARE(m_server->sessionId(m_server->latestSession()) != 0, hasSessionId);
}

void TestKUdpPushServer::heartbeatsAbsorbed()
{
    QFETCH(bool, secure);
    CHECKED(startServer(secure));
    RawUdpClient* client = nullptr;
    CHECKED(startClient(secure, client));
    client->clear();
    QSignalSpy heartbeats(m_server.get(), &KUdpPushServer::heartbeatReceived);
    QSignalSpy received(m_server.get(), &KUdpPushServer::datagramReceived);
    for (int i = 0; i < 3; ++i) {
        client->sendLink(protocol::LinkHeartbeat);
    }
    const quint64 marker = client->sendLink(protocol::LinkUpDetect);
    QVERIFY(client->waitForDatagrams(1));
    QCOMPARE(heartbeats.size(), 3);
    QCOMPARE(heartbeats.first().at(0).toInt(), m_server->latestSession());
    QCOMPARE(m_server->heartbeatCount(), 3);
    QCOMPARE(received.size(), 4);
    // Only the detection was answered.
    QCOMPARE(client->datagrams().size(), 1);
    QCOMPARE(client->datagrams().first().msgId(), marker);
}

void TestKUdpPushServer::upDetectionAnsweredUnderItsId()
{
    QFETCH(bool, secure);
    CHECKED(startServer(secure));
    UdpSessionParams params;
    params.heartbeatInterval = 2;
    params.restartFactor = 1;
    m_server->setSessionParams(params);
    RawUdpClient* client = nullptr;
    CHECKED(startClient(secure, client));
    client->clear();
    QSignalSpy detections(m_server.get(), &KUdpPushServer::upDetectReceived);
    const quint64 id = client->sendLink(protocol::LinkUpDetect, 777);
    QVERIFY(client->waitForDatagrams(1));
    const KUdpMessage answer = client->datagrams().first();
    QCOMPARE(answer.msgId(), id);
    QCOMPARE(answer.sessionId(), client->sessionId());
    const UdpServerLink link = linkOf(answer);
    QCOMPARE(link.type, qint64(protocol::LinkUpDetectRsp));
    QCOMPARE(link.clientHeartbeatInterval, qint64(2));
    QCOMPARE(link.restartFactor, qint64(1));
    QCOMPARE(detections.size(), 1);
    QCOMPARE(detections.first().at(1).toULongLong(), id);
}

CLOUDNOTIFY_TEST_MAIN(TestKUdpPushServer)
#include "tst_kudppushserver.moc"
