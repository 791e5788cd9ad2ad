// SPDX-License-Identifier: Apache-2.0
#pragma once

// The state of a UDP push server kept in a file across restarts, as a push
// server in service keeps it: for each session its client's address and
// port and the session id, and the login tokens it accepts with their
// encryption flags. A server started again reads it, takes the tokens back
// and tells each client there that its session is over (a down close
// session under the remembered id), so that clients start anew at once
// instead of after their own silence limit, and are authenticated again
// with the tokens they hold.
//
// The file is JSON, {"sessions": [{"address": "10.0.0.1", "port": 4000,
// "session": "1234"}], "tokens": [{"token": "abc", "encrypted": true}]}, the
// session id in decimal text (it does not fit a JSON number). It is written
// whole each time (QSaveFile: a reader never sees half of one). Reading
// takes at most kMaxBytes, kMaxEntries sessions and kMaxTokens tokens; a
// session without a valid address, a port or a nonzero session id and a
// token that is empty or not a string are skipped; a file that is missing or
// not such JSON gives nothing.

#include <QHostAddress>
#include <QList>
#include <QString>

namespace cloud_notify::refserver {

class KUdpSessionFile
{
public:
    static constexpr int kMaxEntries = 4096;
    static constexpr int kMaxTokens = 10000;
    static constexpr qint64 kMaxBytes = 4 << 20;

    struct Entry
    {
        QHostAddress address;
        quint16 port = 0;
        quint64 sessionId = 0;
    };
    struct Token
    {
        QString token;
        bool encrypted = false;
    };
    struct Content
    {
        QList<Entry> sessions;
        QList<Token> tokens;
    };

    explicit KUdpSessionFile(const QString& path = QString()) : m_path(path) {}

    QString path() const { return m_path; }
    bool isSet() const { return !m_path.isEmpty(); }

    Content read() const;
    // Replaces the file's content; false when it could not be written (the
    // old content then stays).
    bool write(const Content& content) const;

private:
    QString m_path;
};

} // namespace cloud_notify::refserver
