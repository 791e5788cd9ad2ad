// SPDX-License-Identifier: Apache-2.0
// The reference push server in both frame formats, one per test row:
// authentication answers, acknowledgements, heartbeats, responses under the
// same id, the three ciphers against the client's own cipher, and each fault it
// can be told to show; the reads and frames it announces, writes to one session;
// and servers of both formats side by side.

#include "crypto/kcloudchannelencrypt.h"
#include "protocol/message.h"
#include "protocol/messagetypes.h"
#include "protocol/payloadcodec.h"
#include "tools/refserver/kpushserver.h"

#include "checked.h"
#include "formatrows.h"
#include "rawpushclient.h"
#include "testmain.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace cloud_notify::refserver;
using cloud_notify::KEncrypt::CipherError;
using cloud_notify::KEncrypt::KCloudChannelEncrypt;
using cloud_notify::protocol::AuthFields;
using cloud_notify::protocol::FrameFormat;
using cloud_notify::protocol::Message;
using cloud_notify::protocol::MessageItem;
using cloud_notify::test::addFormatRows;
using cloud_notify::test::formatOf;
using cloud_notify::test::newFormatRow;
using cloud_notify::test::RawPushClient;

// QTest::addColumn() and QFETCH() work only with types known to Qt's meta-type system. Both enums
// are column types in the tables below, so without these two declarations the tables would not
// compile. They stand outside any namespace, as the macro requires.
Q_DECLARE_METATYPE(PushFaults::AuthAnswer)
Q_DECLARE_METATYPE(BadHeader)

namespace {

// startServer() registers this token with true and the next one with false. Only a session opened
// with this one can be encrypted, and then only in the secure format with a cipher set on the
// server; otherwise its bodies travel in plain form.
const QString kEncryptedToken = QStringLiteral("token-with-encrypt-info");
const QString kPlainToken = QStringLiteral("token-without-encrypt-info");

// The credential is the token in the secure format, the sid in the plain one.
AuthFields authFields(bool secure, const QString& credential)
{
    // Just one of the two credential fields is filled, and the other stays empty. That lets the
    // tests pass one credential string in either format and have it land where the server looks
    // for it.
    AuthFields fields;
    if (secure) {
        fields.authToken = credential;
    } else {
        fields.sid = credential;
    }
    fields.deviceid = QStringLiteral("device-1");
    fields.appid = QStringLiteral("lum-office");
    fields.clientType = QStringLiteral("pc");
    fields.clientVersion = QStringLiteral("1.2.3");
    // The escapes are the UTF-8 bytes of an accented letter, so the name holds a character outside
    // ASCII. authAnswers() compares it with what the server parsed, which would differ if either
    // side encoded the field in another way.
    fields.accountDeviceName = QString::fromUtf8("r\xc3\xa9seau");
    return fields;
}

// The text of an authentication answer as the client reads it in the frame's
// format.
QString answerText(const Message& frame, QByteArray* channelName = nullptr)
{
    // A secure answer is an event payload whose header carries the channel name, while a plain
    // answer is the bare text. In the plain format channelName is left untouched, so callers
    // compare it only for secure rows.
    if (cloud_notify::protocol::isSecure(frame.format())) {
        MessageItem item;
        if (!cloud_notify::protocol::parseEventPayload(frame.m_body, item)) {
            // The marker equals no answer text used in the tables, so an unreadable payload fails
            // the caller's comparison and shows the cause in its message.
            return QStringLiteral("<not an EventPayload>");
        }
        if (channelName) {
            *channelName = item.header.value("channel_name");
        }
        return QString::fromUtf8(item.data);
    }
    return QString::fromUtf8(frame.m_body);
}

// A pushed or answered body as the client reads it: decrypted with the
// client's cipher when the session is encrypted, then parsed.
bool readBody(const Message& frame, bool encrypted, MessageItem& item)
{
    QByteArray body = frame.m_body;
    if (encrypted) {
        QByteArray plain;
        if (KCloudChannelEncrypt::instance().decrypt(body, plain) != CipherError::None) {
            return false;
        }
        body = plain;
    }
    return cloud_notify::protocol::parseEventPayload(body, item);
}

} // namespace

// Every test that runs a server has the column "secure" first in its table: the
// frame format of the server and its clients in that row.
class TestKPushServer : public QObject
{
    Q_OBJECT
private slots:
    // QtTest calls this slot after every row of every test, also after one that failed, so no
    // server is carried over into the next row.
    void cleanup();

    // QtTest calls the slot named like a test plus "_data" before the test to build its table.
    // Tests that vary only in the frame format fill it here with addFormatRows(); the others
    // define theirs further down because they need more columns.
    void listenerFormat_data() { addFormatRows(); }
    void listenerFormat();
    // Has no table: it runs its own two servers, one in each format, and uses neither m_server nor
    // startServer().
    void plainAndSecureSideBySide();
    void authAnswers_data();
    void authAnswers();
    void authAnswerNames_data();
    void authAnswerNames();
    void authCredentials_data();
    void authCredentials();
    void pushesAreAcknowledged_data() { addFormatRows(); }
    void pushesAreAcknowledged();
    void heartbeats_data() { addFormatRows(); }
    void heartbeats();
    void businessDataAnsweredUnderItsId_data();
    void businessDataAnsweredUnderItsId();
    void businessDataBeforeAuthIsNotAnswered_data() { addFormatRows(); }
    void businessDataBeforeAuthIsNotAnswered();
    void undecryptableBodyIsReported_data();
    void undecryptableBodyIsReported();
    void dropAfterFrames_data() { addFormatRows(); }
    void dropAfterFrames();
    void splitWrites_data();
    void splitWrites();
    void badHeaders_data();
    void badHeaders();
    void silence_data() { addFormatRows(); }
    void silence();
    void refusedConnections_data() { addFormatRows(); }
    void refusedConnections();
    void offlineQueueThenScript_data() { addFormatRows(); }
    void offlineQueueThenScript();
    void clientOutOfStepIsDropped_data() { addFormatRows(); }
    void clientOutOfStepIsDropped();
    void dropAll_data();
    void dropAll();
    void readsAndFramesAnnounced_data() { addFormatRows(); }
    void readsAndFramesAnnounced();
    void passive_data() { addFormatRows(); }
    void passive();
    void fixedAuthAnswer_data();
    void fixedAuthAnswer();
    void writesToOneSession_data() { addFormatRows(); }
    void writesToOneSession();
    void floodAfterAuthentication_data() { addFormatRows(); }
    void floodAfterAuthentication();
    void floodStartedAndStopped_data() { addFormatRows(); }
    void floodStartedAndStopped();
    void stopReadingAfterAuthentication_data() { addFormatRows(); }
    void stopReadingAfterAuthentication();
    void endlessGarbage_data() { addFormatRows(); }
    void endlessGarbage();

private:
    // Starts m_server, listening, in the frame format of the current row.
    void startServer();
    FrameFormat format() const { return formatOf(m_secure); }
    // Connects and authenticates; false when the answer was not "OK".
    bool authenticate(RawPushClient& client, const QString& credential);

    // Set by startServer() from the current row. format() and authenticate() read it, so they give
    // the row's format only once startServer() has run.
    bool m_secure = false;
    // Made anew by startServer() for each row and destroyed in cleanup(), so faults, tokens,
    // records and message ids start afresh every time.
    std::unique_ptr<KPushServer> m_server;
};

