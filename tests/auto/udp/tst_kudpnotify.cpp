// SPDX-License-Identifier: Apache-2.0
// The UDP push channel against the reference server's UDP side on loopback,
// in both frame formats: the status sequence up to the authentication, the
// cache of business data before it, what is acknowledged and delivered, the
// errors of bad bodies and failed packets, the login gate, the forced session
// starts, the cipher policy and the three ciphers.

#include "checked.h"
#include "formatrows.h"
#include "kauthtestaccess.h"
#include "kudpconnectiontestaccess.h"
#include "kudpnotifytestaccess.h"
#include "logcapture.h"
#include "testmain.h"
#include "testsettings.h"
#include "udpchannelrig.h"

#include "channel/encrypterrorinfo.h"
#include "common/config.h"
#include "common/knetworkwatcher.h"
#include "crypto/kcloudchannelencrypt.h"
#include "protocol/channelkind.h"
#include "protocol/messageitem.h"
#include "protocol/messagetypes.h"
#include "protocol/payloadcodec.h"
#include "tools/refserver/kloginendpoint.h"
#include "udp/kudpconnection.h"
#include "udp/kudpnotify.h"

#include <QSignalSpy>
#include <QtTest>

#include <cstring>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

using cloud_notify::ChannelSettings;
using cloud_notify::KAuthTestAccess;
using cloud_notify::KNetworkWatcher;
using cloud_notify::KUdpConnection;
using cloud_notify::KUdpConnectionTestAccess;
using cloud_notify::KUdpNotify;
using cloud_notify::KUdpNotifyTestAccess;
using cloud_notify::protocol::ErrorInfo;
using cloud_notify::protocol::MessageItem;
using cloud_notify::refserver::CipherSpec;
using cloud_notify::refserver::PushFaults;
using cloud_notify::refserver::UdpFaults;
using cloud_notify::refserver::UdpSessionParams;
using cloud_notify::test::addFormatRows;
using cloud_notify::test::debugLogLevel;
using cloud_notify::test::LogCapture;
using cloud_notify::test::newFormatRow;
using cloud_notify::test::rowIsSecure;
using cloud_notify::test::UdpChannelRig;
using cloud_notify::test::writeSetting;
namespace protocol = cloud_notify::protocol;

namespace {

// Upper bound in milliseconds for each wait in these tests. The QTRY macros poll and
// QSignalSpy::wait() returns on the first signal, so a passing test takes far less and a larger
// value slows down failures only.
constexpr int kWait = UdpChannelRig::kWait;
// Plays two parts below: the type the channel sends to acknowledge a push, and the type of the
// server's answer to a request, which reaches the host like a message.
constexpr quint32 kAck = protocol::MSGTYPE_SYS_ACK;
// A push of this type is acknowledged but kept from the host, as the "ack only" row of
// receivedPackets checks.
constexpr quint32 kAckOnly = protocol::MSGTYPE_SYS_ACKONLY;

// Builds the smallest message the tests push: one fixed header and the given body. Tests compare
// the body alone, so the header pair can stay the same everywhere.
MessageItem item(const QByteArray& data)
{
    MessageItem result;
    result.header.insert(QByteArrayLiteral("k"), QByteArrayLiteral("v"));
    result.data = data;
    return result;
}

// Tells whether the server has at least one acknowledgement for the id. It asks the server anew on
// each call, so it can be polled inside a QTRY macro; repeated acknowledgements need a count
// instead, as acksOf does in repeatedPushDeliveredOnce.
bool hasAck(const cloud_notify::refserver::KUdpPushServer& server, quint64 msgId)
{
    const auto acks = server.acks();
    for (const auto& ack : acks) {
        if (ack.msgId == msgId) {
            return true;
        }
    }
    return false;
}

// Returns the body of the first record with this id. A missing record and a record with an empty
// body both give an empty array, so a caller who must tell them apart passes found. When nothing
// matches, encrypted is left as the caller set it.
QByteArray businessData(const cloud_notify::refserver::KUdpPushServer& server, quint64 msgId,
                        bool* found = nullptr, bool* encrypted = nullptr)
{
    // The list is held in a local so that the loop runs over one snapshot, even if the server
    // records more packets later.
    const auto records = server.businessData();
    for (const auto& record : records) {
        if (record.msgId == msgId) {
            if (found) {
                *found = true;
            }
            if (encrypted) {
                *encrypted = record.encrypted;
            }
            return record.data;
        }
    }
    if (found) {
        *found = false;
    }
    return QByteArray();
}

// The statuses a spy on sigStatusChanged saw.
QList<protocol::ChannelStatus> statusesOf(const QSignalSpy& spy)
{
    QList<protocol::ChannelStatus> values;
    for (const QList<QVariant>& args : spy) {
        values.append(args.at(0).value<protocol::ChannelStatus>());
    }
    return values;
}

} // namespace

