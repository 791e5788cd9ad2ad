// SPDX-License-Identifier: Apache-2.0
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
using cloud_notify::KEncrypt::CipherError;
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

// Runs a KUdpPushServer inside the test process and talks to it over real local sockets with
// RawUdpClient. Tests act from one end, then compare what the client collected with the signals,
// counters and record lists of the server. Control runs from startServer through startClient to
// startAuthenticated, since the client needs the server's port and the authentication needs a
// session. The fixture's server and clients live for one data row, while the KCloudChannelEncrypt
// singleton is shared by the whole process. A signal spy has to exist before the datagram it is to
// count is sent, and what must not arrive is mostly checked behind a later datagram that does get
// an answer.
Q_DECLARE_METATYPE(PushFaults::AuthAnswer)

namespace {

// The texts themselves decide nothing: whether a token brings encryption is the second argument of
// addToken, so a test using this one must register it with true before the client authenticates.
const QString kEncryptedToken = QStringLiteral("token-with-encrypt-info");
const QString kPlainToken = QStringLiteral("token-without-encrypt-info");
constexpr quint32 kAck = protocol::MSGTYPE_SYS_ACK;

// The credential travels in another field per format: authToken in the secure one, sid in the
// plain one. The fixed deviceid matters as well, because authAnswers reads it back from the
// server's record and the redelivery test counts held pushes under it.
AuthFields authFields(bool secure, const QString& credential)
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

// Gives no word on whether the body could be read. In that case the caller sees whatever the link
// holds then, so it is the comparison of type or parameters that fails. A test that needs the read
// result itself calls readServerLinkDown, as passiveSendFunctions does.
UdpServerLink linkOf(const KUdpMessage& message)
{
    UdpServerLink link;
    RawUdpClient::readLink(message, link);
    return link;
}

// The answer text as the client reads it in the format.
QString answerText(const KUdpMessage& message, QByteArray* channelName = nullptr)
{
    // A secure answer is an EventPayload whose data is the text, a plain one is the bare text. A
    // secure body that cannot be parsed becomes a text no test expects, so the comparison fails
    // and prints the reason. The channel name exists in the secure format alone; for a plain
    // answer the caller's variable stays as it was.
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

// Decrypts with the process-wide cipher, so a test has to call init on it with the server's own
// CipherSpec first. False means that either the decryption or the parsing failed;
// laterAuthenticationOfADecryptingClient relies on that to recognise an answer sent in clear.
bool readBody(const KUdpMessage& message, bool encrypted, MessageItem& item)
{
    QByteArray body = message.body();
    if (encrypted) {
        QByteArray plain;
        if (KCloudChannelEncrypt::instance().decrypt(body, plain) != CipherError::None) {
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

    // Qt Test calls the slot with the suffix _data before the test to fill its table. Tests that
    // vary by format alone take their rows from addFormatRows; the others add their columns
    // themselves and name their rows with newFormatRow or by hand.
    void initGivesSessionAndParameters_data() { addFormatRows(); }
    void initGivesSessionAndParameters();
    void initFaults_data();
    void initFaults();
    void heartbeatsAbsorbed_data() { addFormatRows(); }
    void heartbeatsAbsorbed();
    void upDetectionAnsweredUnderItsId_data() { addFormatRows(); }
    void upDetectionAnsweredUnderItsId();
    void downDetectionsChecked_data();
    void downDetectionsChecked();
    void closeRequestAndDownClose_data() { addFormatRows(); }
    void closeRequestAndDownClose();
    void unknownSessionClosed_data();
    void unknownSessionClosed();
    void restartAnnouncedFromSessionFile_data() { addFormatRows(); }
    void restartAnnouncedFromSessionFile();
    void sessionFileRead_data();
    void sessionFileRead();
    void authAnswers_data();
    void authAnswers();
    void encryptedSessionWithEachCipher_data();
    void encryptedSessionWithEachCipher();
    void laterAuthenticationOfADecryptingClient_data();
    void laterAuthenticationOfADecryptingClient();
    void pushResentUntilAcknowledged_data() { addFormatRows(); }
    void pushResentUntilAcknowledged();
    void unacknowledgedPushesRedelivered_data() { addFormatRows(); }
    void unacknowledgedPushesRedelivered();
    void resendReceiverMayCloseTheServer_data();
    void resendReceiverMayCloseTheServer();
    void upstreamAnsweredUnderItsId_data();
    void upstreamAnsweredUnderItsId();
    void foreignSessionPush_data() { addFormatRows(); }
    void foreignSessionPush();
    void seededLossIsReproducible_data();
    void seededLossIsReproducible();
    void passiveSendFunctions_data() { addFormatRows(); }
    void passiveSendFunctions();
    void floodStaysBounded_data() { addFormatRows(); }
    void floodStaysBounded();

private:
    // A server of the row's format and a client with a session on it.
    void startServer(bool secure);
    // The client comes back through a reference because QVERIFY and QCOMPARE return from the
    // function they stand in without a value, so a helper using them has to be void.
    void startClient(bool secure, RawUdpClient*& client, bool session = true);
    // A client with a session, authenticated with the row's credential.
    void startAuthenticated(bool secure, RawUdpClient*& client, const QString& token = kPlainToken);

    // Replaced in the middle of a test by the restart cases, so signal spies and raw pointers
    // taken from the earlier server must not be used after that.
    std::unique_ptr<KUdpPushServer> m_server;
    // Owns the clients; the tests hold raw pointers into it. Each client sits behind its own
    // shared_ptr, so these pointers stay valid when the list grows and until cleanup clears it.
    QList<std::shared_ptr<RawUdpClient>> m_clients;
};

// Qt Test runs this after each data row, including one that failed halfway, so no session or bound
// port reaches the next row. The cipher singleton is not reset here; the tests that decrypt set it
// up anew themselves.
void TestKUdpPushServer::cleanup()
{
    m_clients.clear();
    m_server.reset();
}

// The header format is set before the socket listens, so the first datagram is already read in the
// row's format. No port is asked for: the tests take the one in use from port(), which lets the
// restart cases listen on the same one again.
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
    // Stored before the first check, since a failing QVERIFY leaves the function at once and the
    // client must already have its owner by then.
    m_clients.append(created);
    client = created.get();
    QVERIFY(client->open(m_server->port()));
    if (session) {
        QVERIFY(client->startSession());
    }
}

// Leaves an authenticated client with empty datagram lists, so that callers count from zero: after
// one push they wait for one datagram, not for three. The token goes into the field that
// authFields picks for the format.
void TestKUdpPushServer::startAuthenticated(bool secure, RawUdpClient*& client,
                                            const QString& token)
{
    CHECKED(startClient(secure, client));
    // A token the test registered beforehand keeps its encryption setting; an unknown one is added
    // without encryption. This matters for callers that hand over a token of their own.
    if (!m_server->lookupToken(token, nullptr)) {
        m_server->addToken(token, false);
    }
    QSignalSpy authenticated(m_server.get(), &KUdpPushServer::clientAuthenticated);
    const quint64 id = client->sendAuth(authFields(secure, token));
    QVERIFY(authenticated.wait(5000));
    // The signal tells that the server accepted, not that its answer has crossed the socket. The
    // answer is therefore awaited separately before its id and text are compared.
    QTRY_VERIFY_WITH_TIMEOUT(!client->business().isEmpty(), 5000);
    QCOMPARE(client->business().last().msgId(), id);
    QCOMPARE(answerText(client->business().last()), QStringLiteral("OK"));
    client->clear();
}

// Sends the init by hand instead of through startSession, because the message id that sendInit
// returns is needed to check that the response carries the same one.
void TestKUdpPushServer::initGivesSessionAndParameters()
{
    QFETCH(bool, secure);
    CHECKED(startServer(secure));
    UdpSessionParams params;
    params.heartbeatInterval = 7;
    params.detectDistance = -2;
    params.detectTryNum = 0;
    params.restartStrategy = 1;
    // The values are picked for their form: a negative number, a zero, and 2^40 = 1099511627776,
    // which does not fit into 32 bits. Each has to come back unchanged in the link packet, so a
    // narrower field or a zero taken for "not set" would show.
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
    // Two numbers name a session here: the small int by which the tests address it on the server,
    // and the 64-bit id written in the datagram headers. The int stays the same when a further
    // init changes the 64-bit id, as the end of this test checks.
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
    // How many init requests go unanswered, with -1 for every one of them. Of the three sent, 2
    // leaves one response and -1 leaves none.
    QTest::addColumn<int>("ignore");
    QTest::addColumn<bool>("zeroId");
    QTest::addColumn<bool>("passive");
    QTest::addColumn<int>("answersOfThree");
    // Whether the server itself holds a nonzero id for the session afterwards. It is independent
    // of the number of answers: the row sessionIdZero answers all three inits and ends without an
    // id, the passive row answers none and still has one.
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
    // The marker is one datagram on top of the expected responses: ignoreTwo waits for 1 + 1 = 2,
    // ignoreAll for 0 + 1 = 1. Once it has come, a missing init response is really missing and not
    // just late. A passive server does not answer the marker either, so there the three inits
    // counted by the spy have to do.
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
    // Created after the session has started, so the init is not among the datagrams counted. The
    // four received below are the three heartbeats and the detection.
    QSignalSpy heartbeats(m_server.get(), &KUdpPushServer::heartbeatReceived);
    QSignalSpy received(m_server.get(), &KUdpPushServer::datagramReceived);
    for (int i = 0; i < 3; ++i) {
        client->sendLink(protocol::LinkHeartbeat);
    }
    // A heartbeat without an answer cannot be waited for at the client. The detection sent behind
    // them can: when its answer is there, the server has been through the heartbeats, and a single
    // datagram with the marker's id proves that they got none.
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
    // The second argument sets the message id instead of leaving the choice to the client. The
    // answer has to repeat it, because the id is what ties an answer to its detection.
    const quint64 id = client->sendLink(protocol::LinkUpDetect, 777);
    QVERIFY(client->waitForDatagrams(1));
    const KUdpMessage answer = client->datagrams().first();
    QCOMPARE(answer.msgId(), id);
    QCOMPARE(answer.sessionId(), client->sessionId());
    const UdpServerLink link = linkOf(answer);
    QCOMPARE(link.type, qint64(protocol::LinkUpDetectRsp));
    // The session parameters travel in this answer too, not just in the init response, so both
    // kinds of packet have to be filled from what setSessionParams was given.
    QCOMPARE(link.clientHeartbeatInterval, qint64(2));
    QCOMPARE(link.restartFactor, qint64(1));
    QCOMPARE(detections.size(), 1);
    QCOMPARE(detections.first().at(1).toULongLong(), id);
}

void TestKUdpPushServer::downDetectionsChecked_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<qint64>("linkType");
    QTest::addColumn<qint64>("answerType");
    // Added to the id of the detection to make the id of the client's answer. An answer counts as
    // correct with the next id, so a detection 5000 wants 5001 and not its own 5000 back.
    QTest::addColumn<int>("idOffset");
    QTest::addColumn<bool>("correct");
    for (bool secure : {false, true}) {
        // Each detection type has the number after it as its answer: 33 with 34, 38 with 39, 40
        // with 41. The row wrongType answers 38 with 41, which belongs to 40, under the right id,
        // so the type alone makes it incorrect.
        newFormatRow(secure, "offline") << qint64(33) << qint64(34) << 1 << true;
        newFormatRow(secure, "data") << qint64(38) << qint64(39) << 1 << true;
        newFormatRow(secure, "alive") << qint64(40) << qint64(41) << 1 << true;
        newFormatRow(secure, "sameId") << qint64(40) << qint64(41) << 0 << false;
        newFormatRow(secure, "wrongType") << qint64(38) << qint64(41) << 1 << false;
    }
}

void TestKUdpPushServer::downDetectionsChecked()
{
    QFETCH(bool, secure);
    QFETCH(qint64, linkType);
    QFETCH(qint64, answerType);
    QFETCH(int, idOffset);
    QFETCH(bool, correct);
    CHECKED(startServer(secure));
    UdpSessionParams params;
    params.detectTryNum = 9;
    m_server->setSessionParams(params);
    RawUdpClient* client = nullptr;
    CHECKED(startClient(secure, client));
    client->clear();
    const int session = m_server->latestSession();
    const quint64 id = m_server->downDetect(session, linkType);
    // Ids the server makes up itself start at this constant. A return of 0 stands for nothing
    // sent, as the last line of the test shows for a session that does not exist.
    QVERIFY(id >= KUdpPushServer::kFirstMessageId);
    QVERIFY(client->waitForDatagrams(1));
    const KUdpMessage detection = client->datagrams().first();
    QCOMPARE(detection.msgId(), id);
    QCOMPARE(detection.sessionId(), client->sessionId());
    QCOMPARE(linkOf(detection).type, linkType);
    QCOMPARE(linkOf(detection).clientDetectTryNum, qint64(9));

    QSignalSpy answered(m_server.get(), &KUdpPushServer::detectAnswered);
    client->sendLink(answerType, id + quint64(idOffset));
    // The signal comes for an incorrect answer as well, with false as its fourth argument, so this
    // wait holds in every row. It names the type and id of the detection, not those of the answer;
    // the answer's type is read from the detection record below.
    QVERIFY(answered.wait(5000));
    QCOMPARE(answered.first().at(0).toInt(), session);
    QCOMPARE(answered.first().at(1).toLongLong(), linkType);
    QCOMPARE(answered.first().at(2).toULongLong(), id);
    QCOMPARE(answered.first().at(3).toBool(), correct);
    QCOMPARE(m_server->detections().size(), 1);
    QCOMPARE(m_server->detections().first().answerType, answerType);
    QCOMPARE(m_server->downDetect(session + 1, linkType), quint64(0));
}

void TestKUdpPushServer::closeRequestAndDownClose()
{
    QFETCH(bool, secure);
    CHECKED(startServer(secure));
    RawUdpClient* client = nullptr;
    CHECKED(startAuthenticated(secure, client));
    const int session = m_server->latestSession();

    // The server closes; the session has no id until the next init.
    const quint64 closeId = m_server->downCloseSession(session);
    QVERIFY(closeId != 0);
    // startAuthenticated has emptied the client's lists, so the first datagram here is the close
    // itself and not an earlier answer.
    QVERIFY(client->waitForDatagrams(1));
    QCOMPARE(linkOf(client->datagrams().first()).type, qint64(protocol::LinkDownCloseSession));
    QCOMPARE(client->datagrams().first().msgId(), closeId);
    // Closing from the server's end takes away both the session id and the authentication, yet the
    // session number can still be asked about: it gives 0 and false, not an error.
    QCOMPARE(m_server->sessionId(session), quint64(0));
    QVERIFY(!m_server->isAuthenticated(session));

    // The client starts again (as a new session) and closes it itself.
    client->setSessionId(0);
    QVERIFY(client->startSession());
    QSignalSpy closes(m_server.get(), &KUdpPushServer::closeRequestReceived);
    client->sendLink(protocol::LinkCloseReq);
    QVERIFY(closes.wait(5000));
    // The same session number as before the server's close, although an init has come in between:
    // the client still uses the same socket, and so the same port.
    QCOMPARE(closes.first().at(0).toInt(), session);
    QCOMPARE(closes.first().at(1).toString(), client->deviceId);
    QCOMPARE(m_server->closeRequests().size(), 1);
    QCOMPARE(m_server->sessionId(session), quint64(0));
}

void TestKUdpPushServer::unknownSessionClosed_data()
{
    QTest::addColumn<bool>("secure");
    // The two ways in which an id becomes unknown. True replaces the server object, so that its
    // whole table is gone; false keeps the server and closes this one session.
    QTest::addColumn<bool>("restarted");
    for (bool secure : {false, true}) {
        const char* format = secure ? "secure" : "plain";
        QTest::newRow(qPrintable(QStringLiteral("%1, restarted").arg(QLatin1String(format))))
            << secure << true;
        QTest::newRow(qPrintable(QStringLiteral("%1, session closed").arg(QLatin1String(format))))
            << secure << false;
    }
}

// A datagram under a session id the server does not know (it was restarted on
// the same port, or it closed the session itself) is answered with a down
// close session under that id, from the server's port, so that the client
// starts anew at once. One answer per source and interval however many
// datagrams come; an init request, under the old id too, is answered as
// always.
void TestKUdpPushServer::unknownSessionClosed()
{
    QFETCH(bool, secure);
    QFETCH(bool, restarted);
    CHECKED(startServer(secure));
    RawUdpClient* client = nullptr;
    CHECKED(startAuthenticated(secure, client));
    const quint64 old = client->sessionId();
    QVERIFY(old != 0);
    if (restarted) {
        // The port is read before the server goes, and the old server is destroyed before the new
        // one is made, so that its socket has let go of the port when listen asks for it. The
        // client keeps sending to the port it was opened with.
        const quint16 port = m_server->port();
        m_server.reset();
        m_server = std::make_unique<KUdpPushServer>();
        m_server->setFrameFormat(formatOf(secure));
        QVERIFY(m_server->listen(port));
    } else {
        // This close is itself a link packet of the type the test looks for. It is awaited and
        // cleared, or it would be taken for the answer to the unknown id further down.
        QVERIFY(m_server->downCloseSession(m_server->latestSession()) != 0);
        QVERIFY(client->waitForDatagrams(1));
        client->clear();
    }
    QSignalSpy answered(m_server.get(), &KUdpPushServer::unknownSessionAnswered);

    // Started before the first heartbeat leaves, hence before the server's first answer. The time
    // measured is then at least as long as the one between the two answers, and the lower bound
    // checked below holds even when the machine is slow.
    QElapsedTimer sinceFirst;
    sinceFirst.start();
    client->sendLink(protocol::LinkHeartbeat);
    QVERIFY(client->waitForDatagrams(1));
    const KUdpMessage close = client->datagrams().first();
    QCOMPARE(close.msgType(), quint32(protocol::MSGTYPE_UDP_LINK));
    QCOMPARE(close.sessionId(), old);
    QCOMPARE(linkOf(close).type, qint64(protocol::LinkDownCloseSession));
    QCOMPARE(answered.size(), 1);
    QCOMPARE(answered.first().at(1).toUInt(), uint(client->localPort()));
    QCOMPARE(answered.first().at(2).toULongLong(), old);
    QCOMPARE(m_server->unknownSessionAnswers(), 1);

    // More of the same source at once: no more answers. The init request
    // behind them (still under the old id) gets its response, and only that.
    client->clear();
    for (int i = 0; i < 5; ++i) {
        client->sendLink(protocol::LinkUpDetect);
        client->sendBusiness(protocol::MSGTYPE_SYS_ACK, client->freshId(), QByteArray());
    }
    // Goes out behind ten datagrams under the unknown id and serves as their marker: when its
    // response arrives, the ten have been handled. One datagram in all then means that none of
    // them was answered, while the init was, although it still carried the old id.
    const quint64 initId = client->sendInit();
    QVERIFY(client->waitForDatagrams(1));
    QCOMPARE(client->datagrams().size(), 1);
    QCOMPARE(client->datagrams().first().msgId(), initId);
    QCOMPARE(linkOf(client->datagrams().first()).type, qint64(protocol::LinkInitSessionRsp));
    QCOMPARE(m_server->unknownSessionAnswers(), 1);
    // The client has taken the id from the init response by itself. That is why the test has to
    // put the old one back by hand for the next step.
    QVERIFY(client->sessionId() != old);

    // The new session is known; the old id from there is answered again only
    // once the interval is over.
    const quint64 current = client->sessionId();
    client->setSessionId(old);
    // The comma expression sends another heartbeat at each poll before it looks at the counter.
    // One heartbeat would not do: sent within the interval it gets no answer, and nothing would
    // follow it to be answered once the interval is over.
    QTRY_VERIFY_WITH_TIMEOUT(
        (client->sendLink(protocol::LinkHeartbeat), m_server->unknownSessionAnswers() == 2), 5000);
    QVERIFY(sinceFirst.elapsed() >= KUdpPushServer::kUnknownSessionAnswerIntervalMs);
    QCOMPARE(answered.size(), 2);
    QCOMPARE(answered.last().at(2).toULongLong(), old);
    QTRY_VERIFY_WITH_TIMEOUT(!client->links(protocol::LinkDownCloseSession).isEmpty(), 5000);
    QCOMPARE(client->links(protocol::LinkDownCloseSession).first().sessionId(), old);
    // The heartbeats under the old id came from the endpoint of the live session, and must not
    // have closed it or changed its id.
    QCOMPARE(m_server->sessionId(m_server->latestSession()), current);
}

// A server with a session file, restarted on the same port: it tells the
// client of its old session at start, before the client sends anything, and
// only once. The file follows the table: the session's entry while it has a
// session id, none after the client's close request; a stopped server leaves
// its sessions in it.
void TestKUdpPushServer::restartAnnouncedFromSessionFile()
{
    QFETCH(bool, secure);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("sessions.json"));
    CHECKED(startServer(secure));
    m_server->setSessionFile(path);
    // There is no file at this path yet. That counts as no sessions to tell, with 0 as the result.
    QCOMPARE(m_server->announceRestart(), 0);
    RawUdpClient* client = nullptr;
    CHECKED(startAuthenticated(secure, client));
    const quint64 old = client->sessionId();
    QVERIFY(old != 0);
    // Makes two tokens in the file together with the one that startAuthenticated registered, one
    // with encryption and one without. After the restart both settings are looked up again.
    m_server->addToken(kEncryptedToken, true);
    const KUdpSessionFile file(path);
    // Polled, since the file need not be up to date at the moment the client has its answer.
    // KUdpSessionFile here is a second reader of the same path, apart from the server's own.
    QTRY_COMPARE(file.read().sessions.size(), 1);
    QCOMPARE(file.read().sessions.first().sessionId, old);
    QCOMPARE(file.read().sessions.first().port, client->localPort());

    const quint16 port = m_server->port();
    m_server.reset();
    // Compared at once and not polled: when the destructor has returned, the file must already
    // hold what the next server needs. No close request came, so the session is still in it.
    QCOMPARE(file.read().sessions.size(), 1);
    QCOMPARE(file.read().tokens.size(), 2);
    m_server = std::make_unique<KUdpPushServer>();
    m_server->setFrameFormat(formatOf(secure));
    // The file is named before the server listens, and announceRestart is called after, because
    // the notices have to leave from the port the client knows.
    m_server->setSessionFile(path);
    QVERIFY(m_server->listen(port));
    QSignalSpy answered(m_server.get(), &KUdpPushServer::unknownSessionAnswered);
    client->clear();
    // Returns how many clients were told. The notice is the same down close under the old id that
    // an unknown datagram would get, and it is announced by the same signal.
    QCOMPARE(m_server->announceRestart(), 1);
    QVERIFY(client->waitForDatagrams(1));
    const KUdpMessage close = client->datagrams().first();
    QCOMPARE(close.sessionId(), old);
    QCOMPARE(linkOf(close).type, qint64(protocol::LinkDownCloseSession));
    QCOMPARE(answered.size(), 1);
    QCOMPARE(answered.first().at(2).toULongLong(), old);
    // The tokens are known again, with their encryption.
    bool encrypted = false;
    QVERIFY(m_server->lookupToken(kEncryptedToken, &encrypted));
    QVERIFY(encrypted);
    QVERIFY(m_server->lookupToken(kPlainToken, &encrypted));
    QVERIFY(!encrypted);
    // Announced once: the file now holds the new table, no session.
    QCOMPARE(file.read().sessions.size(), 0);
    QCOMPARE(file.read().tokens.size(), 2);
    QCOMPARE(m_server->announceRestart(), 0);
    // A heartbeat under the old id crossing the notice gets no second one.
    client->clear();
    client->sendLink(protocol::LinkHeartbeat);
    // A fixed wait, because there is no event for a notice that does not come.
    QTest::qWait(200);
    QVERIFY(client->links(protocol::LinkDownCloseSession).isEmpty());

    // The client starts anew; its close request takes it out of the file.
    client->sendInit();
    QVERIFY(client->waitForDatagrams(1));
    QTRY_COMPARE(file.read().sessions.size(), 1);
    // The restarted server must not give out the old id again, or the client could not tell its
    // new session from the one it was told is gone.
    QVERIFY(file.read().sessions.first().sessionId != old);
    QSignalSpy closes(m_server.get(), &KUdpPushServer::closeRequestReceived);
    client->sendLink(protocol::LinkCloseReq);
    QVERIFY(closes.wait(5000));
    QTRY_COMPARE(file.read().sessions.size(), 0);
}

void TestKUdpPushServer::sessionFileRead_data()
{
    // An empty value means that sessionFileRead creates no file at all, which is another case than
    // a file that cannot be parsed.
    QTest::addColumn<QByteArray>("content"); // empty: no file
    // The session ids read (or, where there are many, only how many).
    QTest::addColumn<QList<quint64>>("sessions");
    QTest::addColumn<int>("count");
    // The tokens read, "+" after an encrypted one.
    QTest::addColumn<QStringList>("tokens");
    QTest::newRow("no file") << QByteArray() << QList<quint64>{} << 0 << QStringList();
    QTest::newRow("not JSON") << QByteArray("\x01\x02{[") << QList<quint64>{} << 0 << QStringList();
    QTest::newRow("no sessions") << QByteArray(R"({"other": 1})") << QList<quint64>{} << 0
                                 << QStringList();
    // Two sessions survive. The first has the largest 64-bit id, 2^64 - 1, written as text because
    // a JSON number read as a double is exact only up to 2^53; the other has an IPv6 address and
    // port 1. Skipped are a bad address, ports 0 and 70000 (the highest is 65535), ids "0" and
    // "-3", an id given as a number, and entries that are no objects. Among the tokens the empty
    // one and the non-texts are dropped; t2 without a flag and t3 with 1 instead of true count as
    // not encrypted.
    QTest::newRow("bad entries skipped")
        << QByteArray(R"({"sessions": [)"
                      R"({"address": "10.0.0.1", "port": 4000, "session": "18446744073709551615"},)"
                      R"({"address": "not an address", "port": 4000, "session": "5"},)"
                      R"({"address": "10.0.0.1", "port": 0, "session": "5"},)"
                      R"({"address": "10.0.0.1", "port": 70000, "session": "5"},)"
                      R"({"address": "10.0.0.1", "port": 4000, "session": "0"},)"
                      R"({"address": "10.0.0.1", "port": 4000, "session": "-3"},)"
                      R"({"address": "10.0.0.1", "port": 4000, "session": 7},)"
                      R"(12, "text", null,)"
                      R"({"address": "::1", "port": 1, "session": "9"}],)"
                      R"("tokens": [{"token": "t1", "encrypted": true}, {"token": ""},)"
                      R"({"token": 5}, 7, {"token": "t2"}, {"token": "t3", "encrypted": 1}]})")
        << QList<quint64>{Q_UINT64_C(18446744073709551615), 9} << 2
        << QStringList{QStringLiteral("t1+"), QStringLiteral("t2"), QStringLiteral("t3")};
    // Ten entries more than the limit, all alike. The result has to be exactly kMaxEntries, which
    // shows both that the surplus is cut off and that equal entries are not merged into one. The
    // id list stays empty, so the test compares the number alone.
    QByteArray many = R"({"sessions": [)";
    for (int i = 0; i < KUdpSessionFile::kMaxEntries + 10; ++i) {
        many += QByteArray(i == 0 ? "" : ",") +
                R"({"address": "10.0.0.1", "port": 4000, "session": "1"})";
    }
    many += "]}";
    QTest::newRow("more than the limit")
        << many << QList<quint64>{} << int(KUdpSessionFile::kMaxEntries) << QStringList();
    // One byte longer than kMaxBytes. The row expects an empty result, the same as for a missing
    // file, and no error to handle.
    QTest::newRow("larger than the limit") << QByteArray(int(KUdpSessionFile::kMaxBytes) + 1, ' ')
                                           << QList<quint64>{} << 0 << QStringList();
}

void TestKUdpPushServer::sessionFileRead()
{
    QFETCH(QByteArray, content);
    QFETCH(QList<quint64>, sessions);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("sessions.json"));
    if (!content.isEmpty()) {
        // The file object ends with this block, which closes it and writes out its buffer.
        // KUdpSessionFile therefore reads the full content below.
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QCOMPARE(out.write(content), qint64(content.size()));
    }
    QFETCH(int, count);
    const KUdpSessionFile::Content read = KUdpSessionFile(path).read();
    const QList<KUdpSessionFile::Entry>& entries = read.sessions;
    QCOMPARE(int(entries.size()), count);
    // An empty list does not mean that no session is expected: the row above the entry limit
    // leaves it empty too. The count has been checked by then in either case.
    if (!sessions.isEmpty()) {
        QList<quint64> ids;
        for (const KUdpSessionFile::Entry& entry : entries) {
            ids.append(entry.sessionId);
        }
        QCOMPARE(ids, sessions);
    }
    QFETCH(QStringList, tokens);
    QStringList tokensRead;
    for (const KUdpSessionFile::Token& token : read.tokens) {
        tokensRead.append(token.token + (token.encrypted ? QStringLiteral("+") : QString()));
    }
    QCOMPARE(tokensRead, tokens);
    // What is written reads back the same.
    QVERIFY(KUdpSessionFile(path).write(read));
    // The write went over the row's own content, or made the file where there was none. The second
    // read therefore sees just the accepted entries, which must come back in the same order, the
    // largest id included.
    const KUdpSessionFile::Content again = KUdpSessionFile(path).read();
    QCOMPARE(again.sessions.size(), entries.size());
    for (int i = 0; i < entries.size(); ++i) {
        QCOMPARE(again.sessions.at(i).address, entries.at(i).address);
        QCOMPARE(again.sessions.at(i).port, entries.at(i).port);
        QCOMPARE(again.sessions.at(i).sessionId, entries.at(i).sessionId);
    }
    QCOMPARE(again.tokens.size(), read.tokens.size());
}