// Reads the column "secure" of the current row, so every test that calls it needs that column even
// if its table has a single row. A failed QVERIFY in here returns from this function only, not
// from the test, which is why the tests call it through CHECKED.
void TestKPushServer::startServer()
{
    QFETCH(bool, secure);
    m_secure = secure;
    m_server = std::make_unique<KPushServer>();
    // Set before listen(), because a new server speaks the plain format and a connection must not
    // be taken in the wrong one.
    m_server->setFrameFormat(format());
    QVERIFY(m_server->listen());
    QVERIFY(m_server->port() != 0);
    m_server->setChannelName(QStringLiteral("chan-1"));
    // The flag says whether sessions opened with the token are to be encrypted. No cipher is set
    // here, so a test that wants encrypted bodies has to call setCipher() as well.
    m_server->addToken(kEncryptedToken, true);
    m_server->addToken(kPlainToken, false);
}

void TestKPushServer::cleanup()
{
    // Runs after the test function has returned, so the clients and signal spies local to it are
    // already destroyed when the server goes.
    m_server.reset();
}

void TestKPushServer::listenerFormat()
{
    // A server that was told nothing speaks the plain format; plainAndSecureSideBySide() relies on
    // this for its first server.
    QCOMPARE(KPushServer().frameFormat(), FrameFormat::Plain);
    CHECKED(startServer());
    QCOMPARE(m_server->frameFormat(), format());
    QCOMPARE(m_server->secure(), m_secure);
    // The authentication answer comes in the listener's format.
    RawPushClient client(format());
    QVERIFY(authenticate(client, kPlainToken));
    const Message answer = client.frames().at(0);
    // Version and minimum header length both depend on the format, so together they show in which
    // one the answer was written. The casts to int make QCOMPARE see the same type on both sides.
    QCOMPARE(int(answer.m_header.m_version), int(Message::headerVersion(format())));
    QCOMPARE(int(answer.m_header.m_headerLen), int(Message::minHeaderLength(format())));
}

void TestKPushServer::plainAndSecureSideBySide()
{
    // Two listeners of one process, each in its own format.
    KPushServer plain;
    // The format belongs to the server object, not to the process. Were it shared, the call on
    // this server would change the plain one too, and the plain client could not read its answer.
    KPushServer secure;
    secure.setFrameFormat(FrameFormat::Secure);
    QVERIFY(plain.listen());
    QVERIFY(secure.listen());
    secure.setChannelName(QStringLiteral("chan-2"));
    // Only the secure server needs a registered credential. The plain one has no expected sid set
    // and then takes any, here "sid-1".
    secure.addToken(kPlainToken, false);
    QSignalSpy plainAuthenticated(&plain, &KPushServer::clientAuthenticated);
    QSignalSpy secureAuthenticated(&secure, &KPushServer::clientAuthenticated);

    RawPushClient plainClient(FrameFormat::Plain);
    RawPushClient secureClient(FrameFormat::Secure);
    QVERIFY(plainClient.connectTo(plain.port()));
    QVERIFY(secureClient.connectTo(secure.port()));
    // sendAuth() returns the message id it used, and the answer has to repeat that id. Both
    // requests are sent before either answer is awaited, so the two servers work at the same time.
    const quint64 plainId = plainClient.sendAuth(authFields(false, QStringLiteral("sid-1")));
    const quint64 secureId = secureClient.sendAuth(authFields(true, kPlainToken));
    QVERIFY(plainClient.waitForFrames(1));
    QVERIFY(secureClient.waitForFrames(1));
    QCOMPARE(plainClient.frames().at(0).m_header.m_msgId, plainId);
    QCOMPARE(answerText(plainClient.frames().at(0)), QStringLiteral("OK"));
    QByteArray channelName;
    QCOMPARE(secureClient.frames().at(0).m_header.m_msgId, secureId);
    QCOMPARE(answerText(secureClient.frames().at(0), &channelName), QStringLiteral("OK"));
    QCOMPARE(channelName, QByteArray("chan-2"));
    QCOMPARE(plainAuthenticated.count(), 1);
    QCOMPARE(secureAuthenticated.count(), 1);
    // The type of the authentication request differs by format, so the recorded type shows that
    // each server received the request of its own format.
    QCOMPARE(plain.auths().at(0).type, cloud_notify::protocol::authMessageType(FrameFormat::Plain));
    QCOMPARE(secure.auths().at(0).type,
             cloud_notify::protocol::authMessageType(FrameFormat::Secure));

    // Pushes of each go out in its format and are read in it.
    QVERIFY(plain.pushSized(100, 10) != 0);
    QVERIFY(secure.pushSized(100, 10) != 0);
    // waitForFrames() takes the total number of frames since the client was made. Frame 0 is the
    // authentication answer, so the push is frame 1 and the wait is for 2.
    QVERIFY(plainClient.waitForFrames(2));
    QVERIFY(secureClient.waitForFrames(2));
    MessageItem item;
    QVERIFY(readBody(plainClient.frames().at(1), false, item));
    QCOMPARE(item, KPushServer::sizedItem(10));
    QVERIFY(readBody(secureClient.frames().at(1), false, item));
    QCOMPARE(item, KPushServer::sizedItem(10));
    QVERIFY(plainClient.streamErrors().isEmpty());
    QVERIFY(secureClient.streamErrors().isEmpty());
}

bool TestKPushServer::authenticate(RawPushClient& client, const QString& credential)
{
    // A client that is already connected keeps its connection. silence() and passive() depend on
    // this to authenticate again on a session that got no answer before.
    if (!client.isConnected() && !client.connectTo(m_server->port())) {
        return false;
    }
    // Frames received earlier stay in the client's list, so the answer is looked up by position.
    // After one earlier frame, as at the end of passive(), before is 1: the wait is for a total of
    // 2 and the answer is frame 1.
    const int before = client.frames().size();
    const quint64 id = client.sendAuth(authFields(m_secure, credential));
    if (!client.waitForFrames(before + 1)) {
        return false;
    }
    const Message answer = client.frames().at(before);
    // Type, message id and text must all match. The text comparison is case-sensitive, so "ok"
    // counts as a failure just like "REFUSED".
    return answer.m_header.m_type == cloud_notify::protocol::MSGTYPE_SYS_ACK &&
           answer.m_header.m_msgId == id && answerText(answer) == QLatin1String("OK");
}

void TestKPushServer::authAnswers_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<PushFaults::AuthAnswer>("mode");
    QTest::addColumn<QString>("text");
    // newFormatRow() fills the column "secure" itself, so the values streamed after it begin with
    // the second column. Four modes in two formats give eight rows.
    for (const bool secure : {false, true}) {
        newFormatRow(secure, "OK") << PushFaults::AuthAnswer::Ok << "OK";
        newFormatRow(secure, "refused") << PushFaults::AuthAnswer::Refused << "REFUSED";
        newFormatRow(secure, "lower-case ok") << PushFaults::AuthAnswer::LowerCaseOk << "ok";
        // The empty text stands for "nothing is sent"; authAnswers() branches on it.
        newFormatRow(secure, "no answer") << PushFaults::AuthAnswer::None << "";
    }
}

