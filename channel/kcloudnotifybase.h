// SPDX-License-Identifier: Apache-2.0
#pragma once

// The abstract push channel. The manager owns exactly one channel (TCP or UDP)
// through this base and uses only the operations and signals declared here.
//
// The base also holds what both transports share:
// - the frame format the channel speaks and the login information it was
//   started with;
// - channel encryption: the cipher parameters delivered by the login service,
//   the initialisation of the process-wide channel cipher, encrypting and
//   decrypting a body with the result report ("cloud_push_encrypt"), and the
//   policy that turns repeated cipher failures first into a new login and
//   finally into a fallback to an unencrypted channel;
// - the business data that waits for the channel to be authenticated;
// - the spacing of forced reconnects and the names of failure events;
// - the channel's signals, declared here once for both transports;
// - the channel status and its changes (_setStatus), with a hook for what a
//   transport does on entering a status, and the dropping of a transport's
//   connection.
// A transport implements the abstract operations, its restart after cipher
// failures and its link type.

#include "channel/channelsettings.h"
#include "channel/encrypterrorinfo.h"
#include "channel/kdeliveredwindow.h"
#include "crypto/ciphererror.h"
#include "protocol/channelkind.h"
#include "protocol/errorinfo.h"
#include "protocol/frameformat.h"
#include "protocol/logininfo.h"
#include "protocol/messageitem.h"

#include <QAtomicInt>
#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtGlobal>

#include <deque>
#include <functional>

namespace cloud_notify {

class ConnectionHost;
class KLoginService;
class KCloudNotifyBaseTestAccess;

class KCloudNotifyBase : public QObject
{
    Q_OBJECT
public:
    // The channel speaks settings.frameFormat and keeps the settings for
    // its life.
    explicit KCloudNotifyBase(const ChannelSettings& settings, QObject* parent = nullptr);
    ~KCloudNotifyBase() override;

    // Starts the channel. Only the first call after construction or uninit()
    // has an effect.
    virtual void init(const LoginInfo& info) = 0;
    // Stops the channel; a later init() starts it again.
    virtual void uninit() = 0;
    // Sends one frame, or caches business data until the channel is
    // authenticated. True only when the frame was handed to the transport.
    virtual bool sendData(quint32 msgType, quint64 msgId, const QByteArray& data, bool needAck) = 0;
    // The channel status.
    virtual protocol::ChannelStatus connectionStatus() { return m_connectionStatus; }
    // The channel name of the server's authentication answer; empty until then.
    virtual QString channelName() = 0;
    // Called after every cipher operation with its result: counts failures
    // (restarting the channel through a new login when there were too many)
    // and reports the result, completed with the channel's values.
    virtual void handleEncryptResult(EncryptErrorInfo& info);
    // Whether bodies are encrypted on this channel: it has a login service,
    // speaks the secure format and the login answer the channel took its
    // cipher parameters from held valid ones. A later login request does not
    // change it; the next answer the channel takes does.
    virtual bool isEncryptChannel();

    // Initialises the channel cipher from m_encryptType, m_encryptKey and
    // m_encryptIv (their UTF-8 bytes), hands the result to
    // handleEncryptResult() and returns whether it succeeded.
    virtual bool initCloudChannelEncrypt();
    // Sampled data-collection report of one cipher result.
    virtual void reportEncryptInfo(const EncryptErrorInfo& info);
    // Counts one cipher failure. True while failures are only reported; false
    // when the channel must log in again (m_unencryptFallback tells whether
    // that login should ask for an unencrypted channel).
    virtual bool doForEncryptFail();

    protocol::FrameFormat frameFormat() const { return m_settings.frameFormat; }
    // What the channel was made with.
    const ChannelSettings& settings() const { return m_settings; }
    // The pushes handed to the host lately.
    const KDeliveredWindow& deliveredWindow() const { return m_delivered; }
    // Business data waiting for the channel to be authenticated.
    int cachedCount() const { return int(m_cacheBufferList.size()); }

