// SPDX-License-Identifier: Apache-2.0
#include "host/kdcinfoc.h"

#include "host/krotatingfile.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QStandardPaths>

KDcInfoC::KDcInfoC(QObject* parent)
    : QObject(parent),
      m_eventLogPath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                     QStringLiteral("/Marlowen/host/events.jsonl")),
      m_eventFile(std::make_unique<KRotatingFile>(EventLogMaxBytes, EventLogKeptFiles))
{}

KDcInfoC::~KDcInfoC() = default;

void KDcInfoC::postGeneralEvent(const QString& name, const QMap<QString, QString>& fields,
                                int /*reserved1*/, int /*reserved2*/, KDcProbability p)
{
    QList<Sink> sinks;
    QString path;
    {
        QMutexLocker lock(&m_mutex);
        sinks = m_sinks.values();
        path = m_eventLogPath;
    }
    if (!path.isEmpty()) {
        QJsonObject fieldObject;
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) {
            fieldObject.insert(it.key(), it.value());
        }
        QJsonObject event{{QStringLiteral("name"), name},
                          {QStringLiteral("fields"), fieldObject},
                          {QStringLiteral("probability"), p}};
        const QByteArray line = QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n';
        QMutexLocker lock(&m_fileMutex);
        if (m_eventFile->path() != path) {
            m_eventFile->setPath(path);
        }
        m_eventFile->write(line.constData(), line.size());
    }
    for (const Sink& sink : qAsConst(sinks)) {
        sink(name, fields, p);
    }
    emit eventPosted(name, fields, p);
}

int KDcInfoC::addSink(Sink sink)
{
    QMutexLocker lock(&m_mutex);
    // Ids count up from 1 and are not reused after a removal.
    const int id = m_nextSinkId++;
    m_sinks.insert(id, std::move(sink));
    return id;
}

void KDcInfoC::removeSink(int id)
{
    QMutexLocker lock(&m_mutex);
    m_sinks.remove(id);
}

QString KDcInfoC::eventLogPath() const
{
    QMutexLocker lock(&m_mutex);
    return m_eventLogPath;
}

void KDcInfoC::setEventLogPath(const QString& path)
{
    QMutexLocker lock(&m_mutex);
    m_eventLogPath = path;
}