void TestKUdpPushServer::authAnswers_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<PushFaults::AuthAnswer>("answer");
    QTest::addColumn<QString>("credential");
    QTest::addColumn<QString>("expected"); // empty: no answer
    QTest::addColumn<bool>("authenticated");
    for (bool secure : {false, true}) {
        // A credential the server accepts, per format: the registered token in the secure one, the
        // text given to setExpectedSid in the plain one. The row badCredential fits neither, so it
        // is refused although the answer is set to Ok.
        const QString good = secure ? kPlainToken : QStringLiteral("the-sid");
        newFormatRow(secure, "ok") << PushFaults::AuthAnswer::Ok << good << "OK" << true;
        newFormatRow(secure, "refused")
            << PushFaults::AuthAnswer::Refused << good << "REFUSED" << false;
        // Text and outcome are separate columns because they need not agree: here the client is
        // sent "ok", and the server nevertheless counts the authentication as refused.
        newFormatRow(secure, "lowerCase")
            << PushFaults::AuthAnswer::LowerCaseOk << good << "ok" << false;
        newFormatRow(secure, "none") << PushFaults::AuthAnswer::None << good << "" << false;
        newFormatRow(secure, "badCredential") << PushFaults::AuthAnswer::Ok << "unknown"
                                              << "REFUSED" << false;
    }
}