void TestKPushServer::authAnswers()
{
    QFETCH(PushFaults::AuthAnswer, mode);
    QFETCH(QString, text);
    CHECKED(startServer());
    PushFaults faults;
    faults.authAnswer = mode;
    m_server->setFaults(faults);
    // The spies are made before the client connects, because a spy records only signals emitted
    // during its lifetime.
    QSignalSpy connected(m_server.get(), &KPushServer::clientConnected);
    QSignalSpy authenticated(m_server.get(), &KPushServer::clientAuthenticated);
    QSignalSpy refused(m_server.get(), &KPushServer::authRefused);

    RawPushClient client(format());
    QVERIFY(client.connectTo(m_server->port()));
    QVERIFY(connected.wait(5000));
    const quint64 id = client.sendAuth(authFields(m_secure, kPlainToken));

    if (text.isEmpty()) {
        // With no frame to wait for, the authRefused signal is the sign that the request has been
        // handled. Only after it do 200 ms without a frame show that the server held the answer
        // back, not that it was still busy.
        QVERIFY(refused.wait(5000));
        QVERIFY(!client.waitForFrames(1, 200));
    } else {
        QVERIFY(client.waitForFrames(1));
        const Message answer = client.frames().at(0);
        QCOMPARE(answer.m_header.m_type, quint32(cloud_notify::protocol::MSGTYPE_SYS_ACK));
        QCOMPARE(answer.m_header.m_msgId, id);
        QCOMPARE(int(answer.m_header.m_headerLen), int(Message::minHeaderLength(format())));
        QByteArray channelName;
        QCOMPARE(answerText(answer, &channelName), text);
        if (m_secure) {
            QCOMPARE(channelName, QByteArray("chan-1"));
        }
    }
    // A session counts as authenticated only after the exact answer "OK". The row with "ok"
    // therefore expects 0, although an answer went out and the credential was good.
    QCOMPARE(authenticated.count(), text == QLatin1String("OK") ? 1 : 0);
    QCOMPARE(m_server->authenticatedCount(), text == QLatin1String("OK") ? 1 : 0);

    const QList<AuthRecord> auths = m_server->auths();
    QCOMPARE(auths.size(), 1);
    QVERIFY(auths.at(0).parsed);
    // accepted is the verdict on the credential, which is good in all these rows, whatever answer
    // the server was told to give. The text sent is kept apart in answer.
    QVERIFY(auths.at(0).accepted);
    QCOMPARE(auths.at(0).msgId, id);
    QCOMPARE(auths.at(0).type, cloud_notify::protocol::authMessageType(format()));
    QCOMPARE(auths.at(0).answer, text);
    QCOMPARE(auths.at(0).fields.deviceid, QStringLiteral("device-1"));
    QCOMPARE(auths.at(0).fields.clientType, QStringLiteral("pc"));
    QCOMPARE(auths.at(0).fields.accountDeviceName, QString::fromUtf8("r\xc3\xa9seau"));
}

void TestKPushServer::authAnswerNames_data()
{
    // The names the command line (--auth-answer) and the console ("auth")
    // take, after they lower-case them.
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("known");
    QTest::addColumn<PushFaults::AuthAnswer>("mode");
    QTest::newRow("ok") << "ok" << true << PushFaults::AuthAnswer::Ok;
    QTest::newRow("refused") << "refused" << true << PushFaults::AuthAnswer::Refused;
    QTest::newRow("lowercase") << "lowercase" << true << PushFaults::AuthAnswer::LowerCaseOk;
    QTest::newRow("none") << "none" << true << PushFaults::AuthAnswer::None;
    // The lookup itself is case-sensitive and leaves lower-casing to its callers. In the rows with
    // false the mode column has no bearing, since the test then expects the old value.
    QTest::newRow("upper case") << "OK" << false << PushFaults::AuthAnswer::None;
    QTest::newRow("empty") << "" << false << PushFaults::AuthAnswer::None;
    QTest::newRow("other") << "maybe" << false << PushFaults::AuthAnswer::None;
}

void TestKPushServer::authAnswerNames()
{
    QFETCH(QString, name);
    QFETCH(bool, known);
    QFETCH(PushFaults::AuthAnswer, mode);
    // Start from an answer no name gives back unless it names it.
    PushFaults::AuthAnswer answer = known && mode == PushFaults::AuthAnswer::None
                                        ? PushFaults::AuthAnswer::Ok
                                        : PushFaults::AuthAnswer::None;
    // For "none" the start value is Ok, so ending at None proves that the function wrote it. For
    // "refused" the start is None and the end Refused. For "maybe" it starts at None and has to
    // stay there.
    const PushFaults::AuthAnswer before = answer;
    QCOMPARE(PushFaults::authAnswerForName(name, answer), known);
    // An unknown name must leave the caller's value as it was, so a mistyped mode does not change
    // the answer in force.
    QCOMPARE(answer, known ? mode : before);
}

void TestKPushServer::authCredentials_data()
{
    // The plain format checks the sid, the secure one the token.
    QTest::addColumn<bool>("secure");
    QTest::addColumn<QString>("expectedSid");
    QTest::addColumn<bool>("tokenCheck");
    QTest::addColumn<QString>("credential");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("encrypted");

    // An empty expected sid means that any sid will do; the next two rows set one and try a match
    // and a mismatch.
    newFormatRow(false, "any sid") << "" << true << "sid-1" << true << false;
    newFormatRow(false, "expected sid") << "sid-1" << true << "sid-1" << true << false;
    newFormatRow(false, "other sid") << "sid-1" << true << "sid-2" << false << false;
    newFormatRow(true, "token with cipher") << "" << true << kEncryptedToken << true << true;
    newFormatRow(true, "token without cipher") << "" << true << kPlainToken << true << false;
    newFormatRow(true, "unknown token") << "" << true << "forged" << false << false;
    newFormatRow(true, "empty token") << "" << true << "" << false << false;
    // With the check off, a token that was never registered is accepted and its session is treated
    // as encrypted. A client using such a token therefore needs the cipher.
    newFormatRow(true, "token check off") << "" << false << "forged" << true << true;
}

void TestKPushServer::authCredentials()
{
    QFETCH(QString, expectedSid);
    QFETCH(bool, tokenCheck);
    QFETCH(QString, credential);
    QFETCH(bool, accepted);
    QFETCH(bool, encrypted);
    CHECKED(startServer());
    // These calls follow startServer() because it makes a new server; set earlier, they would be
    // lost with the old one.
    m_server->setExpectedSid(expectedSid);
    m_server->setTokenCheck(tokenCheck);
    // The cipher is set in every row, the plain ones too. Those expect encrypted to be false,
    // which shows that a cipher has no effect in the plain format.
    m_server->setCipher(CipherSpec::random(1));
    QSignalSpy authenticated(m_server.get(), &KPushServer::clientAuthenticated);

    RawPushClient client(format());
    QCOMPARE(authenticate(client, credential), accepted);
    QCOMPARE(authenticated.count(), accepted ? 1 : 0);
    if (accepted) {
        // The second argument of clientAuthenticated tells whether the session is encrypted; the
        // first is not needed here.
        QCOMPARE(authenticated.at(0).at(1).toBool(), encrypted);
    } else {
        // authenticate() also returns false when no answer comes or its id is wrong, so the text
        // is checked to make sure that the server did refuse.
        QCOMPARE(answerText(client.frames().at(0)), QStringLiteral("REFUSED"));
    }
    QCOMPARE(m_server->auths().at(0).accepted, accepted);
    // A refused request is recorded as not encrypted, whatever its token would have meant.
    QCOMPARE(m_server->auths().at(0).encrypted, accepted && encrypted);
}