    // The one receiver every pushed message is handed to by a plain call,
    // after the sigMessageReceived signals, on the thread that emits them
    // (the manager's routing; a null handler removes it).
    using MessageHandler = void (*)(QObject* receiver, quint64 msgId, quint32 msgType,
                                    const protocol::MessageItem& item);
    void setMessageHandler(QObject* receiver, MessageHandler handler)
    {
        m_messageReceiver = handler ? receiver : nullptr;
        m_messageHandler = receiver ? handler : nullptr;
    }
    // Bytes of their bodies.
    qint64 cachedBytes() const { return m_cachedBytes; }

signals:
    // The channel's signals, for both transports (they declare none of their
    // own). The manager connects to them by pointer to member; a connection
    // by signature finds the same declarations.
    void sigMessageReceived(quint64 msgId, quint32 msgType,
                            cloud_notify::protocol::MessageItem item);
    void sigError(cloud_notify::protocol::ErrorInfo info);
    void sigConnectError(int code);
    void sigStatusChanged(cloud_notify::protocol::ChannelStatus status);
    void sigReportDcData(const QString& eventName, const QMap<QString, QString>& fields);

protected:
    // sigMessageReceived, then the message handler; a receiver may destroy
    // the channel, after which nothing more is done. Without a receiver the
    // signal is not emitted at all (nothing would see it), and the message is
    // not copied for it.
    void _deliverMessage(quint64 msgId, quint32 msgType, const protocol::MessageItem& item);

    // Keep the count of sigMessageReceived's receivers; a transport that
    // overrides them calls these.
    void connectNotify(const QMetaMethod& signal) override;
    void disconnectNotify(const QMetaMethod& signal) override;

    // One business message waiting for the channel to be authenticated, with
    // its plain body.
    struct CachedPacket
    {
        quint32 msgType = 0;
        quint64 msgId = 0;
        QByteArray body;
    };

    // "tcp" or "udp".
    virtual QString _linkType() const = 0;
    // Restarts the channel through a new login after too many cipher
    // failures; m_unencryptFallback has been handed to the login service.
    virtual void _restartAfterEncryptFailure() = 0;

    // The login service of the channel; null without one.
    virtual KLoginService* _loginService() const = 0;

    // Moves the channel to `status`: logged (under the transport's class
    // name) and, unless it is the status already, stored, handed to
    // _onStatusEntered() and emitted as sigStatusChanged. What the hook does
    // may destroy the channel (a receiver of an error raised while sending)
    // or move it on (a cipher failure restarting it): only a status still in
    // force once the hook returns is told.
    void _setStatus(protocol::ChannelStatus status);
    // What the transport does on entering `status` (timers, the cached
    // data...); called once per status entered, after m_connectionStatus
    // holds it and before sigStatusChanged. Nothing by default.
    virtual void _onStatusEntered(protocol::ChannelStatus status) { Q_UNUSED(status); }

    // Forgets the transport's connection at once (a following init() makes a
    // new one), stops listening to it, closes it and deletes it once the event
    // loop turns, since it may be inside one of its own signals. Nothing
    // without a connection.
    template <typename Connection> void _dropConnection(QPointer<Connection>& connection)
    {
        if (!connection) {
            return;
        }
        Connection* dropped = connection;
        connection = nullptr;
        disconnect(dropped, nullptr, this, nullptr);
        dropped->close();
        dropped->deleteLater();
    }

    // Takes the cipher parameters of the login service's current answer:
    // when the channel speaks the secure format and the answer holds valid
    // ones, copies them and initialises the channel cipher
    // (initCloudChannelEncrypt); otherwise the channel runs unencrypted from
    // now on. False only when the cipher could not be initialised.
    bool _adoptCipherParameters(const ConnectionHost& host);
    // Encrypt or decrypt one body of a frame of msgType with the channel
    // cipher, handing the result to handleEncryptResult(). On success (None)
    // `out` holds the result.
    KEncrypt::CipherError _encryptBody(quint32 msgType, const QByteArray& plain, QByteArray& out);
    KEncrypt::CipherError _decryptBody(quint32 msgType, const QByteArray& encrypted,
                                       QByteArray& out);

