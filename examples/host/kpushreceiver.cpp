// SPDX-License-Identifier: Apache-2.0
#include "kpushreceiver.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

namespace {

// The library acknowledges a push as it delivers it: the acknowledgement
// gets a moment on the wire before the host logs out.
constexpr int kQuitDelayMs = 200;

void printLine(const QString& line)
{
    std::printf("%s\n", line.toLocal8Bit().constData());
    std::fflush(stdout);
}

QString describe(const cloud_notify::protocol::MessageItem& item)
{
    QString text = QString::fromUtf8(item.data);
    for (auto it = item.header.constBegin(); it != item.header.constEnd(); ++it) {
        text += QStringLiteral(" [%1=%2]")
                    .arg(QString::fromUtf8(it.key()), QString::fromUtf8(it.value()));
    }
    return text;
}

} // namespace

KPushReceiver::KPushReceiver(bool quitWhenDone, QObject* parent)
    : QObject(parent), m_quitWhenDone(quitWhenDone)
{}

void KPushReceiver::expectAnswer(quint64 reqId)
{
    m_reqId = reqId;
}

void KPushReceiver::onStatusChanged(int status)
{
    static const char* const names[] = {"none",      "not connected",  "connecting",
                                        "connected", "authenticating", "authenticated"};
    const char* name = status >= 0 && status <= 5 ? names[status] : "unknown";
    printLine(QStringLiteral("status %1 (%2)").arg(status).arg(QLatin1String(name)));
}

void KPushReceiver::onError(cloud_notify::protocol::ErrorInfo error)
{
    printLine(QStringLiteral("error type %1 code %2 message type %3 %4")
                  .arg(error.type)
                  .arg(error.code)
                  .arg(error.msgType)
                  .arg(error.text));
}

void KPushReceiver::onMessageReceived(cloud_notify::protocol::MessageItem item)
{
    ++m_pushes;
    printLine(QStringLiteral("push: ") + describe(item));
    _quitIfDone();
}

void KPushReceiver::onDataResp(qulonglong reqId, cloud_notify::protocol::MessageItem item)
{
    if (reqId == m_reqId) {
        m_answered = true;
    }
    printLine(QStringLiteral("answer to request %1: ").arg(reqId) + describe(item));
    _quitIfDone();
}

void KPushReceiver::_quitIfDone()
{
    if (m_quitWhenDone && done()) {
        m_quitWhenDone = false;
        QTimer::singleShot(kQuitDelayMs, qApp, [] { QCoreApplication::exit(0); });
    }
}