void TestKUdpPushServer::authAnswers()
{
    QFETCH(bool, secure);
    QFETCH(PushFaults::AuthAnswer, answer);
    QFETCH(QString, credential);
    QFETCH(QString, expected);
    QFETCH(bool, authenticated);
    CHECKED(startServer(secure));
    m_server->addToken(kPlainToken, false);
    m_server->setExpectedSid(QStringLiteral("the-sid"));
    UdpFaults faults;
    faults.authAnswer = answer;
    m_server->setFaults(faults);
    RawUdpClient* client = nullptr;
    CHECKED(startClient(secure, client));
    client->clear();
    QSignalSpy accepted(m_server.get(), &KUdpPushServer::clientAuthenticated);
    QSignalSpy refused(m_server.get(), &KUdpPushServer::authRefused);
    const quint64 id = client->sendAuth(authFields(secure, credential));
    // Each row ends in exactly one of the two signals, so their sum is what can be waited for
    // without knowing which it will be. The row without an answer raises authRefused too, which
    // shows that the request was handled even though the client hears nothing.
    QTRY_COMPARE_WITH_TIMEOUT(accepted.size() + refused.size(), 1, 5000);
    QCOMPARE(accepted.size(), authenticated ? 1 : 0);
    // The record is made whatever the outcome, so a refused attempt can still be looked up with
    // its fields.
    QCOMPARE(m_server->auths().size(), 1);
    QCOMPARE(m_server->auths().first().fields.deviceid, QStringLiteral("device-1"));
    QCOMPARE(m_server->isAuthenticated(m_server->latestSession()), authenticated);
    if (expected.isEmpty()) {
        client->sendLink(protocol::LinkUpDetect); // a marker
        QVERIFY(client->waitForDatagrams(1));
        // The marker's answer is a link packet. It counts among datagrams() but not in business(),
        // so the second list is empty just when no authentication answer was sent.
        QVERIFY(client->business().isEmpty());
        return;
    }
    QVERIFY(client->waitForDatagrams(1));
    const KUdpMessage ack = client->business().first();
    QCOMPARE(ack.msgType(), kAck);
    QCOMPARE(ack.msgId(), id);
    QByteArray channel;
    QCOMPARE(answerText(ack, &channel), expected);
}

