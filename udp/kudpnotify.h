// SPDX-License-Identifier: Apache-2.0
#pragma once

// The UDP push channel.
//
// Asks its login service for the UDP connectors, the token and the cipher
// parameters, runs a KUdpConnection session against the first connector,
// authenticates on it with KAuth one second after the session is up and then
// delivers pushed messages. Status moves through 1 (not connected),
// 2 (connecting), 3 (connected, authentication not yet sent),
// 4 (authenticating) and 5 (authenticated).
//
// Receiving: every business packet but the answers to the authentication is
// acknowledged with an empty 7168 under its id (a 7168 itself is not) and,
// unless it is an 8193, decoded as an EventPayload and emitted as
// sigMessageReceived. The connection has decrypted the body already.
//
// Sending: the system types (the auth type, 7168, 8193) go out at once in
// every status, never encrypted. Business data goes out while authenticated,
// encrypted when the channel runs encrypted; before that, data that asks for
// an acknowledgement waits in the base's cache (other data is dropped) and a
// session start is forced, at most once per "udpReconnectExpiredInterval".
//
// An expired login answer, a connection that cannot be made and too many
// cipher failures restart the channel through a new login request.
//
// When the machine's own network comes back (KNetworkWatcher) while the
// connection waits to restart its session, or still waits for the answer to
// an init request, the wait starts over from the first step of the restart
// back-off instead of sitting out one that grew during the outage.

#include "channel/kcloudnotifybase.h"
#include "protocol/channelerrors.h"
#include "protocol/errorinfo.h"
#include "protocol/kudpmessage.h"
#include "protocol/logininfo.h"
#include "protocol/messageitem.h"
#include "udp/kauth.h"
#include "udp/kudpconnection.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtGlobal>

namespace cloud_notify {

class KLoginService;
class KNetworkWatcher;
class KUdpNotifyTestAccess;

class KUdpNotify : public KCloudNotifyBase
{
    Q_OBJECT
public:
    // The wait between the session coming up and the authentication request.
    static constexpr int SendAuthDelayMs = 1000;
    // The most business packets, and bytes of their bodies, kept for the
    // authenticated channel; beyond either the oldest is refused with the
    // cache-limit error.
    static constexpr int CacheMaxPackets = 1024;
    static constexpr qint64 CacheMaxBytes = 4 * 1024 * 1024;

    explicit KUdpNotify(const ChannelSettings& settings);
    ~KUdpNotify() override;

    void init(const LoginInfo& info) override;
    void uninit() override;
    bool sendData(quint32 msgType, quint64 msgId, const QByteArray& data, bool needAck) override;
    QString channelName() override { return m_channelName; }

    // What the authentication uses of its channel.
    KLoginService* loginService() const { return m_loginService; }
    const LoginInfo& loginInfo() const { return m_loginInfo; }
    void setChannelName(const QString& name) { m_channelName = name; }
    // Sends one packet through the connection, the body encrypted when the
    // channel runs encrypted and the type is a business type. None, or why
    // it was not written (NullConnection, EncryptFailed, or the connection's
    // reason).
    protocol::SendError sendBizData(quint32 msgType, quint64 msgId, const QByteArray& body,
                                    bool needAck);
    // Info-collector records with the channel's user and link type.
    void reportError(const protocol::ErrorInfo& info) const;
    void reportEvent(const QString& event, quint32 msgType = 0, const QString& text = QString(),
                     const QString& extra = QString(), int code = 0) const;
    void reportRequest(quint64 msgId, quint32 msgType) const;

    // The system types: the auth type of the channel's format, 7168 and 8193.
    bool isSystemType(quint32 msgType) const;

private slots:
    void onDataRecieved(const KUdpMessage& msg);
    void onConnectResult(KUdpConnection::ConnectionState state, bool ok, int code);
    void onBeginConnect();
    void onLinkError(KUdpConnection::ErrorType type, quint64 msgId, quint32 msgType);
    void onAuthState(KAuth::AuthState state);
    void onAuthError(KAuth::ErrorCode code, quint64 msgId);
    void onLoginServiceFinished(bool ok, int code);
    void onSendAuthTimeout();
    void onDataReport(EncryptErrorInfo& info);
    void onNetworkReturned();

protected:
    QString _linkType() const override;
    void _restartAfterEncryptFailure() override;
    KLoginService* _loginService() const override { return m_loginService; }
    // 5 sends the cached business data.
    void _onStatusEntered(protocol::ChannelStatus status) override;

private:
    friend class KUdpNotifyTestAccess;

    void _startUdp();
    void _sendCacheBufferList();
    // Sends the cache on while authenticated (a pending slot may be free).
    void _resumeCacheFlush();
    // Refuses the oldest cached packets beyond CacheMaxPackets and
    // CacheMaxBytes, with the cache-limit error.
    void _boundCache();
    void _checkSession();
    void _ack(quint64 msgId);
    void _emitMessage(const KUdpMessage& msg);
    void _doForBizMsgError(KUdpConnection::ErrorType type, quint64 msgId, quint32 msgType);
    void _doForSystemMsgError(KUdpConnection::ErrorType type, quint64 msgId, quint32 msgType);
    void _restart(const QString& reason);
    // Listens to `watcher` (a child) for the network's return, in place of
    // the watcher before.
    void _watchNetwork(KNetworkWatcher* watcher);

    QPointer<KUdpConnection> m_connection;
    bool m_initialized = false;
    KAuth* m_auth = nullptr;
    bool m_started = false;
    // A child; deleted explicitly by the destructor, after the connection.
    KLoginService* m_loginService = nullptr;
    QTimer m_sendAuthTimer;
    QString m_channelName;
    // A newer login answer arrived while the session existed: the next
    // authentication takes its cipher parameters.
    bool m_renewCipherOnAuth = false;
    // A cache flush is under way.
    bool m_flushingCache = false;
    KNetworkWatcher* m_networkWatcher = nullptr;
};

} // namespace cloud_notify
