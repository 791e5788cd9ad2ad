// SPDX-License-Identifier: Apache-2.0
#pragma once

// One short up detection right after a UDP session has been set up: an up
// detection packet, and finished() when its answer came or after
// DetectTimeoutMs without one. The connection reports itself connected only
// then, whether the detection was answered or not.

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QtGlobal>

namespace cloud_notify {

class KUdpConnection;
class KUdpMessage;
class KUdpUpOnlineDetectHandlerTestAccess;

namespace protocol {
struct UdpServerLink;
}

class KUdpUpOnlineDetectHandler : public QObject
{
    Q_OBJECT
public:
    static constexpr int DetectTimeoutMs = 1000;

    // A child of the connection it detects for.
    explicit KUdpUpOnlineDetectHandler(KUdpConnection* connection);
    ~KUdpUpOnlineDetectHandler() override;

    // Arms the timer and, while the connection is in a session, sends the
    // detection.
    void startDetect();
    // Takes an up detection response that belongs to this handler (the
    // answer to the detection in flight, or a late or repeated one to the
    // detection that ended); false for any other packet. finished() comes
    // once per detection.
    bool handleDetectRsp(const KUdpMessage& message, const protocol::UdpServerLink& link);

    // Message id of the detection in flight (0 when none) and of the last one
    // that ended (answered or timed out).
    quint64 detectMsgId() const { return m_detectMsgId; }
    quint64 lastDetectMsgId() const { return m_lastDetectMsgId; }

signals:
    void finished();

public slots:
    void onTimeOut();

private:
    friend class KUdpUpOnlineDetectHandlerTestAccess;

    quint64 m_detectMsgId = 0;
    quint64 m_lastDetectMsgId = 0;
    QTimer m_timer;
    QPointer<KUdpConnection> m_connection;
};

} // namespace cloud_notify