void TestKUdpPushServer::encryptedSessionWithEachCipher_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<int>("cipher");
    // These rows exist in the secure format alone. The number goes to CipherSpec::random, which
    // supplies the type, key and iv that both ends are then set up with.
    newFormatRow(true, "aes") << 1;
    newFormatRow(true, "rc4") << 2;
    newFormatRow(true, "3des") << 3;
}

void TestKUdpPushServer::encryptedSessionWithEachCipher()
{
    QFETCH(bool, secure);
    QFETCH(int, cipher);
    CHECKED(startServer(secure));
    const CipherSpec spec = CipherSpec::random(cipher);
    m_server->setCipher(spec);
    m_server->setChannelName(QStringLiteral("udp-channel"));
    m_server->addToken(kEncryptedToken, true);
    // Sets up the client's end: RawUdpClient keeps bodies as they came, and readBody decrypts them
    // with this singleton. It has to be given the very spec the server got, as key and iv are
    // random in each run.
    QCOMPARE(KCloudChannelEncrypt::instance().init(spec.type, spec.key, spec.iv),
             CipherError::None);
    RawUdpClient* client = nullptr;
    CHECKED(startClient(secure, client));
    client->clear();
    QSignalSpy accepted(m_server.get(), &KUdpPushServer::clientAuthenticated);
    client->sendAuth(authFields(secure, kEncryptedToken));
    QVERIFY(accepted.wait(5000));
    QCOMPARE(accepted.first().at(1).toBool(), true);
    QVERIFY(client->waitForDatagrams(1));
    QByteArray channel;
    // Read without decrypting: the answer to the first authentication still travels in clear, and
    // it brings the channel name. Bodies are encrypted from the next one on.
    QCOMPARE(answerText(client->business().first(), &channel), QStringLiteral("OK"));
    QCOMPARE(channel, QByteArray("udp-channel"));
    client->clear();

    // A push arrives encrypted, and upstream data is read and answered so.
    MessageItem item;
    item.data = "secret push";
    const quint64 pushId = m_server->push(100, item);
    QVERIFY(client->waitForDatagrams(1));
    MessageItem read;
    QVERIFY(readBody(client->business().first(), true, read));
    QCOMPARE(read.data, item.data);
    QCOMPARE(client->business().first().msgId(), pushId);

    QByteArray cipherText;
    // The upstream body is the bare text encrypted, with no EventPayload around it. The signal
    // must deliver it decrypted, while the answer wraps the same text in an EventPayload and
    // encrypts that.
    QCOMPARE(KCloudChannelEncrypt::instance().encrypt(QByteArray("upstream"), cipherText),
             CipherError::None);
    QSignalSpy business(m_server.get(), &KUdpPushServer::businessDataReceived);
    client->sendBusiness(300, 4242, cipherText);
    QVERIFY(business.wait(5000));
    QCOMPARE(business.first().at(2).toByteArray(), QByteArray("upstream"));
    QVERIFY(client->waitForDatagrams(2));
    // Index 1, because the list has not been cleared since the push, which is still at index 0.
    QVERIFY(readBody(client->business().at(1), true, read));
    QCOMPARE(read.data, QByteArray("upstream"));
}