// One rig serves the whole class: the server starts once, and init() and cleanup() renew and
// finish the rest around each data row. The "secure" column is not fetched by the test functions;
// init() hands the row's format to the rig, and tests ask m_rig.secure() or m_rig.format().
class TestKUdpNotify : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { CHECKED(m_rig.start()); }
    // Runs before the body of each row, so settings, faults and ciphers that a test changes must
    // be set in the test itself, after this reset and before the channel starts.
    void init() { m_rig.reset(rowIsSecure()); }
    void cleanup() { m_rig.finish(); }

    // The owner connects to the channel after init(), as the manager does: it
    // still learns the status 1 at once, long before the login is answered.
    void statusReportedOnceLoginBegins_data() { addFormatRows(); }
    // Two spies are compared: the rig's own, and one connected only after startChannel() has
    // returned. The late one can see status 1 only if the channel reports it from the event loop,
    // not from within the start call.
    void statusReportedOnceLoginBegins()
    {
        m_rig.startChannel();
        QSignalSpy late(m_rig.channel(), &KUdpNotify::sigStatusChanged);
        QVERIFY(late.wait(kWait));
        QCOMPARE(late.first().first().value<protocol::ChannelStatus>(),
                 protocol::StatusNotConnected);
        QTRY_COMPARE_WITH_TIMEOUT(m_rig.channel()->connectionStatus(), protocol::StatusConnected,
                                  kWait);
        // Reported once, before every later status.
        QCOMPARE(m_rig.status->first().first().value<protocol::ChannelStatus>(),
                 protocol::StatusNotConnected);
        // Starts at 1 because entry 0 is the one allowed "not connected"; a second one further on
        // would mean the start was reported twice or the channel fell back.
        for (int i = 1; i < m_rig.status->count(); ++i) {
            QVERIFY(m_rig.status->at(i).first().value<protocol::ChannelStatus>() !=
                    protocol::StatusNotConnected);
        }
    }

    void statusSequence_data() { addFormatRows(); }
    // Lets the real one-second timer run, unlike most tests below, which stop it and call its
    // handler. The whole list of statuses is compared, so a repeated, skipped or extra status
    // fails as well as a wrong order.
    void statusSequence()
    {
        m_rig.startChannel();
        KUdpNotify* channel = m_rig.channel();
        QTRY_COMPARE_WITH_TIMEOUT(channel->connectionStatus(), protocol::StatusConnected, kWait);
        // The timer is checked while the channel is still in "connected": the authentication goes
        // out when it fires, and being single-shot it cannot send a second one.
        QTimer* wait = KUdpNotifyTestAccess::sendAuthTimer(*channel);
        QVERIFY(wait->isActive());
        QVERIFY(wait->isSingleShot());
        QCOMPARE(wait->interval(), 1000);
        // The one second is waited for once.
        QTRY_COMPARE_WITH_TIMEOUT(channel->connectionStatus(), protocol::StatusAuthenticated,
                                  kWait);
        QCOMPARE(
            statusesOf(*m_rig.status),
            (QList<protocol::ChannelStatus>{
                protocol::StatusNotConnected, protocol::StatusConnecting, protocol::StatusConnected,
                protocol::StatusAuthenticating, protocol::StatusAuthenticated}));

        const auto auths = m_rig.udp().auths();
        // Exactly one request must have arrived. A second would mean that the wait ran twice or
        // that the request was sent again although it had been answered.
        QCOMPARE(auths.size(), 1);
        const auto& auth = auths.first();
        QCOMPARE(auth.type, protocol::authMessageType(m_rig.format()));
        QCOMPARE(auth.fields.appid, QString());
        QCOMPARE(auth.fields.clientType, QStringLiteral("pc"));
        QCOMPARE(auth.fields.deviceid, QStringLiteral("dev-1"));
        QCOMPARE(auth.fields.clientVersion, QStringLiteral("12.1.0"));
        QCOMPARE(auth.fields.clientChannel, QStringLiteral("chan-1"));
        QCOMPARE(auth.fields.accountDeviceId, QStringLiteral("adev-1"));
        QCOMPARE(auth.fields.accountDeviceName, QStringLiteral("Desk 1"));
        QCOMPARE(auth.fields.roamingDeviceId, QStringLiteral("roam-1"));
        // The two formats identify the user differently: the plain one carries the sid and an
        // empty token, the secure one an empty sid and a token. Sending both would put the sid
        // into a secure session.
        QCOMPARE(auth.fields.sid, m_rig.secure() ? QString() : QStringLiteral("sid-1"));
        // Compares two booleans: in a plain row both sides are true (token empty, not secure), in
        // a secure row both are false.
        QCOMPARE(auth.fields.authToken.isEmpty(), !m_rig.secure());
        QCOMPARE(channel->channelName(),
                 m_rig.secure() ? QStringLiteral("refserver-channel") : QString());
        // The session runs against the first connector of the login answer.
        KUdpConnection* connection = KUdpNotifyTestAccess::connection(*channel);
        QVERIFY(connection);
        QCOMPARE(connection->currentHostPort(), m_rig.server().udpPort());
    }

    // Four rows, two formats times two values of needAck. The flag decides whether a packet sent
    // too early is kept or dropped.
    void cachedBeforeAuthentication_data()
    {
        QTest::addColumn<bool>("secure");
        QTest::addColumn<bool>("needAck");
        for (bool secure : {false, true}) {
            newFormatRow(secure, "with ack") << true;
            newFormatRow(secure, "without ack") << false;
        }
    }
    // Sends one packet before the authentication and looks for it on the server afterwards. Since
    // a dropped packet leaves no trace, a second packet sent later serves as the marker after
    // which waiting for the first is pointless.
    void cachedBeforeAuthentication()
    {
        QFETCH(bool, needAck);
        m_rig.startChannel();
        KUdpNotify* channel = m_rig.channel();
        QTRY_COMPARE_WITH_TIMEOUT(channel->connectionStatus(), protocol::StatusConnected, kWait);
        const quint64 cachedId = protocol::nextMsgId();
        // False means that the packet did not go out now, not that it is lost: with needAck it is
        // in the cache at this point, as the next line counts.
        QVERIFY(!channel->sendData(100, cachedId, QByteArrayLiteral("cached"), needAck));
        QCOMPARE(channel->cachedCount(), needAck ? 1 : 0);

        // The pending one-second wait is replaced by a direct call of its handler. The timer is
        // stopped first, otherwise it would fire later and run the handler a second time. The same
        // pair of calls is used throughout this class.
        KUdpNotifyTestAccess::sendAuthTimer(*channel)->stop();
        KUdpNotifyTestAccess::onSendAuthTimeout(*channel);
        QTRY_COMPARE_WITH_TIMEOUT(channel->connectionStatus(), protocol::StatusAuthenticated,
                                  kWait);
        QCOMPARE(channel->cachedCount(), 0);
        // A later packet marks the end of what the channel sent.
        const quint64 laterId = protocol::nextMsgId();
        // The flush has already emptied the cache here, so this packet is sent after the cached
        // one. Once it has arrived, the cached one is either recorded or was not sent.
        QVERIFY(channel->sendData(100, laterId, QByteArrayLiteral("later"), true));
        bool found = false;
        // The comma expression runs the lookup for its effect on found and then yields found, so
        // each poll repeats the lookup with fresh records.
        QTRY_VERIFY_WITH_TIMEOUT((businessData(m_rig.udp(), laterId, &found), found), kWait);
        const QByteArray cached = businessData(m_rig.udp(), cachedId, &found);
        QCOMPARE(found, needAck);
        if (needAck) {
            QCOMPARE(cached, QByteArrayLiteral("cached"));
        }
    }

    void ackGoesOutInEveryStatus_data() { addFormatRows(); }
    // Business data is refused until the channel is authenticated, but an acknowledgement is not:
    // it passes in "connected" already. It is also not cached when there is no connection, since
    // false is returned and the cache count stays 0.
    void ackGoesOutInEveryStatus()
    {
        KUdpNotify* channel = m_rig.createChannel();
        // Without a connection there is nothing to hand it to.
        QVERIFY(!channel->sendData(kAck, protocol::nextMsgId(), QByteArray(), false));
        QCOMPARE(channel->cachedCount(), 0);

        m_rig.startChannel();
        QTRY_COMPARE_WITH_TIMEOUT(channel->connectionStatus(), protocol::StatusConnected, kWait);
        const quint64 msgId = protocol::nextMsgId();
        QVERIFY(channel->sendData(kAck, msgId, QByteArray(), false));
        QTRY_VERIFY_WITH_TIMEOUT(hasAck(m_rig.udp(), msgId), kWait);
    }

    // The three types separate two decisions the channel takes on its own for each packet.
    // Business data is acknowledged and delivered, kAckOnly is acknowledged and not delivered, and
    // kAck is delivered and not acknowledged, so acknowledgements do not answer each other without
    // end.
    void receivedPackets_data()
    {
        QTest::addColumn<bool>("secure");
        QTest::addColumn<quint32>("type");
        QTest::addColumn<bool>("acked");
        QTest::addColumn<bool>("delivered");
        for (bool secure : {false, true}) {
            newFormatRow(secure, "business") << quint32(100) << true << true;
            newFormatRow(secure, "ack only") << kAckOnly << true << false;
            newFormatRow(secure, "answer") << kAck << false << true;
        }
    }
    // Proves absence as well as presence. It first waits for the one effect the row is sure to
    // have, then sends a marker acknowledgement and waits for that; an acknowledgement of msgId
    // sent earlier would have come in by then.
    void receivedPackets()
    {
        QFETCH(quint32, type);
        QFETCH(bool, acked);
        QFETCH(bool, delivered);
        CHECKED(m_rig.authenticate());
        KUdpNotify* channel = m_rig.channel();
        auto& udp = m_rig.udp();
        const quint64 msgId = udp.nextMessageId();
        // The body is built as it goes over the wire, because sendBusinessTo() takes bytes, not a
        // MessageItem as push() does.
        const QByteArray body =
            m_rig.wireBody(protocol::serializeEventPayload(item(QByteArrayLiteral("pushed"))));
        QVERIFY(udp.sendBusinessTo(udp.latestSession(), type, msgId, body));

        // An acknowledgement of the channel's own marks the end of what it
        // answered.
        QTRY_VERIFY_WITH_TIMEOUT(acked ? hasAck(udp, msgId) : m_rig.messages->size() == 1, kWait);
        const quint64 marker = protocol::nextMsgId();
        QVERIFY(channel->sendData(kAck, marker, QByteArray(), false));
        QTRY_VERIFY_WITH_TIMEOUT(hasAck(udp, marker), kWait);
        QCOMPARE(hasAck(udp, msgId), acked);
        QCOMPARE(m_rig.messages->size(), delivered ? 1 : 0);
        if (delivered) {
            // The signal's arguments are the message id, the type and the item, in this order.
            const QList<QVariant> args = m_rig.messages->first();
            QCOMPARE(args.at(0).toULongLong(), msgId);
            QCOMPARE(args.at(1).toUInt(), type);
            QCOMPARE(args.at(2).value<MessageItem>().data, QByteArrayLiteral("pushed"));
        }
        QCOMPARE(m_rig.errors->size(), 0);
    }

    // A push that comes again with its id and body is acknowledged again and
    // not delivered, in the same session and in the next one; another body
    // under the same id is new. The host reads the id from the item.
    void repeatedPushDeliveredOnce_data() { addFormatRows(); }
    // Counts acknowledgements against deliveries. The pushes first, first, other under one id give
    // 3 acknowledgements and 2 messages; "other" again in the next session gives 4 and still 2. So
    // a repeat is known by id and body together, and that memory must outlive the session.
    void repeatedPushDeliveredOnce()
    {
        CHECKED(m_rig.authenticate());
        KUdpNotify* channel = m_rig.channel();
        auto& udp = m_rig.udp();
        const QByteArray first =
            m_rig.wireBody(protocol::serializeEventPayload(item(QByteArrayLiteral("first"))));
        const QByteArray other =
            m_rig.wireBody(protocol::serializeEventPayload(item(QByteArrayLiteral("other"))));
        const quint64 id = udp.nextMessageId();
        // Counts, where hasAck() would be satisfied by the first acknowledgement and could not
        // show that a repeat is acknowledged too.
        const auto acksOf = [&](quint64 msgId) {
            int n = 0;
            const auto acks = udp.acks();
            for (const auto& ack : acks) {
                n += ack.msgId == msgId ? 1 : 0;
            }
            return n;
        };
        QVERIFY(udp.sendBusinessTo(udp.latestSession(), 100, id, first));
        QVERIFY(udp.sendBusinessTo(udp.latestSession(), 100, id, first));
        QVERIFY(udp.sendBusinessTo(udp.latestSession(), 100, id, other));
        // With the third acknowledgement in, all three pushes have been handled by the channel, so
        // the number of messages can be compared without a further wait.
        QTRY_COMPARE_WITH_TIMEOUT(acksOf(id), 3, kWait);
        QCOMPARE(m_rig.messages->size(), 2);
        QCOMPARE(m_rig.messages->at(0).at(2).value<MessageItem>().data, QByteArrayLiteral("first"));
        QCOMPARE(m_rig.messages->at(1).at(2).value<MessageItem>().data, QByteArrayLiteral("other"));
        QCOMPARE(m_rig.messages->at(1).at(2).value<MessageItem>().messageId(), id);
        // One record for three pushes: the second push is the repeat, while the third has a new
        // body and is not reported.
        QTRY_COMPARE_WITH_TIMEOUT(m_rig.records(15, QStringLiteral("msgRepeat")).size(), 1, kWait);

        // The next session on the same server remembers it.
        KUdpConnection* connection = KUdpNotifyTestAccess::connection(*channel);
        QVERIFY(udp.downCloseSession(udp.latestSession()) != 0);
        QTRY_COMPARE_WITH_TIMEOUT(channel->connectionStatus(), protocol::StatusNotConnected, kWait);
        // Skips the restart back-off that began when the server closed the session. The connection
        // object is the same one, so the pointer taken before the close is still good.
        connection->startSessionRightNow();
        QTRY_COMPARE_WITH_TIMEOUT(channel->connectionStatus(), protocol::StatusConnected, kWait);
        KUdpNotifyTestAccess::sendAuthTimer(*channel)->stop();
        KUdpNotifyTestAccess::onSendAuthTimeout(*channel);
        QTRY_COMPARE_WITH_TIMEOUT(channel->connectionStatus(), protocol::StatusAuthenticated,
                                  kWait);
        QVERIFY(udp.sendBusinessTo(udp.latestSession(), 100, id, other));
        QTRY_COMPARE_WITH_TIMEOUT(acksOf(id), 4, kWait);
        QCOMPARE(m_rig.messages->size(), 2);
        QCOMPARE(m_rig.errors->size(), 0);
    }

    // The machine's network comes back (a link up and running, as the kernel
    // tells it) while the connection waits to start its session again: the
    // wait starts over with the first step of the restart back-off, however
    // far it had grown. An init request still unanswered, sent while the
    // link was down, is given up the same way. With the session up, or with
    // nothing to wait for, the news changes nothing.
    void networkReturnRestartsTheWait_data()
    {
        QTest::addColumn<bool>("secure");
        QTest::addColumn<bool>("initPending");
        for (bool secure : {false, true}) {
            newFormatRow(secure, "restart wait") << false;
            newFormatRow(secure, "init request unanswered") << true;
        }
    }
    // Each wait is cut short by stopping its timer and calling the timeout handler, so intervals
    // of 7 and 35 seconds are checked without being waited for. The session parameters are set
    // before authenticate(), because the connection must have them when the first session comes
    // up.
    void networkReturnRestartsTheWait()
    {
        QFETCH(bool, initPending);
        auto& udp = m_rig.udp();
        UdpSessionParams params;
        // With these two values the wait before restart n is F(n) x 7 s, F being the Fibonacci
        // numbers 1, 1, 2, 3, 5. Restarts 1 to 5 therefore wait 7, 7, 14, 21 and 35 s.
        params.restartStrategy = 3;
        params.restartFactor = 7;
        udp.setSessionParams(params);
        CHECKED(m_rig.authenticate());
        KUdpNotify* channel = m_rig.channel();
        KUdpConnection* connection = KUdpNotifyTestAccess::connection(*channel);
        QVERIFY(connection);
        // These two timers tell the two states apart: sessionFailTimer runs while the connection
        // waits to start again, initSessionTimer while a sent init request has no answer.
        QTimer* wait = KUdpConnectionTestAccess::sessionFailTimer(*connection);
        QTimer* init = KUdpConnectionTestAccess::initSessionTimer(*connection);

        int pair[2];
        // A socket pair takes the place of the kernel's netlink socket: the watcher reads from
        // pair[0] and the test writes to pair[1]. Datagram sockets keep message borders, so each
        // send arrives as one whole message, as from netlink.
        QCOMPARE(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
        auto* watcher = new KNetworkWatcher(pair[0], nullptr);
        KUdpNotifyTestAccess::setNetworkWatcher(*channel, watcher);
        QSignalSpy returned(watcher, &KNetworkWatcher::sigNetworkReturned);
        // Writes one link message and waits until the watcher has reported it. A failing QCOMPARE
        // inside a lambda returns from the lambda only, so the calls below are wrapped in CHECKED
        // to end the test as well.
        const auto networkReturns = [&] {
            // The buffer is zero-filled, so the header and body fields not set below are 0.
            // NLMSG_SPACE gives the size with padding, which is what is allocated and sent, while
            // nlmsg_len must hold the length without it.
            QByteArray bytes(int(NLMSG_SPACE(sizeof(ifinfomsg))), '\0');
            auto* header = reinterpret_cast<nlmsghdr*>(bytes.data());
            header->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
            header->nlmsg_type = RTM_NEWLINK;
            auto* body = static_cast<ifinfomsg*>(NLMSG_DATA(header));
            body->ifi_index = 2;
            // Both flags are set, since the link has to be up and running to count as the
            // network's return.
            body->ifi_flags = IFF_UP | IFF_RUNNING;
            // The count is taken before the send, so the wait below is for the signal of this
            // message and not for one of an earlier call.
            const int before = returned.count();
            QCOMPARE(::send(pair[1], bytes.constData(), size_t(bytes.size()), 0),
                     ssize_t(bytes.size()));
            QTRY_COMPARE_WITH_TIMEOUT(returned.count(), before + 1, kWait);
        };

        // First case: the session is up, so the news must neither start the wait nor change the
        // status.
        CHECKED(networkReturns());
        QCOMPARE(channel->connectionStatus(), protocol::StatusAuthenticated);
        QVERIFY(!wait->isActive());

        // The session is lost after four restarts already: the wait is
        // F(5) x 7 s.
        KUdpConnectionTestAccess::setRestartCount(*connection, 4);
        QVERIFY(udp.downCloseSession(udp.latestSession()) != 0);
        QTRY_COMPARE_WITH_TIMEOUT(channel->connectionStatus(), protocol::StatusNotConnected, kWait);
        QVERIFY(wait->isActive());
        // Four restarts are counted, so this is the fifth: F(5) = 5, and 5 x 7 s = 35000 ms.
        QCOMPARE(wait->interval(), 35000);
        if (initPending) {
            // The wait ran out; its init request gets no answer.
            UdpFaults faults;
            // With -1 the server goes on ignoring init requests until the faults are replaced
            // further down, so the request sent next stays unanswered for as long as the test
            // needs.
            faults.ignoreInitRequests = -1;
            udp.setFaults(faults);
            const int inits = udp.inits().size();
            wait->stop();
            KUdpConnectionTestAccess::onSessionFailTimeout(*connection);
            // The request has reached the server and is not answered: the init timer runs and the
            // restart wait does not, which is the second starting point for the network's return.
            QTRY_COMPARE_WITH_TIMEOUT(udp.inits().size(), inits + 1, kWait);
            QVERIFY(init->isActive());
            QVERIFY(!wait->isActive());
        }

        CHECKED(networkReturns());
        QVERIFY(wait->isActive());
        QVERIFY(wait->isSingleShot());
        // F(1) x 7 s. The 35 s step reached before is forgotten, and the restart count is 1
        // because this wait belongs to the first restart of the new row.
        QCOMPARE(wait->interval(), 7000);
        QCOMPARE(connection->restartCount(), 1);
        // The open request is given up. If its timer went on, its timeout could interfere with the
        // wait just begun.
        QVERIFY(!init->isActive());

        // The wait's end starts the session; the channel authenticates again.
        udp.setFaults(UdpFaults());
        wait->stop();
        KUdpConnectionTestAccess::onSessionFailTimeout(*connection);
        QTRY_COMPARE_WITH_TIMEOUT(channel->connectionStatus(), protocol::StatusConnected, kWait);
        KUdpNotifyTestAccess::sendAuthTimer(*channel)->stop();
        KUdpNotifyTestAccess::onSendAuthTimeout(*channel);
        QTRY_COMPARE_WITH_TIMEOUT(channel->connectionStatus(), protocol::StatusAuthenticated,
                                  kWait);
        // The next loss waits the second step.
        QVERIFY(udp.downCloseSession(udp.latestSession()) != 0);
        QTRY_COMPARE_WITH_TIMEOUT(channel->connectionStatus(), protocol::StatusNotConnected, kWait);
        QCOMPARE(wait->interval(), 7000);
        // F(2) equals F(1), so the interval is 7000 ms once more and cannot show by itself that
        // the back-off advanced; the restart count of 2 does.
        QCOMPARE(connection->restartCount(), 2);
        ::close(pair[1]);
    }

    // An expired login answer when the session comes up, or when it fails,
    // restarts the channel through a new login request.
    void tokenExpiredRestarts_data()
    {
        QTest::addColumn<bool>("secure");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("reason");
        for (bool secure : {false, true}) {
            newFormatRow(secure, "connected") << true << QStringLiteral("tokenExpired");
            newFormatRow(secure, "failed") << false << QStringLiteral("connFail_tokenExpired");
        }
    }
    // The channel is created but not started, and the handler of the connection's result is called
    // directly. The login request seen at the end can thus come from nothing but the restart.
    void tokenExpiredRestarts()
    {
        QFETCH(bool, ok);
        QFETCH(QString, reason);
        // Without a login answer nothing is valid.
        KUdpNotify* channel = m_rig.createChannel();
        LogCapture log;
        // Taken beforehand because the server runs for the whole class and may have counted
        // requests already; only a rise above this number matters.
        const int logins = m_rig.server().login()->requestCount();
        KUdpNotifyTestAccess::onConnectResult(
            *channel, ok ? KUdpConnection::SessionConnected : KUdpConnection::SessionLost, ok,
            ok ? -1 : 1);
        // The prefix matters: without "reason=" the text "tokenExpired" would also match the log
        // of the "failed" row.
        QVERIFY(log.contains(QStringLiteral("reason=") + reason));
        // Even a session that came up must not begin the wait for the authentication, as there is
        // no valid login answer to authenticate with.
        QVERIFY(!KUdpNotifyTestAccess::sendAuthTimer(*channel)->isActive());
        QCOMPARE(channel->connectionStatus(), protocol::StatusNotConnected);
        QTRY_VERIFY_WITH_TIMEOUT(m_rig.server().login()->requestCount() > logins, kWait);
    }

    void bodyNotAPayload_data() { addFormatRows(); }
    // In a secure row the bad bytes are still wrapped by wireBody(), so they pass the decryption
    // and fail when the payload is parsed. Failed decryption is counted differently, see
    // encryptFailureRestarts.
    void bodyNotAPayload()
    {
        CHECKED(m_rig.authenticate());
        auto& udp = m_rig.udp();
        const quint64 msgId = udp.nextMessageId();
        // The escape ends after 0x19, since the "n" that follows is not a hexadecimal digit.
        QVERIFY(udp.sendBusinessTo(udp.latestSession(), 100, msgId,
                                   m_rig.wireBody(QByteArrayLiteral("\x19no payload"))));
        QTRY_COMPARE_WITH_TIMEOUT(m_rig.errors->size(), 1, kWait);
        const ErrorInfo error = m_rig.errors->first().at(0).value<ErrorInfo>();
        // The error carries the id of the bad push as text and its type, so the host can tell
        // which packet was lost; there is no finer code, hence 0.
        QCOMPARE(error, ErrorInfo(protocol::ErrorBadPayload, 0, QString::number(msgId), 100));
        QCOMPARE(m_rig.messages->size(), 0);
        // It is acknowledged all the same.
        QTRY_VERIFY_WITH_TIMEOUT(hasAck(udp, msgId), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(m_rig.records(7, QStringLiteral("errorInfo")).size(), 1, kWait);
    }

    // Two independent outcomes per row: emitted is what the host hears through sigError, reported
    // is what goes into the records. A failed authentication packet is reported but kept from the
    // host, and a failed send of business data, error 4, does neither.
    void linkErrors_data()
    {
        QTest::addColumn<bool>("secure");
        QTest::addColumn<bool>("systemType");
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("emitted");
        QTest::addColumn<bool>("reported");
        for (bool secure : {false, true}) {
            newFormatRow(secure, "business cache limit") << false << 1 << true << true;
            newFormatRow(secure, "business times limit") << false << 2 << true << true;
            newFormatRow(secure, "business unconnected") << false << 3 << true << true;
            newFormatRow(secure, "business send failed") << false << 4 << false << false;
            newFormatRow(secure, "auth unconnected") << true << 3 << false << true;
            newFormatRow(secure, "auth send failed") << true << 4 << false << true;
        }
    }
    // The connection's error signal is emitted by the test itself, so no real packet has to fail.
    // The host's error is compared with no wait in between, which requires the channel to handle
    // the signal during the emit.
    void linkErrors()
    {
        QFETCH(bool, systemType);
        QFETCH(int, error);
        QFETCH(bool, emitted);
        QFETCH(bool, reported);
        CHECKED(m_rig.authenticate());
        KUdpConnection* connection = KUdpNotifyTestAccess::connection(*m_rig.channel());
        QVERIFY(connection);
        // The type decides how the channel treats the error: the authentication type of the row's
        // format stands for system packets, 300 for business data.
        const quint32 type = systemType ? protocol::authMessageType(m_rig.format()) : 300;
        const quint64 msgId = protocol::nextMsgId();
        emit connection->sigError(KUdpConnection::ErrorType(error), msgId, type);
        const ErrorInfo expected(protocol::ErrorUdpPacket, error, QString::number(msgId),
                                 int(type));
        QCOMPARE(m_rig.errors->size(), emitted ? 1 : 0);
        if (emitted) {
            QCOMPARE(m_rig.errors->first().at(0).value<ErrorInfo>(), expected);
        }
        if (reported) {
            // The record is looked up by the message id, which nextMsgId() made new for this row,
            // so records of other packets do not count.
            QTRY_COMPARE_WITH_TIMEOUT(m_rig.records(10, QString::number(msgId)).size(), 1, kWait);
            const QStringList record = m_rig.records(10, QString::number(msgId)).first();
            QCOMPARE(record.at(7), QStringLiteral("errorInfo"));
            QCOMPARE(record.at(8), QStringLiteral("14"));
            QCOMPARE(record.at(9), QString::number(error));
        }
    }

    // The first row reads the value from a default ChannelSettings, so it fails if the default is
    // ever changed to one that keeps the channel from starting. 1 starts it; 0 and 11 do not, the
    // latter in both formats.
    void versionSwitch_data()
    {
        QTest::addColumn<bool>("secure");
        QTest::addColumn<int>("value");
        QTest::addColumn<bool>("requested");
        newFormatRow(false, "default") << ChannelSettings().udpVersionSwitch << true;
        newFormatRow(false, "1") << 1 << true;
        newFormatRow(false, "0") << 0 << false;
        newFormatRow(false, "11") << 11 << false;
        newFormatRow(true, "11") << 11 << false;
    }
    void versionSwitch()
    {
        QFETCH(int, value);
        QFETCH(bool, requested);
        // Has to be set before startChannel(), which is where the channel decides whether it
        // begins at all.
        m_rig.settings.udpVersionSwitch = value;
        m_rig.startChannel();
        KUdpNotify* channel = m_rig.channel();
        if (requested) {
            QTRY_COMPARE_WITH_TIMEOUT(channel->connectionStatus(), protocol::StatusConnected,
                                      kWait);
            return;
        }
        // Nothing was started: no login cycle, no retry, no connection.
        cloud_notify::KLoginService* login = KUdpNotifyTestAccess::loginService(*channel);
        // "Not connected" alone would not prove much, as a channel that is just starting has that
        // status too. The missing requests, retry controller and connection show that no step was
        // taken.
        QCOMPARE(login->requestCount(), 0);
        QVERIFY(!login->retryController());
        QVERIFY(!KUdpNotifyTestAccess::connection(*channel));
        QCOMPARE(channel->connectionStatus(), protocol::StatusNotConnected);
    }

    void connectionLostWhileAuthenticating_data() { addFormatRows(); }
    // Holds the channel in "authenticating" by having the server leave the request unanswered,
    // then takes the session away. The host must be told once, with code 1, and the authentication
    // must leave nothing running behind.
    void connectionLostWhileAuthenticating()
    {
        UdpFaults faults;
        faults.authAnswer = PushFaults::AuthAnswer::None;
        m_rig.udp().setFaults(faults);
        m_rig.startChannel();
        KUdpNotify* channel = m_rig.channel();
        QTRY_COMPARE_WITH_TIMEOUT(channel->connectionStatus(), protocol::StatusConnected, kWait);
        KUdpNotifyTestAccess::sendAuthTimer(*channel)->stop();
        KUdpNotifyTestAccess::onSendAuthTimeout(*channel);
        // Compared without waiting: the handler moves to "authenticating" before it returns.
        QCOMPARE(channel->connectionStatus(), protocol::StatusAuthenticating);

        QVERIFY(m_rig.udp().downCloseSession(m_rig.udp().latestSession()) != 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_rig.connectErrors->size(), 1, kWait);
        QCOMPARE(m_rig.connectErrors->first().at(0).toInt(), 1);
        QCOMPARE(channel->connectionStatus(), protocol::StatusNotConnected);
        cloud_notify::KAuth* auth = KUdpNotifyTestAccess::auth(*channel);
        // An id of 0 means that no request is open. Together with the stopped timer below, this
        // keeps the old request from timing out and failing a second time during the next session.
        QCOMPARE(KAuthTestAccess::authMsgId(*auth), quint64(0));
        QVERIFY(!KAuthTestAccess::authTimer(*auth)->isActive());
        QTRY_COMPARE_WITH_TIMEOUT(m_rig.records(15, QStringLiteral("authFail")).size(), 1, kWait);
        QCOMPARE(m_rig.records(15, QStringLiteral("authFail")).first().at(11), QStringLiteral("1"));
    }

    void forcedSessionStart_data() { addFormatRows(); }
    // A send while the session is down may start one at once, but not more often than a minimum
    // spacing allows. Packets a, b and c show it: a comes too soon, b starts the session, c comes
    // too soon after b.
    void forcedSessionStart()
    {
        // The session never comes up.
        UdpFaults faults;
        faults.ignoreInitRequests = -1;
        m_rig.udp().setFaults(faults);
        m_rig.startChannel();
        KUdpNotify* channel = m_rig.channel();
        QTRY_COMPARE_WITH_TIMEOUT(channel->connectionStatus(), protocol::StatusConnecting, kWait);
        KUdpConnection* connection = KUdpNotifyTestAccess::connection(*channel);
        QVERIFY(connection);
        // Connected after the first start has been made, so the count holds forced starts only and
        // begins at 0.
        QSignalSpy starts(connection, SIGNAL(sigBeginConnect()));

        // Within the spacing of the session start just made: no forced start.
        QVERIFY(!channel->sendData(100, protocol::nextMsgId(), QByteArrayLiteral("a"), true));
        QCOMPARE(starts.size(), 0);
        // Once the spacing has passed: one, and not a second one right after.
        KUdpNotifyTestAccess::setLastConnectTime(*channel, 0);
        QVERIFY(!channel->sendData(100, protocol::nextMsgId(), QByteArrayLiteral("b"), true));
        QCOMPARE(starts.size(), 1);
        // The start made for b has renewed the time of the last start, which the test had put back
        // to 0, so the spacing is in force again.
        QVERIFY(!channel->sendData(100, protocol::nextMsgId(), QByteArrayLiteral("c"), false));
        QCOMPARE(starts.size(), 1);
        // Packets a and b asked for an acknowledgement and are kept; c did not and is dropped.
        // Caching does not depend on whether a start was forced.
        QCOMPARE(channel->cachedCount(), 2);
    }

    void noForcedStartWhileSessionUp_data() { addFormatRows(); }
    // With the time of the last start put back to 0 the spacing no longer holds anything back.
    // What prevents a forced start here is the session being up, although the channel is not yet
    // authenticated; the packet waits in the cache.
    void noForcedStartWhileSessionUp()
    {
        m_rig.startChannel();
        KUdpNotify* channel = m_rig.channel();
        QTRY_COMPARE_WITH_TIMEOUT(channel->connectionStatus(), protocol::StatusConnected, kWait);
        KUdpConnection* connection = KUdpNotifyTestAccess::connection(*channel);
        QSignalSpy starts(connection, SIGNAL(sigBeginConnect()));
        KUdpNotifyTestAccess::setLastConnectTime(*channel, 0);
        QVERIFY(!channel->sendData(100, protocol::nextMsgId(), QByteArrayLiteral("a"), true));
        QCOMPARE(starts.size(), 0);
        QCOMPARE(channel->cachedCount(), 1);
    }

    void encryptFailureRestarts_data() { secureRow(); }
    // Failures are counted up to a limit. With limit 2 the loop sends one bad body, which the
    // channel survives, and the one after it reaches the limit: the channel drops its connection
    // and logs in again.
    void encryptFailureRestarts()
    {
        const int limit = 2;
        m_rig.settings.maxReportTimesForEncryptFail = limit;
        m_rig.settings.maxReloginTimesForEncryptFail = 1;
        CHECKED(m_rig.authenticate());
        KUdpNotify* channel = m_rig.channel();
        KUdpConnection* first = KUdpNotifyTestAccess::connection(*channel);
        QVERIFY(first->isEncryptEnabled());
        // Becomes null when the connection is destroyed, which is how the test learns of it
        // without touching freed memory.
        const QPointer<KUdpConnection> firstAlive(first);
        const int logins = m_rig.server().login()->requestCount();
        LogCapture log;
        auto& udp = m_rig.udp();
        // Bodies the channel cipher cannot decrypt: one byte is no block.
        for (int i = 1; i < limit; ++i) {
            const quint64 msgId = udp.nextMessageId();
            // The body is sent raw, without wireBody(), so it is the decryption that fails and not
            // the parsing.
            QVERIFY(udp.sendBusinessTo(udp.latestSession(), 100, msgId, QByteArrayLiteral("x")));
            QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("_decryptMsg error")), kWait);
            // Cleared so that, with a higher limit, the next round would wait for its own log line
            // instead of finding this one.
            log.clear();
        }
        QCOMPARE(channel->connectionStatus(), protocol::StatusAuthenticated);
        // The channel starts again at once: "not connected" may be over
        // before a poll would see it.
        QSignalSpy statuses(channel, &KUdpNotify::sigStatusChanged);
        QVERIFY(udp.sendBusinessTo(udp.latestSession(), 100, udp.nextMessageId(),
                                   QByteArrayLiteral("x")));
        QTRY_VERIFY_WITH_TIMEOUT(!statuses.isEmpty(), kWait);
        // The first status after the last bad body has to be "not connected"; later ones belong to
        // the new start and are not looked at.
        QCOMPARE(statuses.first().first().value<protocol::ChannelStatus>(),
                 protocol::StatusNotConnected);
        QVERIFY(log.contains(QStringLiteral("reason=udp_encryptFail")));
        // The connection is made anew (a new one may take the old one's
        // address, so the old one is watched, not compared).
        QTRY_VERIFY_WITH_TIMEOUT(firstAlive.isNull(), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(m_rig.server().login()->requestCount() > logins, kWait);
        QCOMPARE(m_rig.messages->size(), 0);
    }

    // A channel that restarts while it sends its cache on becoming
    // authenticated does not tell the host "authenticated" afterwards.
    void noStaleAuthenticatedStatus_data() { secureRow(); }
    // Arranges for the restart to happen inside the flush. Three packets are cached, one failure
    // is counted in advance, and the shared cipher instance is set to an unknown type, so the
    // first cached packet brings the count to the limit of 2 while the channel is still handling
    // its change to "authenticated".
    void noStaleAuthenticatedStatus()
    {
        m_rig.settings.maxReportTimesForEncryptFail = 2;
        m_rig.settings.maxReloginTimesForEncryptFail = 1;
        m_rig.startChannel();
        KUdpNotify* channel = m_rig.channel();
        QTRY_COMPARE_WITH_TIMEOUT(channel->connectionStatus(), protocol::StatusConnected, kWait);
        for (int i = 0; i < 3; ++i) {
            QVERIFY(!channel->sendData(100, protocol::nextMsgId(), QByteArrayLiteral("c"), true));
        }
        // One failure counted already: the first one of the flush restarts.
        EncryptErrorInfo counted(EncryptErrorInfo::EncryptFailed, 100, 1);
        // Goes through the same entry that counts real failures. It leaves the channel one short
        // of its limit, so it must not restart yet.
        channel->handleEncryptResult(counted);
        // A cipher without an algorithm fails every body.
        QCOMPARE(cloud_notify::KEncrypt::KCloudChannelEncrypt::instance().init(99, "k", "v"),
                 cloud_notify::KEncrypt::CipherError::UnknownType);
        QSignalSpy statuses(channel, &KUdpNotify::sigStatusChanged);
        KUdpNotifyTestAccess::sendAuthTimer(*channel)->stop();
        KUdpNotifyTestAccess::onSendAuthTimeout(*channel);
        QTRY_VERIFY_WITH_TIMEOUT(statusesOf(statuses).contains(protocol::StatusNotConnected),
                                 kWait);
        const QList<protocol::ChannelStatus> seen = statusesOf(statuses);
        // Looks at the statuses from the first "not connected" on. The wait above has made sure
        // there is one, so indexOf() does not give -1 here.
        QVERIFY2(!seen.mid(seen.indexOf(protocol::StatusNotConnected))
                      .contains(protocol::StatusAuthenticated),
                 qPrintable(QStringLiteral("statuses: %1").arg(seen.size())));
        // The last status told to the host must be the one the channel really has, or the host
        // would go on with a wrong picture.
        QCOMPARE(seen.last(), channel->connectionStatus());
    }

    // More cached packets than the pending limit takes all go out, in order,
    // as the acknowledgements free slots, and a later send does not overtake
    // them.
    void cacheFlushGoesOnPastPendingLimit_data() { addFormatRows(); }
    // Nine packets go into the cache and a tenth is sent right after the authentication. The flush
    // cannot pass all of them at once, so it has to be taken up again as slots come free, and the
    // tenth must queue behind the rest.
    void cacheFlushGoesOnPastPendingLimit()
    {
        m_rig.startChannel();
        KUdpNotify* channel = m_rig.channel();
        QTRY_COMPARE_WITH_TIMEOUT(channel->connectionStatus(), protocol::StatusConnected, kWait);
        QList<quint64> ids;
        for (int i = 0; i < 9; ++i) {
            ids.append(protocol::nextMsgId());
            QVERIFY(!channel->sendData(100, ids.last(), QByteArrayLiteral("c"), true));
        }
        KUdpNotifyTestAccess::sendAuthTimer(*channel)->stop();
        KUdpNotifyTestAccess::onSendAuthTimeout(*channel);
        QTRY_COMPARE_WITH_TIMEOUT(channel->connectionStatus(), protocol::StatusAuthenticated,
                                  kWait);
        ids.append(protocol::nextMsgId());
        // The result is left unchecked, because whether the packet goes out at once or waits
        // depends on how far the flush has come.
        channel->sendData(100, ids.last(), QByteArrayLiteral("later"), true);
        // Lists the ids in the order of their first arrival. A packet sent again by the channel is
        // recorded again, so repeats are skipped, and ids not from this test are ignored.
        const auto received = [&] {
            QList<quint64> seen;
            const auto records = m_rig.udp().businessData();
            for (const auto& record : records) {
                if (ids.contains(record.msgId) && !seen.contains(record.msgId)) {
                    seen.append(record.msgId);
                }
            }
            return seen;
        };
        QTRY_COMPARE_WITH_TIMEOUT(received().size(), ids.size(), kWait);
        // Compares the order as well as the content: ids holds the nine cached packets followed by
        // the later one.
        QCOMPARE(received(), ids);
        QCOMPARE(channel->cachedCount(), 0);
        QCOMPARE(m_rig.errors->size(), 0);
    }

    // The cache keeps at most CacheMaxPackets packets and CacheMaxBytes
    // bytes of bodies; the oldest goes, with the cache-limit error.
    void cacheBounded_data()
    {
        QTest::addColumn<bool>("secure");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("size");
        // Bodies of one byte keep the total size small, so the limit on the number is the one that
        // is hit, and it is exceeded by two.
        newFormatRow(false, "count") << KUdpNotify::CacheMaxPackets + 2 << 1;
        // Four bodies of half the byte limit each: two of them fit, so the third and the fourth
        // each push out the oldest.
        newFormatRow(false, "bytes") << 4 << int(KUdpNotify::CacheMaxBytes / 2);
    }
    // The channel is not started, so nothing is flushed and the cache only grows. Both rows are
    // laid out to lose exactly two packets, which lets one set of checks serve them.
    void cacheBounded()
    {
        QFETCH(int, count);
        QFETCH(int, size);
        KUdpNotify* channel = m_rig.createChannel();
        QList<quint64> ids;
        const QByteArray body(size, 'b');
        for (int i = 0; i < count; ++i) {
            ids.append(protocol::nextMsgId());
            QVERIFY(!channel->sendData(100, ids.last(), body, true));
        }
        QCOMPARE(channel->cachedCount(), count - 2);
        QCOMPARE(m_rig.errors->size(), 2);
        // The errors must name the first two ids in the order they were sent, which shows that the
        // oldest packets were dropped and not the new one refused.
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(m_rig.errors->at(i).at(0).value<ErrorInfo>(),
                     ErrorInfo(protocol::ErrorUdpPacket, int(protocol::LinkError::CacheLimit),
                               QString::number(ids.at(i)), 100));
        }
    }

    // A receiver of the cache-limit error that destroys the channel ends the
    // send: nothing of the channel is touched afterwards (ASan checks).
    void receiverDestroysChannelOnSendError_data() { addFormatRows(); }
    // Fills the pending store, then sends one packet more, whose refusal raises the cache-limit
    // error. The receiver deletes the channel while sendData() is still on the stack, so after
    // emitting the error that method must return without using its members.
    void receiverDestroysChannelOnSendError()
    {
        CHECKED(m_rig.authenticate());
        KUdpNotify* channel = m_rig.channel();
        KUdpConnection* connection = KUdpNotifyTestAccess::connection(*channel);
        QVERIFY(connection);
        // The pending store filled without a turn of the event loop, so no
        // acknowledgement frees a slot meanwhile.
        while (connection->hasPendingRoom()) {
            QVERIFY(channel->sendData(100, protocol::nextMsgId(), QByteArrayLiteral("p"), true));
        }
        bool destroyed = false;
        // Reacts to this one error only; another error must not destroy the channel, or the test
        // would pass for the wrong reason.
        QObject::connect(channel, &KUdpNotify::sigError, [&](const ErrorInfo& info) {
            if (info.type == protocol::ErrorUdpPacket &&
                info.code == int(protocol::LinkError::CacheLimit)) {
                destroyed = true;
                m_rig.destroyChannel();
            }
        });
        // The call still has to come back with false although its object is gone by then. From
        // here on channel and connection point to deleted objects, so the next check asks the rig.
        QVERIFY(!channel->sendData(100, protocol::nextMsgId(), QByteArrayLiteral("refused"), true));
        QVERIFY(destroyed);
        QVERIFY(!m_rig.channel());
    }

    // A new session on the same socket runs in plain text until it is
    // authenticated (the answer to its authentication comes in plain text,
    // as in the first session), then encrypted again.
    void encryptionBackAfterSessionRestart_data() { secureRow(); }
    // The encryption flag belongs to the connection, which survives the restart, so it has to be
    // switched off when a session ends and on again after the next authentication. If it stayed
    // on, the plain answer to the authentication could not be read.
    void encryptionBackAfterSessionRestart()
    {
        CHECKED(m_rig.authenticate());
        KUdpNotify* channel = m_rig.channel();
        KUdpConnection* connection = KUdpNotifyTestAccess::connection(*channel);
        QVERIFY(connection->isEncryptEnabled());
        const quint16 port = connection->localPort();

        auto& udp = m_rig.udp();
        QVERIFY(udp.downCloseSession(udp.latestSession()) != 0);
        QTRY_COMPARE_WITH_TIMEOUT(channel->connectionStatus(), protocol::StatusNotConnected, kWait);
        connection->startSessionRightNow();
        QTRY_COMPARE_WITH_TIMEOUT(channel->connectionStatus(), protocol::StatusConnected, kWait);
        // The same connection and the same local port show that only the session was renewed; a
        // fresh connection would start in plain text anyway and prove nothing.
        QCOMPARE(KUdpNotifyTestAccess::connection(*channel), connection);
        QCOMPARE(connection->localPort(), port);
        QVERIFY(!connection->isEncryptEnabled());
        KUdpNotifyTestAccess::sendAuthTimer(*channel)->stop();
        KUdpNotifyTestAccess::onSendAuthTimeout(*channel);
        QTRY_COMPARE_WITH_TIMEOUT(channel->connectionStatus(), protocol::StatusAuthenticated,
                                  kWait);
        QVERIFY(connection->isEncryptEnabled());
        // Sent through push(), which leaves the encoding to the server, so its arrival shows that
        // both sides agree on the cipher again.
        const quint64 pushId = udp.push(100, item(QByteArrayLiteral("after the restart")));
        QVERIFY(pushId != 0);
        QTRY_VERIFY_WITH_TIMEOUT(!m_rig.messages->isEmpty(), kWait);
        QCOMPARE(m_rig.messages->last().at(0).toULongLong(), pushId);
    }

    // Secure rows only, since the plain format has no channel cipher to choose.
    void ciphers_data()
    {
        QTest::addColumn<bool>("secure");
        QTest::addColumn<int>("cipher");
        newFormatRow(true, "aes") << 1;
        newFormatRow(true, "rc4") << 2;
        newFormatRow(true, "3des") << 3;
    }
    // Runs each cipher in both directions: a push that must arrive readable and be acknowledged,
    // and a request whose body the server sends back.
    void ciphers()
    {
        QFETCH(int, cipher);
        const CipherSpec spec = CipherSpec::random(cipher);
        // The login answer gives the cipher to the channel while the UDP side uses its own copy,
        // so both need the same random spec, and both need it before the login takes place.
        m_rig.server().login()->setCipher(spec);
        m_rig.udp().setCipher(spec);
        CHECKED(m_rig.authenticate());
        KUdpNotify* channel = m_rig.channel();
        auto& udp = m_rig.udp();
        QVERIFY(KUdpNotifyTestAccess::connection(*channel)->isEncryptEnabled());

        const quint64 pushId = udp.push(100, item(QByteArrayLiteral("pushed")));
        QVERIFY(pushId != 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_rig.messages->size(), 1, kWait);
        QCOMPARE(m_rig.messages->first().at(0).toULongLong(), pushId);
        QCOMPARE(m_rig.messages->first().at(2).value<MessageItem>().data,
                 QByteArrayLiteral("pushed"));
        QTRY_VERIFY_WITH_TIMEOUT(udp.isAcked(pushId), kWait);

        const quint64 requestId = protocol::nextMsgId();
        QVERIFY(channel->sendData(300, requestId, QByteArrayLiteral("ping"), true));
        // The answer is the second message after the push. It carries the id of the request, the
        // type kAck and the request's body, so the body has been through the cipher both ways.
        QTRY_COMPARE_WITH_TIMEOUT(m_rig.messages->size(), 2, kWait);
        const QList<QVariant> answer = m_rig.messages->at(1);
        QCOMPARE(answer.at(0).toULongLong(), requestId);
        QCOMPARE(answer.at(1).toUInt(), kAck);
        QCOMPARE(answer.at(2).value<MessageItem>().data, QByteArrayLiteral("ping"));
        bool found = false;
        bool encrypted = false;
        QCOMPARE(businessData(udp, requestId, &found, &encrypted), QByteArrayLiteral("ping"));
        QVERIFY(found);
        // A body that went out in plain text would come back just as well, so the server's record
        // is needed to prove that it was encrypted.
        QVERIFY(encrypted);
        QCOMPARE(m_rig.errors->size(), 0);
    }

private:
    // Data for tests that make sense with a channel cipher only. It declares the "secure" column
    // itself, with a single row.
    static void secureRow()
    {
        QTest::addColumn<bool>("secure");
        QTest::newRow("secure") << true;
    }

    // Lives as long as the test object, while the channel and the spies it holds change from row
    // to row; pointers taken from it must not be kept beyond one test.
    UdpChannelRig m_rig;
};

// Both settings are handed over here, for the whole program, so no test has to set them before its
// channel starts.
CLOUDNOTIFY_TEST_MAIN_WITH_SETTINGS(TestKUdpNotify,
                                    {debugLogLevel(),
                                     {QStringLiteral("vevavivodova/key_/infoSample"), 1000}})

#include "tst_kudpnotify.moc"