void TestKPushServer::pushesAreAcknowledged()
{
    CHECKED(startServer());
    RawPushClient client(format());
    QVERIFY(authenticate(client, kPlainToken));
    // The spies start after authentication, so their counts cover the pushes and acknowledgements
    // of this test alone.
    QSignalSpy sent(m_server.get(), &KPushServer::pushSent);
    QSignalSpy acked(m_server.get(), &KPushServer::ackRecorded);

    MessageItem first;
    first.header.insert("event_type", "file_create");
    first.data = "hello";
    const quint64 firstId = m_server->push(100, first);
    const quint64 secondId = m_server->pushSized(200, 4096);
    // 0 is the return value for a push that went nowhere, so real ids start at kFirstMessageId and
    // rise with each push.
    QVERIFY(firstId >= KPushServer::kFirstMessageId);
    QVERIFY(secondId > firstId);
    // No event loop has run since the two pushes, so a count of 2 here means that pushSent is
    // emitted inside the call itself.
    QCOMPARE(sent.count(), 2);

    QVERIFY(client.waitForFrames(3));
    const Message pushed1 = client.frames().at(1);
    const Message pushed2 = client.frames().at(2);
    QCOMPARE(pushed1.m_header.m_type, 100u);
    QCOMPARE(pushed1.m_header.m_msgId, firstId);
    QCOMPARE(pushed2.m_header.m_type, 200u);
    MessageItem item;
    QVERIFY(readBody(pushed1, false, item));
    QCOMPARE(item, first);
    QVERIFY(readBody(pushed2, false, item));
    // pushSized() makes a payload whose data has exactly the given length. sizedItem() yields the
    // same content for the same size, so the receiver can compare the whole item.
    QCOMPARE(item.data.size(), 4096);
    QCOMPARE(item, KPushServer::sizedItem(4096));

    // Acknowledged in the other order; each is matched to its pushed type.
    QVERIFY(!m_server->isAcked(firstId));
    client.sendFrame(cloud_notify::protocol::MSGTYPE_SYS_ACK, secondId, QByteArray());
    client.sendFrame(cloud_notify::protocol::MSGTYPE_SYS_ACK, firstId, QByteArray());
    // An id that was never pushed. The server records such an acknowledgement too, with 0 as the
    // pushed type, instead of dropping it.
    client.sendFrame(cloud_notify::protocol::MSGTYPE_SYS_ACK, 424242, QByteArray());
    QTRY_COMPARE_WITH_TIMEOUT(acked.count(), 3, 5000);
    const QList<AckRecord> acks = m_server->acks();
    // The records keep the order of arrival, not the order of the pushes: secondId was
    // acknowledged first and is at index 0.
    QCOMPARE(acks.at(0).msgId, secondId);
    QCOMPARE(acks.at(0).pushedType, 200u);
    QCOMPARE(acks.at(1).msgId, firstId);
    QCOMPARE(acks.at(1).pushedType, 100u);
    QCOMPARE(acks.at(2).pushedType, 0u); // never pushed
    QVERIFY(m_server->isAcked(firstId));
    // Acknowledgements are not business data and get no answer.
    QVERIFY(m_server->businessData().isEmpty());
    // Three frames have arrived so far, the answer and two pushes. A fourth within 100 ms would
    // mean that the server had answered an acknowledgement.
    QVERIFY(!client.waitForFrames(4, 100));
}

void TestKPushServer::heartbeats()
{
    CHECKED(startServer());
    RawPushClient client(format());
    QVERIFY(authenticate(client, kPlainToken));
    QSignalSpy beats(m_server.get(), &KPushServer::heartbeatReceived);

    // A heartbeat carries id 0 and no body, and its answer has the same id, an empty body and a
    // type of its own.
    client.sendFrame(cloud_notify::protocol::MSGTYPE_SYS_HEARTBEAT, 0, QByteArray());
    QVERIFY(client.waitForFrames(2));
    const Message answer = client.frames().at(1);
    QCOMPARE(answer.m_header.m_type, quint32(cloud_notify::protocol::MSGTYPE_SYS_HEARTBEAT_RSP));
    QCOMPARE(answer.m_header.m_msgId, 0u);
    QVERIFY(answer.m_body.isEmpty());
    QCOMPARE(beats.count(), 1);

    PushFaults faults;
    faults.answerHeartbeats = false;
    m_server->setFaults(faults);
    client.sendFrame(cloud_notify::protocol::MSGTYPE_SYS_HEARTBEAT, 0, QByteArray());
    // With answers switched off the signal still comes, so it is used to know that the second
    // heartbeat was read before the absence of an answer is checked.
    QVERIFY(beats.wait(5000));
    QVERIFY(!client.waitForFrames(3, 100));
    // The counter includes heartbeats that got no answer: one answered and one not make 2.
    QCOMPARE(m_server->heartbeatCount(), 2);
    QVERIFY(m_server->businessData().isEmpty());
}

void TestKPushServer::businessDataAnsweredUnderItsId_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<int>("cipherType");
    for (const bool secure : {false, true}) {
        // The number is the cipher type handed to CipherSpec::random(). All four run in the plain
        // format as well, where the bodies must stay unencrypted even with a cipher set.
        newFormatRow(secure, "no cipher") << 0;
        newFormatRow(secure, "aes") << 1;
        newFormatRow(secure, "rc4") << 2;
        newFormatRow(secure, "3des") << 3;
    }
}

void TestKPushServer::businessDataAnsweredUnderItsId()
{
    QFETCH(int, cipherType);
    CHECKED(startServer());
    const CipherSpec spec = CipherSpec::random(cipherType);
    m_server->setCipher(spec);
    // Bodies are encrypted only in the secure format and with a cipher.
    const bool encrypted = m_secure && spec.isSet();
    if (spec.isSet()) {
        QCOMPARE(KCloudChannelEncrypt::instance().init(spec.type, spec.key, spec.iv),
                 CipherError::None);
    }
    QSignalSpy authenticated(m_server.get(), &KPushServer::clientAuthenticated);
    QSignalSpy received(m_server.get(), &KPushServer::businessDataReceived);

    RawPushClient client(format());
    QVERIFY(authenticate(client, kEncryptedToken));
    QCOMPARE(authenticated.at(0).at(1).toBool(), encrypted);

    // Upstream data, encrypted by the client's own cipher when the session is.
    const QByteArray request = "report: 42 files";
    QByteArray body = request;
    if (encrypted) {
        QCOMPARE(KCloudChannelEncrypt::instance().encrypt(request, body), CipherError::None);
        QVERIFY(body != request);
    }
    client.sendFrame(300, 77, body);
    QVERIFY(client.waitForFrames(2));
    const Message response = client.frames().at(1);
    QCOMPARE(response.m_header.m_type, quint32(cloud_notify::protocol::MSGTYPE_SYS_ACK));
    QCOMPARE(response.m_header.m_msgId, 77u);
    MessageItem item;
    QVERIFY(readBody(response, encrypted, item));
    QCOMPARE(item.header.value("request_type"), QByteArray("300"));
    QCOMPARE(item.data, request);

    QCOMPARE(received.count(), 1);
    QCOMPARE(received.at(0).at(0).toULongLong(), 77u);
    QCOMPARE(received.at(0).at(1).toUInt(), 300u);
    QCOMPARE(received.at(0).at(2).toByteArray(), request);
    const BusinessRecord record = m_server->businessData().at(0);
    QCOMPARE(record.encrypted, encrypted);
    QVERIFY(record.decryptOk);
    QVERIFY(record.authenticated);
    QVERIFY(record.answered);

    // A host-specific responder, and a push the other way round.
    m_server->setResponder([](quint32 type, const QByteArray& data) {
        MessageItem answer;
        answer.header.insert("status", "done");
        answer.data = QByteArray::number(type) + ':' + data.toUpper();
        return answer;
    });
    QByteArray second = "abc";
    if (encrypted) {
        QCOMPARE(KCloudChannelEncrypt::instance().encrypt(QByteArray("abc"), second),
                 CipherError::None);
    }
    client.sendFrame(301, 78, second);
    QVERIFY(client.waitForFrames(3));
    const quint64 pushId = m_server->pushSized(400, 1000);
    QVERIFY(client.waitForFrames(4));
    QVERIFY(readBody(client.frames().at(2), encrypted, item));
    QCOMPARE(client.frames().at(2).m_header.m_msgId, 78u);
    QCOMPARE(item.data, QByteArray("301:ABC"));
    QCOMPARE(item.header.value("status"), QByteArray("done"));
    QCOMPARE(client.frames().at(3).m_header.m_msgId, pushId);
    QVERIFY(readBody(client.frames().at(3), encrypted, item));
    QCOMPARE(item, KPushServer::sizedItem(1000));
    if (encrypted) {
        // What went over the wire is not the plain payload.
        QVERIFY(client.frames().at(3).m_body !=
                cloud_notify::protocol::serializeEventPayload(KPushServer::sizedItem(1000)));
    }
}

