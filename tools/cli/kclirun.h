// SPDX-License-Identifier: Apache-2.0
#pragma once

// One run of "cloudnotify-cli listen" or "send" on a loaded host: every
// status change, push, response and failure the host sees as a JSON line on
// standard output (and, when asked, every data-collection event), until the
// command is done. A command that ends on a failure says why in one line on
// standard error; its exit code (exitcode.h) tells the kind.
//
// Until the channel first authenticates, the first failure that a retry will
// not mend soon (connection refused, TLS, a refused authentication, an HTTP
// error of the login service, an answer that is not what the protocol
// expects) ends the command, and so does a connection or authentication the
// push server leaves unanswered for the authentication time-out. With keepTrying the library
// retries them as it does for any host, until the time-out. Failures the library does not recover
// from (fatal) end the command in either mode.

#include "manager/logininfo.h"
#include "tools/cli/exitcode.h"
#include "tools/cli/kfailurewatch.h"
#include "tools/cli/kjsonwriter.h"
#include "tools/cli/klibrarylogtap.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTimer>

namespace cloud_notify::cli {

class KCliHost;

class KCliRun
{
public:
    struct Settings
    {
        LoginInfo login;
        QList<quint32> types;   // listen: all of them; send: the first
        int count = 0;          // listen: messages before exiting, 0: no limit
        int timeoutSeconds = 0; // listen: 0 never; send: at least 1
        // Fail fast: a push server that leaves the connection or the
        // authentication unanswered this long ends the command (0: never).
        int authTimeoutSeconds = 0;
        bool keepTrying = false;
        bool channelSecurity = false; // for the hint of a dropped authentication
        bool printEvents = false;
        bool quiet = false;  // only pushes (listen) and the answer (send) on standard output
        QByteArray data;     // send
        bool needAck = true; // send: false sends once authenticated and waits for nothing
    };

    KCliRun(KCliHost& host, const Settings& settings);
    // Writes what is still waiting.
    ~KCliRun();
    KCliRun(const KCliRun&) = delete;
    KCliRun& operator=(const KCliRun&) = delete;

    // Each logs in, runs the event loop and returns the exit code.
    int listen();
    int send();
    // Ends the running command with this code; the first end counts. A
    // nonzero code with a reason has it said on standard error.
    void end(int code, const QString& reason = QString());

private:
    void _print(const QByteArray& line, bool always = false);
    // The lines printed since the last flush go out at the end of this turn
    // of the event loop (at once when many are waiting).
    void _printed();
    void _flush();
    void _onStatus(int status);
    void _onFailure(const KFailureWatch::Failure& failure);
    void _onTimeout();
    void _sendNow();
    int _exec();
    // Serves the business type, or says on standard error that it cannot.
    bool _serve(quint32 type);

    KCliHost& m_host;
    const Settings m_settings;
    KLibraryLogTap m_logTap;
    KFailureWatch m_watch;
    QTimer m_authTimer;
    KJsonWriter m_out;
    QTimer m_flushTimer;
    bool m_sending = false;
    bool m_authenticated = false;
    int m_status = 0;
    bool m_ended = false;
    int m_exitCode = ExitOk;
    QString m_endReason;
    QString m_lastFailure;
    int m_messages = 0;
    quint64 m_reqId = 0;
};

} // namespace cloud_notify::cli
