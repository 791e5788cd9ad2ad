// SPDX-License-Identifier: Apache-2.0
// The UDP authentication through its channel, against the reference server's
// UDP side on loopback: the answers that succeed and those that refuse, the
// time-out series and the pauses between series, the remembered ids and
// their late answers, and a login service without valid data.

#include "checked.h"
#include "formatrows.h"
#include "kauthtestaccess.h"
#include "kudpnotifytestaccess.h"
#include "logcapture.h"
#include "testmain.h"
#include "testsettings.h"
#include "udpchannelrig.h"

#include "protocol/channelkind.h"
#include "protocol/messageitem.h"
#include "protocol/messagetypes.h"
#include "protocol/payloadcodec.h"
#include "tools/refserver/kloginendpoint.h"
#include "udp/kauth.h"
#include "udp/kudpconnection.h"
#include "udp/kudpnotify.h"
#include "udp/kudprestartpolicy.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

using cloud_notify::KAuth;
using cloud_notify::KAuthTestAccess;
using cloud_notify::KUdpConnection;
using cloud_notify::KUdpNotify;
using cloud_notify::KUdpNotifyTestAccess;
using cloud_notify::protocol::ErrorInfo;
using cloud_notify::protocol::MessageItem;
using cloud_notify::refserver::PushFaults;
using cloud_notify::refserver::UdpFaults;
using cloud_notify::test::addFormatRows;
using cloud_notify::test::debugLogLevel;
using cloud_notify::test::LogCapture;
using cloud_notify::test::newFormatRow;
using cloud_notify::test::rowIsSecure;
using cloud_notify::test::UdpChannelRig;
namespace protocol = cloud_notify::protocol;

namespace {

// An upper limit in milliseconds for the QTRY checks, which go on as soon as their condition
// holds; only a failing check takes the whole time.
constexpr int kWait = UdpChannelRig::kWait;
constexpr quint32 kAck = protocol::MSGTYPE_SYS_ACK;

// How a row wraps its answer text. The wrapping decides the outcome together with the text: a bare
// "OK" succeeds in the rows without channel security and is refused in the secure one.
enum class Body
{
    Text,    // the answer text as the body
    Payload, // an EventPayload with the text and a channel name
};

} // namespace

// QTest::addColumn() and QFETCH store a Body through the meta-type system, which needs this
// declaration. It has to stand at global scope, outside the unnamed namespace, and ahead of the
// first use of the type in a column.
Q_DECLARE_METATYPE(Body)

