// SPDX-License-Identifier: Apache-2.0
#pragma once

// Everything a host of the library can observe going wrong, as one kind of
// record with a reason a user understands: the manager's sigError, the
// data-collection events of failed exchanges (failed login requests and CDN
// downloads, failed connections and authentications, failed cipher
// operations) and the log lines of failures that reach neither.
//
// The first failure of a kind (its source and reason) is passed on at once;
// repeats of it are only counted until flushRepeats(), which passes each kind
// that repeated once more with its total count. A fatal failure is one the
// library does not recover from on its own in this run (the login refused,
// no server to go to, no cipher). Each failure also names the exit code of
// the command it stops (KCliRun::ExitCode), or 0 for one that a retry may
// mend soon (a login request timed out, a body that did not decrypt).

#include "protocol/errorinfo.h"

#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>

#include <functional>

namespace cloud_notify::cli {

class KFailureWatch : public QObject
{
    Q_OBJECT
public:
    struct Failure
    {
        QString source; // "login", "tls", "cdn", "connect", "auth", "cipher", "channel", "timeout"
        QString reason; // what went wrong, for the user
        QList<QPair<QString, QJsonValue>> detail; // the numbers behind it
        bool fatal = false;
        int exitCode = 0; // the code of a command it stops; 0: a retry may mend it
        int count = 1;    // occurrences of this kind so far
    };

    explicit KFailureWatch(QObject* parent = nullptr);

    // The failure a channel error of the library stands for.
    static Failure fromError(const protocol::ErrorInfo& error);
    // What a data-collection event is read against: the push server being
    // connected to, how far the last attempt came (the last channel status
    // of connecting, authenticating or authenticated) and whether channel
    // security is on.
    struct Context
    {
        QString pushServer; // "host:port", empty when unknown
        int phase = 0;
        bool channelSecurity = false;
    };
    // The failure a data-collection event tells; false for any other event.
    static bool fromEvent(const QString& name, const QMap<QString, QString>& fields,
                          const Context& context, Failure& failure);

    // The push server a failed connection went to ("host:port"), when known.
    void setPushServerSource(std::function<QString()> source);
    void setChannelSecurity(bool on) { m_channelSecurity = on; }
    // Every channel status, as the host sees it.
    void setStatus(int status);
    // A failure seen by the host itself (a time-out of the command, say).
    void report(const Failure& failure);

public slots:
    void onError(const cloud_notify::protocol::ErrorInfo& error);
    void onEvent(const QString& name, const QMap<QString, QString>& fields);
    void onLoginRequestTimedOut();
    void onUdpAuthRefused(const QString& answer);
    // Passes on every kind that repeated, with its count, and starts afresh.
    void flushRepeats();

signals:
    void failed(const cloud_notify::cli::KFailureWatch::Failure& failure);

private:
    struct Kind
    {
        Failure first;
        int count = 0;
    };
    QList<QString> m_order;
    QMap<QString, Kind> m_kinds;
    std::function<QString()> m_pushServer;
    int m_phase = 0;
    bool m_channelSecurity = false;
};

} // namespace cloud_notify::cli