void TestKPushServer::businessDataBeforeAuthIsNotAnswered()
{
    CHECKED(startServer());
    QSignalSpy received(m_server.get(), &KPushServer::businessDataReceived);
    RawPushClient client(format());
    QVERIFY(client.connectTo(m_server->port()));
    // The session is connected but has sent no authentication. Its data is still read, recorded
    // and announced; only the answer is withheld.
    client.sendFrame(300, 5, "early");
    QVERIFY(received.wait(5000));
    QVERIFY(!m_server->businessData().at(0).authenticated);
    QVERIFY(!m_server->businessData().at(0).answered);
    QVERIFY(!client.waitForFrames(1, 100));
}

void TestKPushServer::undecryptableBodyIsReported_data()
{
    // Bodies are encrypted only in the secure format.
    QTest::addColumn<bool>("secure");
    // One row is enough, but the column "secure" is still needed because startServer() reads it.
    QTest::newRow("secure") << true;
}

void TestKPushServer::undecryptableBodyIsReported()
{
    CHECKED(startServer());
    m_server->setCipher(CipherSpec::random(1));
    QSignalSpy errors(m_server.get(), &KPushServer::protocolError);
    RawPushClient client(format());
    QVERIFY(authenticate(client, kEncryptedToken));
    // AES works on blocks of 16 bytes and this text has 21, so it cannot be whole ciphertext and
    // decryption has to fail. The frame around it is valid, which keeps the stream itself in step.
    client.sendFrame(300, 9, "not a whole AES block");
    QVERIFY(errors.wait(5000));
    const BusinessRecord record = m_server->businessData().at(0);
    QVERIFY(record.encrypted);
    QVERIFY(!record.decryptOk);
    QVERIFY(!record.answered);
    QVERIFY(!client.waitForFrames(2, 100));
    // A body that cannot be decrypted is reported and left unanswered, but does not cost the
    // client its connection. Broken framing does, as clientOutOfStepIsDropped() shows.
    QVERIFY(client.isConnected());
}

void TestKPushServer::dropAfterFrames()
{
    CHECKED(startServer());
    PushFaults faults;
    // The limit counts every frame that the server writes to the session, the authentication
    // answer included, which leaves room for two pushes.
    faults.dropAfterFrames = 3;
    m_server->setFaults(faults);
    QSignalSpy disconnected(m_server.get(), &KPushServer::clientDisconnected);

    RawPushClient client(format());
    QVERIFY(authenticate(client, kPlainToken)); // frame 1
    QVERIFY(m_server->pushSized(100, 10) != 0); // frame 2
    QVERIFY(m_server->pushSized(100, 20) != 0); // frame 3, then the server closes
    // The session has used up its three frames, so this push gets no id. It is not queued either:
    // the queue holds just one entry after the push of size 40 below.
    QCOMPARE(m_server->pushSized(100, 30), quint64(0));
    QVERIFY(client.waitForDisconnect());
    QCOMPARE(client.frames().size(), 3);
    // The third push carries 20 bytes of data plus the payload's own structure. A body longer than
    // 20 shows that the last frame arrived before the connection was closed.
    QCOMPARE(client.frames().at(2).m_body.size() > 20, true);
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, 5000);
    QCOMPARE(m_server->connectionCount(), 0);
    // Nobody is authenticated any more: the next push waits in the queue.
    QVERIFY(m_server->pushSized(100, 40) != 0);
    QCOMPARE(m_server->offlineQueueSize(), 1);
}

void TestKPushServer::splitWrites_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<int>("chunk");
    for (const bool secure : {false, true}) {
        newFormatRow(secure, "one byte") << 1;
        newFormatRow(secure, "seven bytes") << 7;
    }
}

void TestKPushServer::splitWrites()
{
    QFETCH(int, chunk);
    CHECKED(startServer());
    PushFaults faults;
    // The server writes at most this many bytes at a time, 1 ms apart, so the client has to put
    // frames together from many small reads.
    faults.writeChunkSize = chunk;
    faults.writeDelayMs = 1;
    m_server->setFaults(faults);

    RawPushClient client(format());
    QVERIFY(authenticate(client, kPlainToken));
    const int readsAfterAuth = client.readCount();
    // An answer that came in one piece would give a single read; more than one proves that the
    // split also applies to authentication.
    QVERIFY(readsAfterAuth > 1);
    const quint64 first = m_server->pushSized(100, 50);
    // Queued right behind the first push, while that one is still going out in pieces. Its bytes
    // must wait their turn, or both frames would be torn.
    const quint64 second = m_server->pushSized(200, 3);
    QVERIFY(client.waitForFrames(3, 10000));
    QCOMPARE(client.frames().at(1).m_header.m_msgId, first);
    QCOMPARE(client.frames().at(2).m_header.m_msgId, second);
    MessageItem item;
    QVERIFY(readBody(client.frames().at(1), false, item));
    QCOMPARE(item, KPushServer::sizedItem(50));
    // Two frames written whole would need two reads at most, so more than two shows that the
    // pushes were split as well.
    QVERIFY(client.readCount() - readsAfterAuth > 2);
    QVERIFY(client.streamErrors().isEmpty());
}

void TestKPushServer::badHeaders_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<BadHeader>("kind");
    QTest::addColumn<int>("parseResult");
    for (const bool secure : {false, true}) {
        // Each row pairs a broken header field with the result that the client's parser must
        // report for it.
        newFormatRow(secure, "magic") << BadHeader::Magic << int(Message::ParseBadMagic);
        newFormatRow(secure, "version") << BadHeader::Version << int(Message::ParseBadVersion);
        newFormatRow(secure, "header length")
            << BadHeader::HeaderLength << int(Message::ParseBadHeaderLen);
        // A header of the other frame format. The two formats differ in their version, so the
        // client rejects it as a bad version.
        newFormatRow(secure, "other variant")
            << BadHeader::OtherVariant << int(Message::ParseBadVersion);
    }
}

void TestKPushServer::badHeaders()
{
    QFETCH(BadHeader, kind);
    QFETCH(int, parseResult);
    CHECKED(startServer());
    RawPushClient client(format());
    QVERIFY(authenticate(client, kPlainToken));
    QVERIFY(m_server->sendBadHeader(kind));
    // A bad header produces no frame to wait for, so the test polls the client's list of stream
    // errors instead.
    QTRY_COMPARE_WITH_TIMEOUT(client.streamErrors().size(), 1, 5000);
    QCOMPARE(client.streamErrors().at(0).type, 10);
    QCOMPARE(client.streamErrors().at(0).code, parseResult);
    // Only the authentication answer is there: the broken header must not be delivered as a frame.
    QCOMPARE(client.frames().size(), 1);
}

