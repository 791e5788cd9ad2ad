// SPDX-License-Identifier: Apache-2.0
#pragma once

// Authenticates the user on a UDP session once it is up.
//
// A request is a UdpAuth body sent as a business packet of the auth type
// (7173 in the secure frame format, 1 in the plain one), without the
// connection's acknowledgement machinery; the server answers it with a
// packet of type 7168 under the same message id. The answer text "OK"
// (inside an EventPayload in the secure format, whose header may name the
// channel) means success; any other text is a refusal.
//
// A series sends at most three requests, 150 s apart; after the third
// unanswered one, or after a refusal, the next series follows after a pause of
// F(n) minutes (n counting the pauses, F(1) = F(2) = 1). Ids of requests that
// timed out are remembered for the series, so that their late answers are
// swallowed instead of delivered as pushed messages.
//
// What it needs of its channel (frame format, status, login service, login
// information, the business send and the reports) it asks the KUdpNotify it
// belongs to, which creates and destroys it.

#include "protocol/channelerrors.h"
#include "protocol/kudpmessage.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QtGlobal>

namespace cloud_notify {

class KUdpNotify;
class KAuthTestAccess;

class KAuth : public QObject
{
    Q_OBJECT
public:
    enum AuthState
    {
        AuthSent = 1,
        AuthSucceeded = 2,
    };
    Q_ENUM(AuthState)

    enum ErrorCode
    {
        SendFailed = 1,        // the request could not be sent
        TimeoutResend = 2,     // unanswered, the request goes again
        TimeoutSeriesEnd = 3,  // the last request of a series went unanswered
        TooManyUnanswered = 4, // only in the error report of too many old ids
        NoValidLogin = 5,      // the login service holds no valid connector data
        Refused = 6,           // the server's answer was not "OK"; the next series
                               // follows after a wait
    };
    Q_ENUM(ErrorCode)

    static constexpr int AuthTimeoutMs = 150000;
    static constexpr int RetryUnitMs = 60000;
    static constexpr int MaxTryCount = 3;
    // Timed-out ids kept before the oldest is reported and dropped.
    static constexpr int MaxOldAuthMsgIds = 5;

    explicit KAuth(KUdpNotify* notify);
    ~KAuth() override;

    // Sends an auth request, unless the channel is authenticated already.
    void sendAuth();
    // Whether msgId answers a request of this series (the one in flight or
    // one that timed out; a timed-out id is forgotten once answered).
    bool isAuthAck(quint64 msgId);
    // Evaluates the answer to a request of this series.
    void receiveAuthAck(const KUdpMessage& msg);
    // Ends the series and the pause; the next pause starts from the first.
    void stop();

signals:
    void authState(KAuth::AuthState state);
    void authError(KAuth::ErrorCode code, quint64 msgId);

private slots:
    void onTimeout();
    void onResendTimeout();

private:
    friend class KAuthTestAccess;

    void _resetSeries();
    void _retryLater();
    quint32 _authType() const;

    QList<quint64> m_oldAuthMsgIds;
    quint64 m_authMsgId = 0;
    QTimer m_authTimer;
    int m_maxTryCount = MaxTryCount;
    int m_tryCount = 0;
    int m_retryIndex = 0;
    QTimer m_retryTimer;
    protocol::SendError m_sendError = protocol::SendError::None;
    KUdpNotify* m_notify;
};

} // namespace cloud_notify
