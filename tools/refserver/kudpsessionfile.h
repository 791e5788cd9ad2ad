// SPDX-License-Identifier: Apache-2.0
#pragma once

// The session table of a UDP push server kept in a file across restarts, as
// a push server in service keeps it: for each session its client's address
// and port and the session id. A server started again reads it and tells
// each client there that its session is over (a down close session under
// the remembered id), so that clients start anew at once instead of after
// their own silence limit.
//
// The file is JSON, {"sessions": [{"address": "10.0.0.1", "port": 4000,
// "session": "1234"}]}, the session id in decimal text (it does not fit a
// JSON number). It is written whole each time (QSaveFile: a reader never sees
// half of one). Reading takes at most kMaxBytes and kMaxEntries; an entry
// without a valid address, a port or a nonzero session id is skipped, a file
// that is missing or not such JSON gives no entries.

#include <QHostAddress>
#include <QList>
#include <QString>

namespace cloud_notify::refserver {

class KUdpSessionFile
{
public:
    static constexpr int kMaxEntries = 4096;
    static constexpr qint64 kMaxBytes = 1 << 20;

    struct Entry
    {
        QHostAddress address;
        quint16 port = 0;
        quint64 sessionId = 0;
    };

    explicit KUdpSessionFile(const QString& path = QString()) : m_path(path) {}

    QString path() const { return m_path; }
    bool isSet() const { return !m_path.isEmpty(); }

    QList<Entry> read() const;
    // Replaces the file's content with `entries`; false when it could not be
    // written (the old content then stays).
    bool write(const QList<Entry>& entries) const;

private:
    QString m_path;
};

} // namespace cloud_notify::refserver