void TestKUdpPushServer::laterAuthenticationOfADecryptingClient_data()
{
    // After an encrypted authentication the client decrypts every body, and
    // its link packets carry another sid; a new client on the same endpoint
    // comes with the first sid again, or after a close request.
    QTest::addColumn<bool>("secure");
    QTest::addColumn<bool>("changedSid");
    QTest::addColumn<bool>("closeFirst");
    // Encrypted is right in one combination: the sid has changed and no close request came before.
    // With the first sid, or after a close request, the answer goes out in clear, because a new
    // client has no key yet and could not read it.
    QTest::addColumn<bool>("answerEncrypted");
    newFormatRow(true, "next session of the client") << true << false << true;
    newFormatRow(true, "new client, same sid") << false << false << false;
    newFormatRow(true, "new client after a close request") << true << true << false;
}

void TestKUdpPushServer::laterAuthenticationOfADecryptingClient()
{
    QFETCH(bool, secure);
    QFETCH(bool, changedSid);
    QFETCH(bool, closeFirst);
    QFETCH(bool, answerEncrypted);
    CHECKED(startServer(secure));
    const CipherSpec spec = CipherSpec::random(1);
    m_server->setCipher(spec);
    m_server->setChannelName(QStringLiteral("udp-channel"));
    m_server->addToken(kEncryptedToken, true);
    QCOMPARE(KCloudChannelEncrypt::instance().init(spec.type, spec.key, spec.iv),
             CipherError::None);
    RawUdpClient* client = nullptr;
    CHECKED(startClient(secure, client));
    QSignalSpy accepted(m_server.get(), &KUdpPushServer::clientAuthenticated);
    client->clear();
    client->sendAuth(authFields(secure, kEncryptedToken));
    QVERIFY(accepted.wait(5000));
    QVERIFY(client->waitForDatagrams(1));
    QCOMPARE(answerText(client->business().first()), QStringLiteral("OK"));

    if (closeFirst) {
        QSignalSpy closed(m_server.get(), &KUdpPushServer::closeRequestReceived);
        client->sendLink(protocol::LinkCloseReq);
        // The request has to be handled before the next init goes out, since it is what makes the
        // server treat the following authentication as that of a new client.
        QVERIFY(closed.wait(5000));
    }
    if (changedSid) {
        client->sid = QStringLiteral("0123456789abcdef0123456789abcdef");
    }
    // A new init carries no session id, as after a cleared session.
    client->setSessionId(0);
    client->clear();
    // The lists are cleared on both sides of the new session start, so the one datagram awaited
    // after sendAuth is the authentication answer and not the init response.
    QVERIFY(client->startSession());
    client->clear();
    const quint64 id = client->sendAuth(authFields(secure, kEncryptedToken));
    // QSignalSpy::wait looks for a further emission from here on, so the one from the first
    // authentication, already in the list, does not satisfy it.
    QVERIFY(accepted.wait(5000));
    QVERIFY(client->waitForDatagrams(1));
    const KUdpMessage answer = client->business().first();
    QCOMPARE(answer.msgId(), id);
    MessageItem read;
    // Both outcomes are checked with one call: an answer in clear does not survive decrypting and
    // parsing, so readBody gives false just where the row expects no encryption.
    QCOMPARE(readBody(answer, true, read), answerEncrypted);
    if (answerEncrypted) {
        QCOMPARE(read.data, QByteArray("OK"));
        QCOMPARE(read.header.value("channel_name"), QByteArray("udp-channel"));
    } else {
        QCOMPARE(answerText(answer), QStringLiteral("OK"));
    }
}