void TestKPushServer::silence()
{
    CHECKED(startServer());
    PushFaults faults;
    // A silent server reads, records and announces everything as usual but writes nothing.
    faults.silent = true;
    m_server->setFaults(faults);
    QSignalSpy refused(m_server.get(), &KPushServer::authRefused);
    QSignalSpy received(m_server.get(), &KPushServer::businessDataReceived);
    QSignalSpy beats(m_server.get(), &KPushServer::heartbeatReceived);

    RawPushClient client(format());
    QVERIFY(client.connectTo(m_server->port()));
    client.sendAuth(authFields(m_secure, kPlainToken));
    client.sendFrame(cloud_notify::protocol::MSGTYPE_SYS_HEARTBEAT, 0, QByteArray());
    client.sendFrame(300, 3, "x");
    // The business frame is sent last on the same connection, so once it has been received the
    // authentication and the heartbeat have been handled too. Their counts can then be compared
    // without waiting.
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 5000);
    QCOMPARE(refused.count(), 1);
    QCOMPARE(beats.count(), 1);
    QCOMPARE(m_server->auths().at(0).answer, QString()); // nothing went out
    QVERIFY(!client.waitForFrames(1, 200));
    // The credential was good, but no "OK" went out, so the session is not authenticated.
    QCOMPARE(m_server->authenticatedCount(), 0);
    QVERIFY(client.isConnected());

    // Speaking again: the next authentication is answered.
    m_server->setFaults(PushFaults());
    // The same connection is used again, which shows that the fault is looked up for each request
    // and not fixed when the client connects.
    QVERIFY(authenticate(client, kPlainToken));
}

void TestKPushServer::refusedConnections()
{
    CHECKED(startServer());
    PushFaults faults;
    faults.refuseConnections = true;
    m_server->setFaults(faults);
    QSignalSpy connected(m_server.get(), &KPushServer::clientConnected);
    RawPushClient client(format());
    // Connecting succeeds even so, because the system completes the TCP handshake before the
    // server decides. The refusal shows up as a disconnect right afterwards.
    QVERIFY(client.connectTo(m_server->port()));
    QVERIFY(client.waitForDisconnect());
    // The connection is counted as accepted, yet clientConnected is not emitted and no session
    // remains.
    QCOMPARE(m_server->connectionsAccepted(), 1);
    QCOMPARE(connected.count(), 0);
    QCOMPARE(m_server->connectionCount(), 0);
}

void TestKPushServer::offlineQueueThenScript()
{
    CHECKED(startServer());
    MessageItem waiting;
    waiting.data = "sent while nobody listened";
    const quint64 queuedId = m_server->push(100, waiting);
    // A push with no client to take it still gets an id at once, and the frame delivered later
    // carries the same one.
    QVERIFY(queuedId != 0);
    QCOMPARE(m_server->offlineQueueSize(), 1);
    // An entry holds the type, a size and fixed data. With empty data the server makes up a
    // payload of the given size, here 12 bytes; otherwise the data goes out as it is and the size
    // 0 plays no part.
    m_server->setScript({ScriptedPush{500, 12, QByteArray()}, ScriptedPush{501, 0, "fixed"}});

    RawPushClient client(format());
    QVERIFY(authenticate(client, kPlainToken));
    // Four frames in a set order: the answer, the queued push, then the two scripted ones. What
    // was waiting goes out before the script.
    QVERIFY(client.waitForFrames(4));
    QCOMPARE(m_server->offlineQueueSize(), 0);
    MessageItem item;
    QCOMPARE(client.frames().at(1).m_header.m_msgId, queuedId);
    QVERIFY(readBody(client.frames().at(1), false, item));
    QCOMPARE(item, waiting);
    QCOMPARE(client.frames().at(2).m_header.m_type, 500u);
    QVERIFY(readBody(client.frames().at(2), false, item));
    QCOMPARE(item.data.size(), 12);
    QCOMPARE(client.frames().at(3).m_header.m_type, 501u);
    QVERIFY(readBody(client.frames().at(3), false, item));
    QCOMPARE(item.data, QByteArray("fixed"));

    // Without queueing, a push to nobody goes nowhere.
    client.close();
    // The server learns of the close only through its event loop. Pushing earlier could still find
    // the old session.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->connectionCount(), 0, 5000);
    m_server->setQueueWhileOffline(false);
    QCOMPARE(m_server->pushSized(100, 1), quint64(0));
    QCOMPARE(m_server->offlineQueueSize(), 0);
}

void TestKPushServer::clientOutOfStepIsDropped()
{
    CHECKED(startServer());
    QSignalSpy errors(m_server.get(), &KPushServer::protocolError);
    RawPushClient client(format());
    QVERIFY(authenticate(client, kPlainToken));
    // Forty bytes that form no valid header. Once the stream is out of step the server cannot tell
    // where the next frame starts, so it reports the error and closes the connection.
    client.sendBytes(QByteArray(40, 'Z'));
    QVERIFY(errors.wait(5000));
    QVERIFY(client.waitForDisconnect());
}

void TestKPushServer::dropAll_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<bool>("abortive");
    for (const bool secure : {false, true}) {
        newFormatRow(secure, "graceful") << false;
        newFormatRow(secure, "abortive") << true;
    }
}

void TestKPushServer::dropAll()
{
    QFETCH(bool, abortive);
    CHECKED(startServer());
    QSignalSpy disconnected(m_server.get(), &KPushServer::clientDisconnected);
    RawPushClient first(format());
    RawPushClient second(format());
    QVERIFY(authenticate(first, kPlainToken));
    QVERIFY(authenticate(second, kPlainToken));
    QCOMPARE(m_server->authenticatedCount(), 2);
    // Drops both sessions with one call, closing them either gracefully or abortively. The clients
    // must notice in both cases, and the server must emit one clientDisconnected for each.
    m_server->dropAll(abortive);
    QVERIFY(first.waitForDisconnect());
    QVERIFY(second.waitForDisconnect());
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 2, 5000);
    QCOMPARE(m_server->authenticatedCount(), 0);
    // The server still listens.
    RawPushClient third(format());
    QVERIFY(authenticate(third, kPlainToken));
}

