// SPDX-License-Identifier: Apache-2.0
#pragma once

/**
 * @file
 * @brief KDcInfoC, the host's data-collection service.
 */

#include "host/hostglobal.h"

#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class KRotatingFile;

/// Sampling hint that travels with an event (1 or 100).
using KDcProbability = int;

/**
 * @brief The host's data-collection service, reached through
 * KHostServices::getDcInfo() of KHostServices::instance() (the
 * KCoreApplication's own host services, or the KHostServices a host created
 * beside its application).
 *
 * Every event is appended as one JSON line
 * ({"name":..., "fields":{...}, "probability":...}) to eventLogPath(), handed
 * to every installed sink and emitted as eventPosted(). The file is kept below
 * EventLogMaxBytes: when an event would pass the cap the file becomes
 * "events.jsonl.1" (older ones move up to "events.jsonl.<EventLogKeptFiles>",
 * the oldest is dropped) and writing goes on in a fresh file; an event line is
 * never split or dropped by a rotation. A file that cannot be opened is not
 * tried again until setEventLogPath() is called; the event still reaches the
 * sinks and the signal.
 *
 * postGeneralEvent() may be called from any thread.
 */
class VVHOST_EXPORT KDcInfoC : public QObject
{
    Q_OBJECT
public:
    /// The size cap of the event file.
    static constexpr qint64 EventLogMaxBytes = 4 * 1024 * 1024;
    /// Rotated event files kept besides the current one.
    static constexpr int EventLogKeptFiles = 3;

    /// Writes to the default eventLogPath(), without sinks.
    explicit KDcInfoC(QObject* parent = nullptr);
    /// Destroys the service and closes its file.
    ~KDcInfoC() override;

    /// Records the event `name` with its `fields`; `p` is the sampling hint
    /// (1 or 100). The reserved arguments are ignored.
    virtual void postGeneralEvent(const QString& name, const QMap<QString, QString>& fields,
                                  int reserved1 = 0, int reserved2 = 0, KDcProbability p = 1);

    /// Receives every posted event.
    using Sink = std::function<void(const QString& name, const QMap<QString, QString>& fields,
                                    KDcProbability p)>;
    /// Sinks run on the posting thread, outside the service's lock, so a sink
    /// may post or remove sinks itself. Returns an id for removeSink().
    int addSink(Sink sink);
    /// Removes the sink `id`; an unknown id does nothing.
    void removeSink(int id);

    /// The event file. Default: "Marlowen/host/events.jsonl" under the XDG data home
    /// ($XDG_DATA_HOME, by default ~/.local/share). An empty path writes no
    /// file.
    QString eventLogPath() const;
    /// Sets the event file; the next event opens it (and tries again after a
    /// file that could not be opened). An empty path writes no file.
    void setEventLogPath(const QString& path);

signals:
    /// Emitted for every posted event, after the sinks, on the posting thread.
    void eventPosted(const QString& name, const QMap<QString, QString>& fields, int probability);

private:
    mutable QMutex m_mutex;
    QMap<int, Sink> m_sinks;
    int m_nextSinkId = 1;
    QString m_eventLogPath;
    // Guards the file alone, so sinks never wait for a write.
    QMutex m_fileMutex;
    std::unique_ptr<KRotatingFile> m_eventFile;
};