// With redelivery on, a push the client did not acknowledge in one session
// (given up there) is written again, under its id, on the client's next
// authenticated session; an acknowledged one is not.
void TestKUdpPushServer::unacknowledgedPushesRedelivered()
{
    QFETCH(bool, secure);
    CHECKED(startServer(secure));
    m_server->redelivery().setEnabled(true);
    // Half a minute, far longer than the test should take, so that the timer does not resend on
    // its own. The test calls resendAll instead and decides itself when a round takes place.
    m_server->setResendIntervalMs(30000);
    // The first writing is already the one attempt allowed, so the next resend round gives the
    // push up instead of writing it again.
    m_server->setMaxPushAttempts(1);
    RawUdpClient* client = nullptr;
    CHECKED(startAuthenticated(secure, client));
    const QString device = m_server->auths().last().fields.deviceid;
    const quint64 acked = m_server->pushSized(100, 10);
    const quint64 unacked = m_server->pushSized(100, 11);
    QVERIFY(client->waitForDatagrams(2));
    QSignalSpy ackSpy(m_server.get(), &KUdpPushServer::ackRecorded);
    client->sendBusiness(kAck, acked, QByteArray());
    QVERIFY(ackSpy.wait(5000));
    QCOMPARE(m_server->redelivery().heldCount(device), 1);
    KUdpPushServerTestAccess::resendAll(*m_server);
    // Giving up ends the resending in this session but not the holding: the push leaves the resend
    // queue and stays stored under the device id until it is acknowledged.
    QCOMPARE(m_server->pushesGivenUp(), 1);
    QCOMPARE(m_server->redelivery().heldCount(device), 1);
    QVERIFY(m_server->redelivery().describe().first().contains(QString::number(unacked)));

    // The next session: the authentication answer, then the held push.
    client->clear();
    QVERIFY(client->startSession());
    client->clear();
    QSignalSpy authenticated(m_server.get(), &KUdpPushServer::clientAuthenticated);
    client->sendAuth(authFields(secure, kPlainToken));
    QVERIFY(authenticated.wait(5000));
    // Two business datagrams: the authentication answer at index 0 and the held push at index 1.
    // The order matters, as the client must be authenticated before it gets a push.
    QTRY_COMPARE_WITH_TIMEOUT(client->business().size(), 2, 5000);
    QCOMPARE(client->business().at(1).msgId(), unacked);
    // Same message id, new session id: a client that saw the push before can recognise it, and the
    // header fits the session it is in now.
    QCOMPARE(client->business().at(1).sessionId(), client->sessionId());
    client->sendBusiness(kAck, unacked, QByteArray());
    QTRY_COMPARE_WITH_TIMEOUT(m_server->redelivery().heldCount(device), 0, 5000);
    QCOMPARE(m_server->redelivery().totalHeld(), 0);
}

void TestKUdpPushServer::pushResentUntilAcknowledged()
{
    QFETCH(bool, secure);
    CHECKED(startServer(secure));
    m_server->setResendIntervalMs(30000);
    // Three writings in all, the first included. The unacknowledged push is written by pushSized,
    // then by the first and second resendAll; the third finds the attempts used up and gives it
    // up.
    m_server->setMaxPushAttempts(3);
    RawUdpClient* client = nullptr;
    CHECKED(startAuthenticated(secure, client));
    QSignalSpy sent(m_server.get(), &KUdpPushServer::pushSent);
    QSignalSpy givenUp(m_server.get(), &KUdpPushServer::pushGivenUp);
    const quint64 acked = m_server->pushSized(100, 10);
    const quint64 unacked = m_server->pushSized(8193, 10);
    QVERIFY(acked >= KUdpPushServer::kFirstMessageId);
    QVERIFY(client->waitForDatagrams(2));
    QCOMPARE(m_server->pendingPushCount(), 2);
    QTimer* timer = KUdpPushServerTestAccess::resendTimer(*m_server);
    QVERIFY(timer->isActive());
    // The interval may be shorter than the 30000 ms set, because some of the time may have passed
    // already. It must not be longer, and not 0.
    QVERIFY(timer->interval() <= 30000 && timer->interval() > 0);

    // One resend of both; then the first is acknowledged.
    KUdpPushServerTestAccess::resendAll(*m_server);
    QVERIFY(client->waitForDatagrams(4));
    // The client has the two first writings at 0 and 1, then the resent ones in the same order at
    // 2 and 3. A resend keeps the message id, which is how the client can tell a repeat from a new
    // push.
    QCOMPARE(client->business().at(2).msgId(), acked);
    QCOMPARE(sent.size(), 4);
    // The fourth argument of pushSent is the number of the writing: the third emission is the
    // first push going out for its second time.
    QCOMPARE(sent.at(2).at(3).toInt(), 2);
    QSignalSpy ackSpy(m_server.get(), &KUdpPushServer::ackRecorded);
    client->sendBusiness(kAck, acked, QByteArray());
    QVERIFY(ackSpy.wait(5000));
    // The acknowledgement carries no more than the id and an empty body. The 100 is the type of
    // the push, which the server has found through that id.
    QCOMPARE(ackSpy.first().at(1).toUInt(), 100u);
    QVERIFY(m_server->isAcked(acked));
    QCOMPARE(m_server->pendingPushCount(), 1);

    // The other is written three times in all, then given up.
    KUdpPushServerTestAccess::resendAll(*m_server);
    // Four datagrams so far and one more: the acknowledged push is no longer written, so this
    // round adds just the other one. The next round adds none and raises pushGivenUp.
    QVERIFY(client->waitForDatagrams(5));
    KUdpPushServerTestAccess::resendAll(*m_server);
    QCOMPARE(givenUp.size(), 1);
    QCOMPARE(givenUp.first().at(1).toULongLong(), unacked);
    QCOMPARE(m_server->pendingPushCount(), 0);
    // With nothing pending the timer has to stop, or it would go on waking the server for an empty
    // queue.
    QVERIFY(!timer->isActive());
    QCOMPARE(m_server->pushesGivenUp(), 1);
}

void TestKUdpPushServer::resendReceiverMayCloseTheServer_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<bool>("onGivenUp"); // else on a resend's pushSent
    QTest::newRow("plain, given up") << false << true;
    QTest::newRow("secure, given up") << true << true;
    QTest::newRow("plain, resent") << false << false;
    QTest::newRow("secure, resent") << true << false;
}

