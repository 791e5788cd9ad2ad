#pragma once

// One run of "cloudnotify-cli listen" or "send" on a loaded host: every
// status change, push, response and failure the host sees as a JSON line on
// standard output (and, when asked, every data-collection event), until the
// command is done. The exit codes of the program are those of this class.

#include "manager/logininfo.h"
#include "tools/cli/kfailurewatch.h"
#include "tools/cli/klibrarylogtap.h"

#include <QByteArray>
#include <QList>

namespace cloud_notify::cli {

class KCliHost;

class KCliRun
{
public:
    enum ExitCode : int
    {
        ExitOk = 0,
        ExitFailure = 1,  // a failure the library does not recover from in this run
        ExitUsage = 2,    // the command line is wrong
        ExitNoAuth = 3,   // the time-out ran out before the channel authenticated
        ExitNoAnswer = 4, // send: authenticated, but no answer in time
        ExitInterrupted = 130,
    };

    struct Settings
    {
        LoginInfo login;
        QList<quint32> types;   // listen: all of them; send: the first
        int count = 0;          // listen: messages before exiting, 0: no limit
        int timeoutSeconds = 0; // listen: 0 never; send: at least 1
        bool printEvents = false;
        QByteArray data; // send
        bool needAck = true;
    };

    KCliRun(KCliHost& host, const Settings& settings);
    KCliRun(const KCliRun&) = delete;
    KCliRun& operator=(const KCliRun&) = delete;

    // Each logs in, runs the event loop and returns the exit code.
    int listen();
    int send();

private:
    void _print(const QByteArray& line);
    int _notAuthenticated();
    int _exec();
    // Serves the business type, or says on standard error that it cannot.
    bool _serve(quint32 type);

    KCliHost& m_host;
    const Settings m_settings;
    KLibraryLogTap m_logTap;
    KFailureWatch m_watch;
    bool m_authenticated = false;
    int m_messages = 0;
    quint64 m_reqId = 0;
};

} // namespace cloud_notify::cli