void TestKPushServer::readsAndFramesAnnounced()
{
    CHECKED(startServer());
    QCOMPARE(m_server->latestSession(), 0);
    QSignalSpy connected(m_server.get(), &KPushServer::clientConnected);
    QSignalSpy reads(m_server.get(), &KPushServer::dataReceived);
    QList<QPair<int, Message>> frames; // a Message is no meta-type: not for a spy
    connect(m_server.get(), &KPushServer::frameReceived, this,
            [&frames](int session, const Message& frame) {
                frames.append({session, frame});
            });
    RawPushClient client(format());
    QVERIFY(authenticate(client, kPlainToken));
    QCOMPARE(connected.count(), 1);
    const int session = connected.at(0).at(0).toInt();
    QCOMPARE(m_server->latestSession(), session);

    QByteArray heartbeat;
    Message(format(), cloud_notify::protocol::MSGTYPE_SYS_HEARTBEAT, 0, QByteArray())
        .serialize(heartbeat);
    QByteArray business;
    Message(format(), 300, 31, "up").serialize(business);
    // A frame and the first half of another in one write, the rest in the next.
    const int half = business.size() / 2;
    client.sendBytes(heartbeat + business.left(half));
    QTRY_COMPARE_WITH_TIMEOUT(frames.size(), 2, 5000);
    client.sendBytes(business.mid(half));
    QTRY_COMPARE_WITH_TIMEOUT(frames.size(), 3, 5000);
    QCOMPARE(m_server->businessData().size(), 1);

    // Every frame read, the authentication included, in order.
    QList<quint32> types;
    for (const auto& frame : qAsConst(frames)) {
        QCOMPARE(frame.first, session);
        types.append(frame.second.m_header.m_type);
    }
    QCOMPARE(types, (QList<quint32>{cloud_notify::protocol::authMessageType(format()),
                                    quint32(cloud_notify::protocol::MSGTYPE_SYS_HEARTBEAT), 300u}));
    const Message last = frames.at(2).second;
    QCOMPARE(last.m_header.m_msgId, quint64(31));
    QCOMPARE(last.m_body, QByteArray("up"));
    // And every byte, as read.
    QByteArray read;
    for (const QList<QVariant>& bytes : qAsConst(reads)) {
        QCOMPARE(bytes.at(0).toInt(), session);
        read += bytes.at(1).toByteArray();
    }
    QVERIFY(read.endsWith(QByteArray(heartbeat + business)));
    QVERIFY(read.size() > heartbeat.size() + business.size());
}

void TestKPushServer::passive()
{
    CHECKED(startServer());
    PushFaults faults;
    faults.passive = true;
    m_server->setFaults(faults);
    // In the plain format authFields() puts the credential into the sid. With this sid expected,
    // the same token is accepted in both formats and an empty credential refused in both.
    m_server->setExpectedSid(kPlainToken);
    QSignalSpy refused(m_server.get(), &KPushServer::authRefused);
    QSignalSpy received(m_server.get(), &KPushServer::businessDataReceived);
    QSignalSpy beats(m_server.get(), &KPushServer::heartbeatReceived);
    QSignalSpy errors(m_server.get(), &KPushServer::protocolError);
    int frames = 0;
    connect(m_server.get(), &KPushServer::frameReceived, this, [&frames] { ++frames; });

    RawPushClient client(format());
    QVERIFY(client.connectTo(m_server->port()));
    // Nothing is answered: neither a valid authentication nor a refused one,
    // a heartbeat or business data.
    client.sendAuth(authFields(m_secure, kPlainToken));
    client.sendAuth(authFields(m_secure, QString()));
    client.sendFrame(cloud_notify::protocol::MSGTYPE_SYS_HEARTBEAT, 0, QByteArray());
    client.sendFrame(300, 3, "x");
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 5000);
    // Two authentications, a heartbeat and business data. The business frame is last, so all four
    // have been handled once it has been received.
    QCOMPARE(frames, 4);
    // authRefused is emitted for the good credential too, since no "OK" was sent for it. The
    // records below tell the two requests apart by accepted.
    QCOMPARE(refused.count(), 2);
    QCOMPARE(beats.count(), 1);
    QCOMPARE(m_server->auths().size(), 2);
    QVERIFY(m_server->auths().at(0).accepted);
    QCOMPARE(m_server->auths().at(0).answer, QString());
    QVERIFY(!m_server->auths().at(1).accepted);
    QCOMPARE(m_server->auths().at(1).answer, QString());
    QVERIFY(!m_server->businessData().at(0).answered);
    QCOMPARE(m_server->authenticatedCount(), 0);

    // A stream out of step is reported; the connection stays and is read on.
    client.sendBytes(QByteArray(40, 'Z'));
    // Waiting for the error keeps the garbage and the next frame in separate reads, so the frame
    // starts at the beginning of fresh input.
    QVERIFY(errors.wait(5000));
    client.sendFrame(300, 4, "y");
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, 5000);
    QVERIFY(client.isConnected());
    QVERIFY(m_server->isConnected(m_server->latestSession()));
    QVERIFY(client.frames().isEmpty());

    // What the server is told to write goes out.
    QVERIFY(m_server->sendFrameTo(m_server->latestSession(), 3001, 9, "down"));
    QVERIFY(client.waitForFrames(1));
    QCOMPARE(client.frames().at(0).m_header.m_type, 3001u);
    QCOMPARE(client.frames().at(0).m_header.m_msgId, quint64(9));
    QCOMPARE(client.frames().at(0).m_body, QByteArray("down"));

    // Answering again.
    m_server->setFaults(PushFaults());
    QVERIFY(authenticate(client, kPlainToken));
}

void TestKPushServer::fixedAuthAnswer_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<bool>("passive");
    QTest::addColumn<QString>("credential");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");
    for (const bool secure : {false, true}) {
        // The columns after the row name are passive, the credential, the text to send and whether
        // the credential itself is good.
        newFormatRow(secure, "OK") << false << kPlainToken << "OK" << true;
        newFormatRow(secure, "OK, passive") << true << kPlainToken << "OK" << true;
        newFormatRow(secure, "OK to a refused request") << false << ""
                                                        << "OK" << false;
        newFormatRow(secure, "another text") << false << kPlainToken << "WAIT" << true;
        newFormatRow(secure, "another text, passive") << true << ""
                                                      << "WAIT" << false;
    }
}

void TestKPushServer::fixedAuthAnswer()
{
    QFETCH(bool, passive);
    QFETCH(QString, credential);
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    CHECKED(startServer());
    // Makes an empty credential a refused one in the plain format as well, as the rows with ""
    // expect.
    m_server->setExpectedSid(kPlainToken);
    PushFaults faults;
    faults.passive = passive;
    // A fixed text goes out whatever the verdict on the credential, and passive mode does not hold
    // it back.
    faults.authAnswer = PushFaults::AuthAnswer::Fixed;
    faults.fixedAuthAnswer = text;
    m_server->setFaults(faults);
    QSignalSpy authenticated(m_server.get(), &KPushServer::clientAuthenticated);

    RawPushClient client(format());
    QVERIFY(client.connectTo(m_server->port()));
    const quint64 id = client.sendAuth(authFields(m_secure, credential));
    QVERIFY(client.waitForFrames(1));
    const Message answer = client.frames().at(0);
    QCOMPARE(answer.m_header.m_type, quint32(cloud_notify::protocol::MSGTYPE_SYS_ACK));
    QCOMPARE(answer.m_header.m_msgId, id);
    QByteArray channelName;
    QCOMPARE(answerText(answer, &channelName), text);
    if (m_secure) {
        QCOMPARE(channelName, QByteArray("chan-1"));
    }
    // The text sent decides the session's state, not the credential. "OK" to a refused request
    // authenticates the session while accepted stays false; "WAIT" to a good token leaves it
    // unauthenticated while accepted is true.
    const bool ok = text == QLatin1String("OK");
    QCOMPARE(authenticated.count(), ok ? 1 : 0);
    QCOMPARE(m_server->authenticatedCount(), ok ? 1 : 0);
    QCOMPARE(m_server->auths().at(0).accepted, accepted);
    QCOMPARE(m_server->auths().at(0).answer, text);
}

