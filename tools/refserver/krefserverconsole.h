// SPDX-License-Identifier: Apache-2.0
#pragma once

// Commands for a running cloudnotify-refserver, one per line on standard
// input, so that a person at a terminal can steer the server while a client
// runs against it. "help" lists them.

#include <QObject>
#include <QString>
#include <QStringList>

class QSocketNotifier;
class QTextStream;

namespace cloud_notify::refserver {

class KRefServer;

class KRefServerConsole : public QObject
{
    Q_OBJECT
public:
    KRefServerConsole(KRefServer* server, QTextStream* out, QObject* parent = nullptr);
    ~KRefServerConsole() override;

    // Starts reading standard input.
    void start();
    // Runs one command line; false for an unknown command or bad arguments.
    bool execute(const QString& line);
    static QString helpText();

signals:
    void quitRequested();

private slots:
    void onInput();

private:
    void _print(const QString& line);
    // The "udp ..." commands, without the word udp.
    bool _executeUdp(const QStringList& words);

    KRefServer* m_server;
    QTextStream* m_out;
    QSocketNotifier* m_notifier = nullptr;
    QByteArray m_pending;
};

} // namespace cloud_notify::refserver
