// SPDX-License-Identifier: Apache-2.0
#pragma once

// Connection results of the TCP channel, posted as data-collection events:
// "cloud_push_firstconnect" once, when the channel first gets through;
// "cloud_push_connectfail" for every failed connection or authentication; and
// "cloud_push_appexit" once, with totals, when the application quits, the
// user's session ends or the report is destroyed.
//
// The channel calls recordConnectResult():
//   authenticated ("OK")            recordConnectResult(true, 0, 0)
//   authentication rejected         recordConnectResult(false, ErrorAuth, AuthRejected)
//   authentication timed out        recordConnectResult(false, ErrorAuth, AuthTimeout)
//   connection failed with code c   recordConnectResult(false, ErrorConnection, c)

#include <QElapsedTimer>
#include <QObject>
#include <QtGlobal>

namespace cloud_notify {

class KConnectionNativeEventFilter;
class KConnectionReportTestAccess;

class KConnectionReport : public QObject
{
    Q_OBJECT
public:
    enum ErrorType
    {
        ErrorConnection = 1,
        ErrorAuth = 2,
    };
    enum AuthErrorCode
    {
        AuthTimeout = 1,
        AuthRejected = 2,
    };

    explicit KConnectionReport(QObject* parent = nullptr);
    ~KConnectionReport() override;

    void recordConnectResult(bool success, int errorType, int errorCode);

    // "connectratio": succDuration / duration, 6 significant digits in the
    // shorter of fixed and scientific notation; "0" for a duration of 0 ms.
    static QString connectRatioText(qint64 succDurationMs, qint64 durationMs);

private slots:
    void onAboutToQuit();

private:
    friend class KConnectionReportTestAccess;

    void _closeSuccPeriod();

    QElapsedTimer m_lifeTimer;
    qint64 m_succDuration = 0;
    QElapsedTimer m_succTimer;
    bool m_firstConnect = true;
    int m_succTimes = 0;
    int m_failTimes = 0;
    bool m_reported = false;
    KConnectionNativeEventFilter* m_eventFilter;
};

} // namespace cloud_notify