// A receiver of the signal closes the server while resendAll is still walking through the pending
// pushes, and the close empties that very list. The walk must notice this after each signal and
// not go on with entries that are gone.
void TestKUdpPushServer::resendReceiverMayCloseTheServer()
{
    QFETCH(bool, secure);
    QFETCH(bool, onGivenUp);
    CHECKED(startServer(secure));
    m_server->setResendIntervalMs(30000);
    // Decides which signal the one resend round raises. With 1 the first writing has used up the
    // attempts, so pushGivenUp comes; with 2 there is one writing left, so pushSent comes.
    m_server->setMaxPushAttempts(onGivenUp ? 1 : 2);
    RawUdpClient* client = nullptr;
    CHECKED(startAuthenticated(secure, client));
    // Several pending pushes, so that the walk goes on after the first one.
    for (int i = 0; i < 3; ++i) {
        QVERIFY(m_server->pushSized(100, 10) != 0);
    }
    QVERIFY(client->waitForDatagrams(3));
    QCOMPARE(m_server->pendingPushCount(), 3);

    int closes = 0;
    KUdpPushServer* server = m_server.get();
    auto closeServer = [&closes, server] {
        ++closes;
        server->close();
    };
    // Connected after the three pushes went out, because their own pushSent signals would
    // otherwise close the server before the round under test. Sender and receiver live in one
    // thread, so the lambda runs inside the emission, in the middle of the walk.
    if (onGivenUp) {
        connect(server, &KUdpPushServer::pushGivenUp, server, closeServer);
    } else {
        connect(server, &KUdpPushServer::pushSent, server, closeServer);
    }
    KUdpPushServerTestAccess::resendAll(*m_server);
    QVERIFY(closes >= 1);
    QVERIFY(!m_server->isListening());
    QCOMPARE(m_server->pendingPushCount(), 0);
    QVERIFY(!KUdpPushServerTestAccess::resendTimer(*m_server)->isActive());
}

void TestKUdpPushServer::upstreamAnsweredUnderItsId_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<bool>("authenticate");
    QTest::addColumn<bool>("answer");
    for (bool secure : {false, true}) {
        newFormatRow(secure, "answered") << true << true;
        newFormatRow(secure, "notAnswered") << true << false;
        // Data sent before the authentication is recorded like the rest but gets no answer, even
        // with answering switched on. An answer needs both columns true.
        newFormatRow(secure, "beforeAuth") << false << true;
    }
}

void TestKUdpPushServer::upstreamAnsweredUnderItsId()
{
    QFETCH(bool, secure);
    QFETCH(bool, authenticate);
    QFETCH(bool, answer);
    CHECKED(startServer(secure));
    m_server->addToken(kPlainToken, false);
    UdpFaults faults;
    faults.answerUpstream = answer;
    m_server->setFaults(faults);
    RawUdpClient* client = nullptr;
    if (authenticate) {
        CHECKED(startAuthenticated(secure, client));
    } else {
        CHECKED(startClient(secure, client));
        // Drops the init response, so that both branches go on with empty lists and the counts
        // below hold for either.
        client->clear();
    }
    QSignalSpy business(m_server.get(), &KUdpPushServer::businessDataReceived);
    client->sendBusiness(300, 99, "question");
    QVERIFY(business.wait(5000));
    QCOMPARE(business.first().at(0).toULongLong(), quint64(99));
    QCOMPARE(business.first().at(1).toUInt(), 300u);
    QCOMPARE(m_server->businessData().size(), 1);
    const bool answered = authenticate && answer;
    QCOMPARE(m_server->businessData().first().answered, answered);
    client->sendLink(protocol::LinkUpDetect); // a marker
    // The marker's answer and, where one is due, the upstream answer: 2 or 1. With the marker in,
    // an empty business list means that no answer was sent.
    QVERIFY(client->waitForDatagrams(answered ? 2 : 1));
    QCOMPARE(client->business().size(), answered ? 1 : 0);
    if (answered) {
        const KUdpMessage response = client->business().first();
        // The answer has the type of an acknowledgement and the id of the question. The question's
        // own type would be lost that way, so it comes back as the text "300" in the header
        // request_type.
        QCOMPARE(response.msgType(), kAck);
        QCOMPARE(response.msgId(), quint64(99));
        MessageItem item;
        QVERIFY(readBody(response, false, item));
        QCOMPARE(item.data, QByteArray("question"));
        QCOMPARE(item.header.value("request_type"), QByteArray("300"));
    }
}

void TestKUdpPushServer::foreignSessionPush()
{
    QFETCH(bool, secure);
    CHECKED(startServer(secure));
    RawUdpClient* client = nullptr;
    CHECKED(startAuthenticated(secure, client));
    const quint64 id = m_server->pushForeignSession(100, MessageItem());
    QVERIFY(id != 0);
    QVERIFY(client->waitForDatagrams(1));
    const KUdpMessage push = client->business().first();
    QCOMPARE(push.msgId(), id);
    QVERIFY(push.sessionId() != 0);
    QVERIFY(push.sessionId() != client->sessionId());
    // Such a push is written once and not kept: the client is meant not to take it under an id
    // that is not its own, so no acknowledgement could be expected to end the resending.
    QCOMPARE(m_server->pendingPushCount(), 0);
}

void TestKUdpPushServer::seededLossIsReproducible_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<UdpLossKind>("kind");
    for (bool secure : {false, true}) {
        newFormatRow(secure, "acks") << UdpLossKind::Acks;
        newFormatRow(secure, "heartbeats") << UdpLossKind::Heartbeats;
        newFormatRow(secure, "detections") << UdpLossKind::Detections;
        newFormatRow(secure, "upstream") << UdpLossKind::Upstream;
        newFormatRow(secure, "auth") << UdpLossKind::Auth;
    }
}