class TestKAuth : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { CHECKED(m_rig.start()); }
    // Runs before each test row. With the server's own answer switched off, a request stays in
    // flight until the test answers it or calls the time-out slot. Tests that want the server to
    // answer set other faults before they authenticate.
    void init()
    {
        m_rig.reset(rowIsSecure());
        // The test answers the requests.
        UdpFaults faults;
        faults.authAnswer = PushFaults::AuthAnswer::None;
        m_rig.udp().setFaults(faults);
    }
    // The spies go before the rig is finished, so they record nothing of the shutdown. In tests
    // that never call startAuthenticating() both are null and the resets do nothing.
    void cleanup()
    {
        m_states.reset();
        m_authErrors.reset();
        m_rig.finish();
    }

    // newFormatRow() already fills the "secure" column, so a row streams only the three values
    // after it: body, text and outcome.
    void answers_data()
    {
        QTest::addColumn<bool>("secure");
        QTest::addColumn<Body>("body");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("succeeds");
        newFormatRow(false, "OK") << Body::Text << QByteArray("OK") << true;
        newFormatRow(false, "ok") << Body::Text << QByteArray("ok") << false;
        newFormatRow(false, "REFUSED") << Body::Text << QByteArray("REFUSED") << false;
        newFormatRow(true, "payload OK") << Body::Payload << QByteArray("OK") << true;
        newFormatRow(true, "payload ok") << Body::Payload << QByteArray("ok") << false;
        newFormatRow(true, "bare OK") << Body::Text << QByteArray("OK") << false;
        // The whole text is compared, also past a zero byte.
        newFormatRow(false, "OK, zero") << Body::Text << QByteArray("OK\0", 3) << false;
        // The explicit length of 3 keeps the zero byte. Without it QByteArray would stop at the
        // zero and the row would repeat "payload OK" with the opposite expectation.
        newFormatRow(true, "payload OK, zero") << Body::Payload << QByteArray("OK\0", 3) << false;
    }
    void answers()
    {
        QFETCH(Body, body);
        QFETCH(QByteArray, text);
        QFETCH(bool, succeeds);
        CHECKED(startAuthenticating());
        KAuth* auth = this->auth();
        // Taken before the answer goes out, because handling the answer sets the id back to 0. The
        // answer must carry this id, and the error expected after a refusal names it.
        const quint64 msgId = KAuthTestAccess::authMsgId(*auth);
        QVERIFY(msgId != 0);
        QByteArray bytes = text;
        if (body == Body::Payload) {
            MessageItem answer;
            // The channel name travels in the payload's header, which is why only the payload rows
            // can expect "chan-7" from channelName(); a bare text leaves the name empty.
            answer.header.insert(QByteArrayLiteral("channel_name"), QByteArrayLiteral("chan-7"));
            answer.data = text;
            bytes = protocol::serializeEventPayload(answer);
        }
        QVERIFY(m_rig.udp().sendBusinessTo(m_rig.udp().latestSession(), kAck, msgId, bytes));

        QTimer* retry = KAuthTestAccess::retryTimer(*auth);
        // The id returns to 0 on success and on refusal alike, so this wait doesn't presuppose the
        // outcome and the checks below can tell the two apart.
        QTRY_VERIFY_WITH_TIMEOUT(KAuthTestAccess::authMsgId(*auth) == 0, kWait);
        // The answer is never a pushed message.
        QCOMPARE(m_rig.messages->size(), 0);
        if (succeeds) {
            QCOMPARE(channel()->connectionStatus(), protocol::StatusAuthenticated);
            QCOMPARE(channel()->channelName(),
                     body == Body::Payload ? QStringLiteral("chan-7") : QString());
            QVERIFY(!retry->isActive());
            QCOMPARE(m_authErrors->size(), 0);
            return;
        }
        // A refusal: the first pause, a minute, the session connected but not
        // authenticated, and the error a refused TCP authentication raises.
        QCOMPARE(channel()->connectionStatus(), protocol::StatusConnected);
        QCOMPARE(channel()->channelName(), QString());
        QVERIFY(retry->isActive());
        QCOMPARE(retry->interval(), 60000);
        QCOMPARE(m_authErrors->size(), 1);
        QCOMPARE(m_authErrors->first().at(0).value<KAuth::ErrorCode>(), KAuth::Refused);
        QCOMPARE(m_rig.errors->size(), 1);
        QCOMPARE(m_rig.errors->first().at(0).value<ErrorInfo>(),
                 ErrorInfo(protocol::ErrorAuthRefused, 0, QString::number(msgId),
                           int(protocol::authMessageType(m_rig.format()))));
        QTRY_COMPARE_WITH_TIMEOUT(m_rig.records(15, QStringLiteral("authFail")).size(), 1, kWait);
        // The pause ends in a new request.
        retry->stop();
        KAuthTestAccess::onResendTimeout(*auth);
        QVERIFY(KAuthTestAccess::authMsgId(*auth) != 0);
        QVERIFY(KAuthTestAccess::authMsgId(*auth) != msgId);
        // Two requests in all: the one from startAuthenticating() and the one sent after the
        // pause.
        QTRY_COMPARE_WITH_TIMEOUT(m_rig.udp().auths().size(), 2, kWait);
    }

    void timeoutSeries_data() { addFormatRows(); }
    // Plays three whole series of time-outs by calling the slots by hand. The first two time-outs
    // of a series each send a new request at once; the third gives up, sets the id to 0 and starts
    // the pause, whose end opens the next series.
    void timeoutSeries()
    {
        CHECKED(startAuthenticating());
        KAuth* auth = this->auth();
        QTimer* wait = KAuthTestAccess::authTimer(*auth);
        QTimer* retry = KAuthTestAccess::retryTimer(*auth);
        const QList<int> pauses{60000, 60000, 120000};
        for (int series = 0; series < pauses.size(); ++series) {
            QList<quint64> ids;
            for (int attempt = 0; attempt < 3; ++attempt) {
                QVERIFY(wait->isActive());
                QVERIFY(wait->isSingleShot());
                QCOMPARE(wait->interval(), 150000);
                // Must be read before onTimeout(), which replaces it with the id of the next
                // request or, on the third attempt, with 0.
                ids.append(KAuthTestAccess::authMsgId(*auth));
                wait->stop();
                KAuthTestAccess::onTimeout(*auth);
            }
            QCOMPARE(KAuthTestAccess::authMsgId(*auth), quint64(0));
            QVERIFY(!wait->isActive());
            QVERIFY(retry->isActive());
            QCOMPARE(retry->interval(), pauses.at(series));
            // Codes 2, 2, 3 for the three ids; only the last is an error of
            // the channel.
            QCOMPARE(m_authErrors->size(), 3);
            for (int attempt = 0; attempt < 3; ++attempt) {
                const QList<QVariant> args = m_authErrors->at(attempt);
                QCOMPARE(args.at(0).toInt(), attempt < 2 ? 2 : 3);
                QCOMPARE(args.at(1).toULongLong(), ids.at(attempt));
            }
            QCOMPARE(m_rig.errors->size(), 1);
            QCOMPARE(m_rig.errors->first().at(0).value<ErrorInfo>(),
                     ErrorInfo(protocol::ErrorUdpAuth, 3, QString::number(ids.last()),
                               int(protocol::authMessageType(m_rig.format()))));
            // Emptied so that the counts of 3 and 1 hold for each series by itself.
            m_authErrors->clear();
            m_rig.errors->clear();
            retry->stop();
            KAuthTestAccess::onResendTimeout(*auth);
        }
        // Three series of three requests make 9, and the end of the third pause sends the tenth.
        QTRY_COMPARE_WITH_TIMEOUT(m_rig.udp().auths().size(), 10, kWait);
    }

    void tooManyRememberedIds()
    {
        CHECKED(startAuthenticating());
        KAuth* auth = this->auth();
        // With the usual three attempts the series would end in a pause before enough ids had
        // gathered. A limit of 10 lets six time-outs follow each other, each with a new request
        // behind it.
        KAuthTestAccess::setMaxTryCount(*auth, 10);
        QList<quint64> ids;
        for (int i = 0; i < 6; ++i) {
            ids.append(KAuthTestAccess::authMsgId(*auth));
            KAuthTestAccess::onTimeout(*auth);
        }
        // The sixth time-out found five remembered ids: the oldest was
        // reported and dropped.
        QCOMPARE(KAuthTestAccess::oldAuthMsgIds(*auth), ids.mid(1));
        // The oldest id has two reports: its own time-out (code 2), then the
        // drop (code 4).
        const QString oldest = QString::number(ids.first());
        QTRY_COMPARE_WITH_TIMEOUT(m_rig.records(10, oldest).size(), 2, kWait);
        QStringList codes;
        const QList<QStringList> records = m_rig.records(10, oldest);
        for (const QStringList& record : records) {
            QCOMPARE(record.at(7), QStringLiteral("errorInfo"));
            QCOMPARE(record.at(8), QStringLiteral("15"));
            codes.append(record.at(9));
        }
        // Sorted, so the check holds whichever of the two records comes first.
        codes.sort();
        QCOMPARE(codes, (QStringList{QStringLiteral("2"), QStringLiteral("4")}));
        // Reported, never emitted.
        QCOMPARE(m_rig.errors->size(), 0);
    }

    void lateAnswerSwallowed_data() { addFormatRows(); }
    // After one time-out two ids are known: the remembered first and the second in flight. An "OK"
    // for the first only removes it from the list; the same bytes sent for the second authenticate
    // the channel.
    void lateAnswerSwallowed()
    {
        CHECKED(startAuthenticating());
        KAuth* auth = this->auth();
        const quint64 first = KAuthTestAccess::authMsgId(*auth);
        KAuthTestAccess::onTimeout(*auth);
        const quint64 second = KAuthTestAccess::authMsgId(*auth);
        QVERIFY(second != first);
        QCOMPARE(KAuthTestAccess::oldAuthMsgIds(*auth), QList<quint64>{first});

        MessageItem ok;
        ok.data = QByteArrayLiteral("OK");
        const QByteArray body =
            m_rig.secure() ? protocol::serializeEventPayload(ok) : QByteArrayLiteral("OK");
        QVERIFY(m_rig.udp().sendBusinessTo(m_rig.udp().latestSession(), kAck, first, body));
        // The emptied list is the sign that the late answer has arrived. Without this wait the
        // checks below, which expect nothing to have changed, could pass before the answer was
        // handled.
        QTRY_VERIFY_WITH_TIMEOUT(KAuthTestAccess::oldAuthMsgIds(*auth).isEmpty(), kWait);
        QCOMPARE(KAuthTestAccess::authMsgId(*auth), second);
        QVERIFY(KAuthTestAccess::authTimer(*auth)->isActive());
        QCOMPARE(channel()->connectionStatus(), protocol::StatusAuthenticating);
        QCOMPARE(m_rig.messages->size(), 0);

        // The answer to the request in flight still counts.
        QVERIFY(m_rig.udp().sendBusinessTo(m_rig.udp().latestSession(), kAck, second, body));
        QTRY_COMPARE_WITH_TIMEOUT(channel()->connectionStatus(), protocol::StatusAuthenticated,
                                  kWait);
    }

    void sendWhileAuthenticated()
    {
        // Default faults replace those from init(), under which the server would leave the request
        // of authenticate() unanswered.
        UdpFaults faults;
        m_rig.udp().setFaults(faults);
        CHECKED(m_rig.authenticate());
        KAuth* auth = KUdpNotifyTestAccess::auth(*m_rig.channel());
        // Created only after the login, so any state it records would come from the extra
        // sendAuth(). That call must neither change the state nor leave a request or a running
        // time-out behind.
        QSignalSpy states(auth, SIGNAL(authState(KAuth::AuthState)));
        auth->sendAuth();
        QCOMPARE(states.size(), 0);
        QCOMPARE(KAuthTestAccess::authMsgId(*auth), quint64(0));
        QVERIFY(!KAuthTestAccess::authTimer(*auth)->isActive());
    }

    // Three refusals give pauses of 1, 1 and 2 minutes, then a success follows. The index stays at
    // 3, so the next refusal is counted as the fourth and gets 3 minutes instead of starting again
    // at 1.
    void pauseIndexKeptOverSuccess()
    {
        UdpFaults faults;
        faults.authAnswer = PushFaults::AuthAnswer::LowerCaseOk;
        m_rig.udp().setFaults(faults);
        CHECKED(startAuthenticating());
        KAuth* auth = this->auth();
        QTimer* retry = KAuthTestAccess::retryTimer(*auth);
        const QList<int> pauses{60000, 60000, 120000};
        for (int refusal = 0; refusal < 3; ++refusal) {
            QTRY_VERIFY_WITH_TIMEOUT(retry->isActive(), kWait);
            QCOMPARE(retry->interval(), pauses.at(refusal));
            // The answer has to be switched before onResendTimeout() sends the request that is
            // meant to succeed.
            if (refusal == 2) {
                faults.authAnswer = PushFaults::AuthAnswer::Ok;
                m_rig.udp().setFaults(faults);
            }
            retry->stop();
            KAuthTestAccess::onResendTimeout(*auth);
        }
        QTRY_COMPARE_WITH_TIMEOUT(channel()->connectionStatus(), protocol::StatusAuthenticated,
                                  kWait);
        QCOMPARE(KAuthTestAccess::retryIndex(*auth), 3);

        // The session comes up again and the next answer refuses: F(4) minutes.
        faults.authAnswer = PushFaults::AuthAnswer::LowerCaseOk;
        m_rig.udp().setFaults(faults);
        // Calling the handler directly plays a new session start without dropping the real
        // connection. The timer it leads to is then cut short in the same way as in
        // startAuthenticating().
        KUdpNotifyTestAccess::onConnectResult(*channel(), KUdpConnection::SessionConnected, true,
                                              -1);
        KUdpNotifyTestAccess::sendAuthTimer(*channel())->stop();
        KUdpNotifyTestAccess::onSendAuthTimeout(*channel());
        // The loop stopped this timer before its last request, and that one succeeded, so an
        // active timer here can only come from the new refusal.
        QTRY_VERIFY_WITH_TIMEOUT(retry->isActive(), kWait);
        QCOMPARE(retry->interval(), 180000);
    }

    // Refusal after refusal, the armed pauses are those of the policy.
    void pausesFollowPolicy_data()
    {
        QTest::addColumn<bool>("secure");
        QTest::addColumn<int>("refusals");
        newFormatRow(false, "6 refusals") << 6;
        newFormatRow(true, "14 refusals") << 14;
    }
    // The policy counts refusals from 1, and after n of them the retry index is n. Since each pass
    // stops the timer before sending again, the next wait for an active timer is a wait for the
    // next refusal. The request sent by the last pass is left unawaited.
    void pausesFollowPolicy()
    {
        QFETCH(int, refusals);
        UdpFaults faults;
        faults.authAnswer = PushFaults::AuthAnswer::LowerCaseOk;
        m_rig.udp().setFaults(faults);
        CHECKED(startAuthenticating());
        KAuth* auth = this->auth();
        QTimer* retry = KAuthTestAccess::retryTimer(*auth);
        for (int refusal = 1; refusal <= refusals; ++refusal) {
            QTRY_VERIFY_WITH_TIMEOUT(retry->isActive(), kWait);
            QCOMPARE(retry->interval(), cloud_notify::KUdpRestartPolicy::authPauseWait(refusal));
            QCOMPARE(KAuthTestAccess::retryIndex(*auth), refusal);
            retry->stop();
            KAuthTestAccess::onResendTimeout(*auth);
        }
    }

    void invalidLoginService()
    {
        // The channel is created but not started through startAuthenticating(), so the member
        // spies are null and the test needs a spy of its own.
        KUdpNotify* channel = m_rig.createChannel();
        KAuth* auth = KUdpNotifyTestAccess::auth(*channel);
        QSignalSpy errors(auth, SIGNAL(authError(KAuth::ErrorCode, quint64)));
        LogCapture log;
        // No login answer yet: nothing valid to authenticate with.
        auth->sendAuth();
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.first().at(0).toInt(), 5);
        // This failure is not counted as a refusal: no pause is armed and the index stays at 0.
        // The way out is a new login request, checked below, rather than a later retry.
        QCOMPARE(KAuthTestAccess::retryIndex(*auth), 0);
        QVERIFY(!KAuthTestAccess::retryTimer(*auth)->isActive());
        QVERIFY(log.contains(QStringLiteral("reason=auth_tokenExpired")));
        QCOMPARE(channel->connectionStatus(), protocol::StatusNotConnected);
        // The restart asked the login service again.
        QTRY_VERIFY_WITH_TIMEOUT(m_rig.server().login()->requestCount() > 0, kWait);
        QCOMPARE(m_rig.errors->size(), 0);
    }

