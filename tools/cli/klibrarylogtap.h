// SPDX-License-Identifier: Apache-2.0
#pragma once

// The library's log lines as the host logger hands them to its sink, read for
// what only the log tells a host: the push server a TCP connection is being
// made to, and the lines of failures that reach no signal (a login request
// timed out, a UDP authentication refused). Lines below the log level are not
// written, so not seen either. Installs the logger's sink while it exists
// and listens; one tap at a time.

#include <QObject>
#include <QString>

namespace cloud_notify::cli {

class KLibraryLogTap : public QObject
{
    Q_OBJECT
public:
    explicit KLibraryLogTap(QObject* parent = nullptr);
    ~KLibraryLogTap() override;

    // Whether the sink is installed (from the start). None of the lines read
    // here comes while the channel is authenticated: a host may stop
    // listening for that time and spare every push's line the sink.
    void setListening(bool listening);
    bool isListening() const { return m_listening; }

    // "host:port" of the push server last connected to; empty before.
    QString pushServer() const { return m_pushServer; }

    // What the tap takes from one line (exposed for the sink and for reuse).
    void readLine(const QString& level, const QString& module, const QString& message);

signals:
    // A line of the library, "<function #line>[text]" as written.
    void lineWritten(const QString& level, const QString& message);
    // The login service's request went unanswered for its whole time-out.
    void loginRequestTimedOut();
    // The UDP push server answered the authentication with this text instead
    // of "OK" (told at the debug level only).
    void udpAuthRefused(const QString& answer);

private:
    QString m_pushServer;
    bool m_listening = false;
};

} // namespace cloud_notify::cli