void TestKPushServer::writesToOneSession()
{
    CHECKED(startServer());
    QSignalSpy connected(m_server.get(), &KPushServer::clientConnected);
    RawPushClient first(format());
    RawPushClient second(format());
    QVERIFY(authenticate(first, kPlainToken));
    QVERIFY(authenticate(second, kPlainToken));
    QCOMPARE(connected.count(), 2);
    // The first argument of clientConnected is the session number, by which all calls below
    // address one client. The clients connected one after the other, so the spy's order is theirs.
    const int firstSession = connected.at(0).at(0).toInt();
    const int secondSession = connected.at(1).at(0).toInt();
    QVERIFY(firstSession != secondSession);
    QCOMPARE(m_server->latestSession(), secondSession);

    QByteArray bytes;
    Message(format(), 3001, 5, "raw").serialize(bytes);
    // sendRawTo() writes bytes as given, so the caller serializes a whole frame in the right
    // format. sendFrameTo() builds the frame from type, id and body.
    QVERIFY(m_server->sendRawTo(firstSession, bytes));
    QVERIFY(m_server->sendFrameTo(secondSession, 3002, 6, "framed"));
    QVERIFY(first.waitForFrames(2));
    QVERIFY(second.waitForFrames(2));
    QCOMPARE(first.frames().at(1).m_header.m_msgId, quint64(5));
    QCOMPARE(first.frames().at(1).m_body, QByteArray("raw"));
    QCOMPARE(second.frames().at(1).m_header.m_type, 3002u);
    QCOMPARE(second.frames().at(1).m_body, QByteArray("framed"));

    // Dropping one leaves the other.
    QSignalSpy disconnected(m_server.get(), &KPushServer::clientDisconnected);
    QVERIFY(m_server->dropSession(firstSession));
    QVERIFY(first.waitForDisconnect());
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, 5000);
    QCOMPARE(disconnected.at(0).at(0).toInt(), firstSession);
    QVERIFY(!m_server->isConnected(firstSession));
    QVERIFY(m_server->isConnected(secondSession));
    QVERIFY(second.isConnected());
    QTRY_VERIFY_WITH_TIMEOUT(!m_server->sendRawTo(firstSession, bytes), 5000);
    QVERIFY(!m_server->sendFrameTo(firstSession, 3001, 7, "gone"));
    // Writing to or dropping a session that has gone must return false and must not touch the
    // other client. Session numbers kept after a disconnect are thus handled through the return
    // value.
    QVERIFY(!m_server->dropSession(firstSession));
    QVERIFY(!m_server->isConnected(0));
    QCOMPARE(first.frames().size(), 2);
}

void TestKPushServer::floodAfterAuthentication()
{
    CHECKED(startServer());
    PushFaults faults;
    // Asks for 2000 pushes of type 300 with 5 bytes of data each, to start by themselves once a
    // client is authenticated.
    faults.floodPushes = 2000;
    faults.floodPushType = 300;
    faults.floodPushSize = 5;
    m_server->setFaults(faults);
    QSignalSpy sent(m_server.get(), &KPushServer::pushSent);
    RawPushClient client(format());
    QVERIFY(authenticate(client, kPlainToken));
    // The flood follows the answer, in order, numbered from 0.
    QVERIFY(client.waitForFrames(1 + 2000, 10000));
    // The list is taken once before the loop. Frame 0 is the authentication answer, so push i is
    // found at 1 + i.
    const QList<Message> frames = client.frames();
    quint64 lastId = 0;
    for (int i = 0; i < 2000; ++i) {
        const Message& frame = frames.at(1 + i);
        QCOMPARE(frame.m_header.m_type, 300u);
        QVERIFY(frame.m_header.m_msgId > lastId);
        lastId = frame.m_header.m_msgId;
        MessageItem item;
        QVERIFY(readBody(frame, false, item));
        QCOMPARE(item.header.value("flood_seq"), QByteArray::number(i));
        // Only the data is compared, not the whole item, because every push of the flood also
        // carries its number in the header as "flood_seq".
        QCOMPARE(item.data, KPushServer::sizedItem(5).data);
    }
    QCOMPARE(sent.count(), 2000);
    // One frame more than the 2000 pushes and the answer would mean that the flood ran past its
    // count.
    QVERIFY(!client.waitForFrames(1 + 2001, 100));
    QVERIFY(client.streamErrors().isEmpty());
}

void TestKPushServer::floodStartedAndStopped()
{
    CHECKED(startServer());
    RawPushClient client(format());
    QVERIFY(authenticate(client, kPlainToken));
    RawPushClient unauthenticated(format());
    QVERIFY(unauthenticated.connectTo(m_server->port()));
    // The server must know both sessions before the flood starts. Otherwise a result of 1 could
    // just mean that the second client had not been seen yet.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->connectionCount(), 2, 5000);
    // Without end, on the authenticated client only, until stopped.
    QCOMPARE(m_server->startFlood(-1, 301, 0), 1);
    // A count of -1 sets no end. 3000 pushes are awaited to see that the flood keeps going, then
    // it is stopped by hand.
    QVERIFY(client.waitForFrames(1 + 3000, 10000));
    m_server->stopFloods();
    // Made after the stop, so it records only pushes sent since then; none may follow.
    QSignalSpy sent(m_server.get(), &KPushServer::pushSent);
    QVERIFY(!sent.wait(100));
    // Taken after the 100 ms wait, which gives frames that were already on their way time to
    // arrive. Counted right after the stop, they would look like new pushes.
    const int received = client.frames().size();
    QVERIFY(!client.waitForFrames(received + 1, 100));
    QCOMPARE(client.frames().last().m_header.m_type, 301u);
    QVERIFY(unauthenticated.frames().isEmpty());
}

void TestKPushServer::stopReadingAfterAuthentication()
{
    CHECKED(startServer());
    PushFaults faults;
    faults.stopReadingAfterAuth = true;
    m_server->setFaults(faults);
    QSignalSpy beats(m_server.get(), &KPushServer::heartbeatReceived);
    RawPushClient client(format());
    QVERIFY(authenticate(client, kPlainToken));
    // Read no more: the heartbeat stays unread, while pushes still go out.
    client.sendFrame(cloud_notify::protocol::MSGTYPE_SYS_HEARTBEAT, 0, QByteArray());
    // The heartbeat reached the server's side of the connection but is not read, so no signal may
    // come within 200 ms.
    QVERIFY(!beats.wait(200));
    // Stopping the reads must not stop the writes. An empty item is enough, since only its arrival
    // counts.
    QVERIFY(m_server->push(100, MessageItem()) != 0);
    QVERIFY(client.waitForFrames(2));
    QCOMPARE(m_server->heartbeatCount(), 0);
    QVERIFY(client.isConnected());
}

void TestKPushServer::endlessGarbage()
{
    CHECKED(startServer());
    PushFaults faults;
    faults.endlessGarbage = true;
    m_server->setFaults(faults);
    RawPushClient client(format());
    QVERIFY(authenticate(client, kPlainToken));
    // The answer, then nothing but bytes that put the stream out of step,
    // read after read.
    QTRY_VERIFY_WITH_TIMEOUT(client.streamErrors().size() >= 3, 10000);
    // Each read of garbage yields an error of its own, so at least three show that the client goes
    // on reading after the first. All must complain about the magic.
    for (const cloud_notify::protocol::ErrorInfo& error : client.streamErrors()) {
        QCOMPARE(error.type, 10);
        QCOMPARE(error.code, int(Message::ParseBadMagic));
    }
    QCOMPARE(client.frames().size(), 1);
    // The garbage has no end of its own and is stopped by hand. The client must still be connected
    // after all those errors.
    m_server->stopGarbage();
    QVERIFY(client.isConnected());
}

// The test class is declared in a source file and not in a header, so the moc output has to be
// included below it. Without that include the class's meta-object would be missing when linking.
CLOUDNOTIFY_TEST_MAIN(TestKPushServer)
#include "tst_kpushserver.moc"
