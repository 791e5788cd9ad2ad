// SPDX-License-Identifier: Apache-2.0
#include "tools/cli/klibrarylogtap.h"

#include "host/kxloggerlite.h"

#include <QRegularExpression>

namespace cloud_notify::cli {

namespace {

// Turns the library's log lines into signals and a remembered server address. The sink hands each
// line to readLine(), which drops other modules, passes the line on through lineWritten, then
// recognises three functions by their prefix and parses the text in brackets. The sink holds a
// bare this, so the destructor has to take it out.
const QString kModule = QStringLiteral("VevavIvodOVA");

// The text between the function part "<...>[" and the closing "]".
QString lineText(const QString& message)
{
    const int open = message.indexOf(QLatin1String(">["));
    if (open < 0 || !message.endsWith(QLatin1Char(']'))) {
        return QString();
    }
    // For "<f #12>[OK]" the marker is at 6 and the size is 11, so this is mid(8, 2), "OK".
    return message.mid(open + 2, message.size() - open - 3);
}

// The start of every line written by that function.
QString linePrefix(const char* function)
{
    // The " #" closes the name, so a function whose name merely begins with this one does not
    // match.
    return QLatin1Char('<') + QLatin1String(function) + QLatin1String(" #");
}

} // namespace

KLibraryLogTap::KLibraryLogTap(QObject* parent) : QObject(parent)
{
    setListening(true);
}

KLibraryLogTap::~KLibraryLogTap()
{
    setListening(false);
}

void KLibraryLogTap::setListening(bool listening)
{
    // Also keeps the destructor of a tap that has stopped listening from clearing a sink installed
    // by someone else since.
    if (listening == m_listening) {
        return;
    }
    m_listening = listening;
    if (listening) {
        KxLoggerLite::setSink([this](const QString& level, const QString& module,
                                     const QString& message) { readLine(level, module, message); });
    } else {
        KxLoggerLite::setSink(nullptr);
    }
}

void KLibraryLogTap::readLine(const QString& level, const QString& module, const QString& message)
{
    if (module != kModule) {
        return;
    }
    emit lineWritten(level, message);
    static const QString connectPrefix = linePrefix("cloud_notify::KConnection::connectToServer");
    static const QString timeoutPrefix =
        linePrefix("cloud_notify::KLoginService::onRequestTimeout");
    static const QString udpAuthPrefix = linePrefix("cloud_notify::KAuth::receiveAuthAck");
    // The text of the line is cut out only for the few lines read here.
    if (message.startsWith(connectPrefix)) {
        static const QRegularExpression serverLine(
            QStringLiteral("^m_host=(\\S*), m_port=(\\d+)$"));
        const QRegularExpressionMatch match = serverLine.match(lineText(message));
        if (match.hasMatch()) {
            // "m_host=localhost, m_port=8443" becomes "localhost:8443"; a line that does not match
            // leaves the previous server in place.
            m_pushServer = match.captured(1) + QLatin1Char(':') + match.captured(2);
        }
    } else if (message.startsWith(timeoutPrefix) &&
               lineText(message).startsWith(QLatin1String("request timeout"))) {
        emit loginRequestTimedOut();
    } else if (message.startsWith(udpAuthPrefix)) {
        static const QRegularExpression resultLine(QStringLiteral("^result=(.*), channelName="));
        const QRegularExpressionMatch match = resultLine.match(lineText(message));
        if (match.hasMatch() && match.captured(1) != QLatin1String("OK")) {
            emit udpAuthRefused(match.captured(1));
        }
    }
}

} // namespace cloud_notify::cli
