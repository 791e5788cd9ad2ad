#pragma once

#include "host/hostglobal.h"

#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>

#include <functional>

// Sampling hint that travels with an event (1 or 100).
using KDcProbability = int;

// The host's data-collection service. Every event is appended as one JSON line
// ({"name":..., "fields":{...}, "probability":...}) to eventLogPath() and handed
// to every installed sink.
class VVHOST_EXPORT KDcInfoC : public QObject
{
    Q_OBJECT
public:
    explicit KDcInfoC(QObject* parent = nullptr);
    ~KDcInfoC() override;

    virtual void postGeneralEvent(const QString& name, const QMap<QString, QString>& fields,
                                  int reserved1 = 0, int reserved2 = 0, KDcProbability p = 1);

    using Sink = std::function<void(const QString& name, const QMap<QString, QString>& fields,
                                    KDcProbability p)>;
    // Sinks run on the posting thread, outside the service's lock, so a sink
    // may post or remove sinks itself. Returns an id for removeSink().
    int addSink(Sink sink);
    void removeSink(int id);

    // Default: "events.jsonl" in the host's data folder under the XDG data home.
    // An empty path writes no file.
    QString eventLogPath() const;
    void setEventLogPath(const QString& path);

signals:
    void eventPosted(const QString& name, const QMap<QString, QString>& fields, int probability);

private:
    mutable QMutex m_mutex;
    QMap<int, Sink> m_sinks;
    int m_nextSinkId = 1;
    QString m_eventLogPath;
};