    // The info-collector event of a failed or lost connection, by the status
    // it happened in: "connFail" (2), "authFail" (4), "closed" (5), else "fail".
    static QString _failureEventName(protocol::ChannelStatus status);

    // Keeps business data for the authenticated channel: only data that asks
    // for an acknowledgement is kept (at the back); true when it was kept.
    bool _cacheUntilAuthenticated(quint32 msgType, quint64 msgId, const QByteArray& body,
                                  bool needAck);
    // Hands the cached data to `send` from the front while `send` succeeds
    // and `keepGoing` allows; the first packet that fails stays in the cache
    // with everything behind it.
    void _flushCache(const std::function<bool(const CachedPacket&)>& send,
                     const std::function<bool()>& keepGoing);
    // Takes the oldest cached packet out; false when the cache is empty.
    bool _takeOldestCached(CachedPacket& packet);

    // Whether a push of this id and body was handed to the host lately
    // (a repeat, acknowledged again but not delivered); records it otherwise.
    bool _isRepeatedPush(quint64 msgId, const QByteArray& body);
    // The server the channel is connected to now ("host:port"): the
    // delivered window is kept across reconnects to the same server.
    void _setDeliveredServer(const QString& server) { m_delivered.setServer(server); }

    // True, and the attempt time set to now, when at least `seconds` (the
    // transport's reconnect spacing of the settings) have passed since the
    // last attempt.
    bool _reconnectSpacingPassed(int seconds);

    // Called where a channel's start has begun a login or a connection: once
    // the event loop turns, the status 1 (not connected) is reported through
    // the channel's own sigStatusChanged, unless the status has changed or
    // been reported since. A channel is started before its owner connects to
    // its signals, and a login may take a minute to be answered, so the owner
    // would otherwise learn nothing until then.
    void _announceNotConnected();

    // The channel status; written only by _setStatus().
    protocol::ChannelStatus m_connectionStatus = protocol::StatusNotConnected;

    // Milliseconds since the epoch when the channel last began a connection
    // attempt.
    qint64 m_lastConnectTime = 0;
    // Cipher parameters as the login service delivered them.
    int m_encryptType = 0;
    QString m_encryptKey;
    QString m_encryptIv;
    // Set once cipher failures have forced too many new logins; never cleared.
    bool m_unencryptFallback = false;
    // What the last doForEncryptFail() that reached the fallback decided,
    // for the host: 1 switched to clear text, 0 kept encrypted (the
    // fallback is switched off), -1 nothing to tell.
    int m_fallbackNotice = -1;
    // Cipher failures since the last new login.
    int m_encryptFailTimes = 0;
    // New logins caused by cipher failures.
    int m_reloginTimes = 0;
    // The login information of the last init().
    LoginInfo m_loginInfo;

private:
    friend class KCloudNotifyBaseTestAccess;

    const ChannelSettings m_settings;
    // Whether the answer the cipher parameters came from held valid ones.
    bool m_cipherInForce = false;
    // sigStatusChanged emitted so far.
    quint64 m_statusReports = 0;
    // No size limit; kept across reconnections, uninit() and init().
    std::deque<CachedPacket> m_cacheBufferList;
    qint64 m_cachedBytes = 0;
    KDeliveredWindow m_delivered;
    QObject* m_messageReceiver = nullptr;
    MessageHandler m_messageHandler = nullptr;
    // Connections made to sigMessageReceived less those undone one by one.
    // Never below the connections in force: a disconnection of several at
    // once, or of a destroyed receiver, is told once or not at all, which
    // only leaves the signal emitted to nobody.
    QAtomicInt m_messageSignalReceivers;
};

} // namespace cloud_notify
