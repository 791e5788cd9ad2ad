#pragma once

// The abstract push channel. The manager owns exactly one channel (TCP or UDP)
// through this base and uses only the operations and signals declared here.
//
// The base also holds what both channels share about channel encryption: the
// cipher parameters delivered by the login service, the initialisation of the
// process-wide channel cipher, the sampled report of each cipher result
// ("cloud_push_encrypt") and the policy that turns repeated cipher failures
// first into a new login and finally into a fallback to an unencrypted channel.

#include "manager/logininfo.h"
#include "protocol/errorinfo.h"
#include "protocol/messageitem.h"
#include "tcp/encrypterrorinfo.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QtGlobal>

namespace cloud_notify {

class KCloudNotifyBase : public QObject
{
    Q_OBJECT
public:
    // Channel status, as returned by connectionStatus() and carried by
    // sigStatusChanged().
    enum Status : int
    {
        StatusNotConnected = 1, // initial value, and after every failure
        StatusConnecting = 2,
        StatusConnected = 3, // connected, authentication not yet sent (UDP only)
        StatusAuthenticating = 4,
        StatusAuthenticated = 5, // pushed messages flow, business data is sent at once
    };

    explicit KCloudNotifyBase(QObject* parent = nullptr);
    ~KCloudNotifyBase() override;

    // Starts the channel. Only the first call after construction or uninit()
    // has an effect.
    virtual void init(const LoginInfo& info) = 0;
    // Stops the channel; a later init() starts it again.
    virtual void uninit() = 0;
    // Sends one frame, or caches business data until the channel is
    // authenticated. True only when the frame was handed to the transport.
    virtual bool sendData(quint32 msgType, quint64 msgId, const QByteArray& data, bool needAck) = 0;
    virtual int connectionStatus() = 0;
    // The channel name of the server's authentication answer; empty until then.
    virtual QString channelName() = 0;
    // Called after every cipher operation with its result.
    virtual void handleEncryptResult(EncryptErrorInfo& info) = 0;
    // Whether bodies are encrypted on this channel.
    virtual bool isEncryptChannel() = 0;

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

signals:
    void sigMessageReceived(quint64 msgId, quint32 msgType,
                            cloud_notify::protocol::MessageItem item);
    void sigError(cloud_notify::protocol::ErrorInfo info);
    void sigConnectError(int code);
    void sigStatusChanged(int status);
    void sigReportDcData(const QString& eventName, const QMap<QString, QString>& fields);

protected:
    // Milliseconds since the epoch when the channel last began a connection
    // attempt.
    qint64 m_lastConnectTime = 0;
    // Cipher parameters as the login service delivered them.
    int m_encryptType = 0;
    QString m_encryptKey;
    QString m_encryptIv;
    // Set once cipher failures have forced too many new logins; never cleared.
    bool m_unencryptFallback = false;
    // Cipher failures since the last new login.
    int m_encryptFailTimes = 0;
    // New logins caused by cipher failures.
    int m_reloginTimes = 0;
};

} // namespace cloud_notify