private:
    KUdpNotify* channel() const { return m_rig.channel(); }
    // Dereferences the rig's channel, so it may be called only once the channel has been created.
    KAuth* auth() const { return KUdpNotifyTestAccess::auth(*m_rig.channel()); }

    // The channel started, the session up and the first request sent.
    void startAuthenticating()
    {
        // The checks in here return only from this helper when they fail, so callers wrap the call
        // in CHECKED.
        m_rig.startChannel();
        KUdpNotify* channel = m_rig.channel();
        KAuth* auth = KUdpNotifyTestAccess::auth(*channel);
        // The spies need the channel's KAuth object, so they can't be made before startChannel().
        // They are in place before the first request, whose single state change is checked below.
        m_states = std::make_unique<QSignalSpy>(auth, SIGNAL(authState(KAuth::AuthState)));
        m_authErrors =
            std::make_unique<QSignalSpy>(auth, SIGNAL(authError(KAuth::ErrorCode, quint64)));
        // Signals named by string are matched only at run time. A spy on a misspelt one would stay
        // empty, and checks that expect no errors would then pass without proving anything.
        QVERIFY(m_states->isValid());
        QVERIFY(m_authErrors->isValid());
        QTRY_COMPARE_WITH_TIMEOUT(channel->connectionStatus(), protocol::StatusConnected, kWait);
        // Stopped so that the timer can't send another request after the slot called here has sent
        // the first; tests rely on exactly one being out.
        KUdpNotifyTestAccess::sendAuthTimer(*channel)->stop();
        KUdpNotifyTestAccess::onSendAuthTimeout(*channel);
        QCOMPARE(channel->connectionStatus(), protocol::StatusAuthenticating);
        QCOMPARE(m_states->size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(m_rig.udp().auths().size(), 1, kWait);
    }

    // Declared before the spies and therefore destroyed after them.
    UdpChannelRig m_rig;
    std::unique_ptr<QSignalSpy> m_states;
    std::unique_ptr<QSignalSpy> m_authErrors;
};

CLOUDNOTIFY_TEST_MAIN_WITH_SETTINGS(TestKAuth,
                                    {debugLogLevel(),
                                     {QStringLiteral("vevavivodova/key_/infoSample"), 1000}})

#include "tst_kauth.moc"