void TestKUdpPushServer::seededLossIsReproducible()
{
    QFETCH(bool, secure);
    QFETCH(UdpLossKind, kind);
    constexpr int kSent = 40;
    CHECKED(startServer(secure));
    m_server->addToken(kPlainToken, false);
    RawUdpClient* client = nullptr;
    // Before a loss is set, so the client's own authentication gets through. It is also the one
    // extra record in the count for the Auth kind at the end.
    CHECKED(startAuthenticated(secure, client));

    // The ids lost of kSent datagrams of the kind, with a seed.
    auto run = [&](quint32 seed, QList<quint64>& ids) {
        UdpFaults faults;
        faults.setLoss(kind, 50);
        faults.lossSeed = seed;
        // Setting the faults starts the random sequence over from the seed. Without that the
        // second run with seed 7 would go on where the first one ended and lose other ids.
        m_server->setFaults(faults);
        QSignalSpy received(m_server.get(), &KUdpPushServer::datagramReceived);
        QSignalSpy lost(m_server.get(), &KUdpPushServer::datagramLost);
        for (int i = 0; i < kSent; ++i) {
            // The ids run from 1000 to 1039 in every run, so the lists of lost ids can be compared
            // directly between runs.
            const quint64 id = 1000 + quint64(i);
            switch (kind) {
            case UdpLossKind::Acks:
                client->sendBusiness(kAck, id, QByteArray());
                break;
            case UdpLossKind::Heartbeats:
                client->sendLink(protocol::LinkHeartbeat, id);
                break;
            case UdpLossKind::Detections:
                client->sendLink(protocol::LinkUpDetect, id);
                break;
            case UdpLossKind::Upstream:
                client->sendBusiness(300, id, "data");
                break;
            case UdpLossKind::Auth:
                // Sent as a business message built by hand, because sendAuth takes no message id
                // and the lost ids must be known.
                client->sendBusiness(protocol::authMessageType(formatOf(secure)), id,
                                     protocol::serializeUdpAuth(authFields(secure, kPlainToken)));
                break;
            }
        }
        // datagramReceived is raised for a lost datagram as well, so 40 is reached whatever the
        // loss, and the list of lost ones is complete by then.
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), kSent, 5000);
        for (const QList<QVariant>& args : qAsConst(lost)) {
            QCOMPARE(args.at(1).value<UdpLossKind>(), kind);
            ids.append(args.at(2).toULongLong());
        }
    };
    QList<quint64> first;
    QList<quint64> again;
    QList<quint64> other;
    CHECKED(run(7, first));
    CHECKED(run(7, again));
    CHECKED(run(8, other));
    QVERIFY(!first.isEmpty() && first.size() < kSent);
    QCOMPARE(again, first);
    QVERIFY(other != first);
    // The count goes on over all three runs and is not set back by setFaults. The two runs with
    // seed 7 lose equally many, hence the factor 2: with 19, 19 and 22 lost, it has to be 60.
    QCOMPARE(m_server->lostCount(kind), first.size() * 2 + other.size());
    // What was lost left no trace beyond the announcement.
    switch (kind) {
    case UdpLossKind::Acks:
        // 120 datagrams were sent in the three runs, so 60 lost leave 60 records. The
        // acknowledgements name ids that were not pushed, and every run repeats them; each one
        // that arrives is recorded all the same.
        QCOMPARE(m_server->acks().size(), 3 * kSent - m_server->lostCount(kind));
        break;
    case UdpLossKind::Heartbeats:
        QCOMPARE(m_server->heartbeatCount(), 3 * kSent - m_server->lostCount(kind));
        break;
    case UdpLossKind::Detections:
        QCOMPARE(m_server->upDetectCount(), 3 * kSent - m_server->lostCount(kind));
        break;
    case UdpLossKind::Upstream:
        QCOMPARE(m_server->businessData().size(), 3 * kSent - m_server->lostCount(kind));
        break;
    case UdpLossKind::Auth:
        // One more than for the other kinds, for the authentication made before the runs: 1 + 120
        // less the lost ones.
        QCOMPARE(m_server->auths().size(), 1 + 3 * kSent - m_server->lostCount(kind));
        break;
    }
}

void TestKUdpPushServer::passiveSendFunctions()
{
    QFETCH(bool, secure);
    CHECKED(startServer(secure));
    UdpFaults faults;
    faults.passive = true;
    m_server->setFaults(faults);
    RawUdpClient* client = nullptr;
    // No session start from the client: a passive server does not answer the init, so startSession
    // would wait in vain. The init is sent by hand below and answered by the test in the server's
    // place.
    CHECKED(startClient(secure, client, false));
    QSignalSpy inits(m_server.get(), &KUdpPushServer::initReceived);
    QSignalSpy received(m_server.get(), &KUdpPushServer::datagramReceived);
    const quint64 initId = client->sendInit();
    QVERIFY(inits.wait(5000));
    QCOMPARE(received.size(), 1);
    QCOMPARE(received.first().at(1).value<KUdpMessage>().msgId(), initId);
    const int session = inits.first().at(0).toInt();

    // The driver answers as it likes.
    UdpSessionParams params;
    params.heartbeatInterval = 1;
    QVERIFY(m_server->sendLinkTo(session, protocol::LinkInitSessionRsp, initId, params));
    // Unlike sendLinkTo, this takes the session id and the version text as given. Reading it has
    // to yield a version mismatch, while the header still shows the id 12345.
    QVERIFY(m_server->sendLinkRaw(session, 12345, 5, protocol::LinkDownAliveDetect, params,
                                  QStringLiteral("v0.0.1_9")));
    QVERIFY(m_server->sendBusinessTo(session, 100, 6, "raw body"));
    QVERIFY(m_server->sendDatagramTo(session, "not a datagram"));
    // A session number that does not exist gives false and sends nothing.
    QVERIFY(!m_server->sendBusinessTo(session + 1, 100, 6, "nobody"));
    // Four were sent, but three are awaited: the last cannot be read as a message and is counted
    // in unreadable() instead, which is why that counter is awaited separately.
    QVERIFY(client->waitForDatagrams(3));
    QCOMPARE(client->datagrams().at(0).sessionId(), m_server->sessionId(session));
    QCOMPARE(linkOf(client->datagrams().at(0)).clientHeartbeatInterval, qint64(1));
    UdpServerLink link;
    QCOMPARE(protocol::readServerLinkDown(client->datagrams().at(1), link),
             protocol::UdpLinkReadResult::VersionMismatch);
    QCOMPARE(client->datagrams().at(1).sessionId(), quint64(12345));
    QCOMPARE(client->datagrams().at(2).body(), QByteArray("raw body"));
    QTRY_COMPARE_WITH_TIMEOUT(client->unreadable(), 1, 5000);

    // Nothing the client sends is answered.
    client->sendLink(protocol::LinkUpDetect);
    client->sendBusiness(300, 7, "data");
    // The init and the two just sent. Waiting for them at the server's end replaces the usual
    // marker, since a passive server would not answer one.
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 3, 5000);
    QCOMPARE(m_server->businessData().size(), 1);
    QCOMPARE(client->datagrams().size(), 3);
}

void TestKUdpPushServer::floodStaysBounded()
{
    QFETCH(bool, secure);
    CHECKED(startServer(secure));
    // Init requests from more endpoints than the server keeps sessions for,
    // then more pushes than it keeps pending; every record list is capped.
    constexpr int kClients = KUdpPushServer::kMaxSessions + 16;
    QList<std::shared_ptr<QUdpSocket>> sockets;
    for (int i = 0; i < kClients; ++i) {
        auto socket = std::make_shared<QUdpSocket>();
        // Port 0 lets the system choose a free one. Each init needs a socket of its own, as
        // further inits from one endpoint would renew the same session and not add any.
        QVERIFY(socket->bind(QHostAddress(QHostAddress::LocalHost), 0));
        sockets.append(socket);
    }
    QSignalSpy inits(m_server.get(), &KUdpPushServer::initReceived);
    quint64 id = 1;
    for (const auto& socket : qAsConst(sockets)) {
        const QByteArray init =
            protocol::buildUdpLinkPacket(formatOf(secure), 0, QStringLiteral("sid"),
                                         QStringLiteral("dev"), id++, protocol::LinkInitSessionReq);
        socket->writeDatagram(init, QHostAddress(QHostAddress::LocalHost), m_server->port());
        // The id is one ahead of the number sent, since it starts at 1 and grows with each init.
        // The first stop is at id 128, when 127 inits must have arrived, the next at 256 with 255.
        if (id % 128 == 0) {
            // Let the server take them before the system's buffer fills.
            QTRY_COMPARE_WITH_TIMEOUT(inits.size(), int(id - 1), 5000);
        }
    }
    QTRY_COMPARE_WITH_TIMEOUT(inits.size(), kClients, 10000);
    QCOMPARE(m_server->sessionCount(), KUdpPushServer::kMaxSessions);
    QVERIFY(m_server->inits().size() <= KUdpPushServer::kMaxRecords);

    // One authenticated client; pushes beyond the pending cap push out the
    // oldest.
    RawUdpClient* client = nullptr;
    // The session table is full at this point, so this also shows that a new client still gets a
    // session and can authenticate.
    CHECKED(startAuthenticated(secure, client));
    for (int i = 0; i < KUdpPushServer::kMaxPendingPushes + 10; ++i) {
        m_server->pushSized(100, 1);
    }
    // Ten more pushes than the queue holds, and the count stays at the cap exactly: each one
    // beyond it takes the place of an older one instead of being refused or making the queue
    // longer.
    QCOMPARE(m_server->pendingPushCount(), KUdpPushServer::kMaxPendingPushes);
}

CLOUDNOTIFY_TEST_MAIN(TestKUdpPushServer)
#include "tst_kudppushserver.moc"
