// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QList>
#include <QMap>
#include <QString>

class KDcInfoC;

namespace cloud_notify::test {

// Collects the data-collection events posted through the running
// KCoreApplication's KDcInfoC while it exists.
class EventCapture
{
public:
    struct Event
    {
        QString name;
        QMap<QString, QString> fields;
        int probability;
    };

    EventCapture();
    ~EventCapture();
    EventCapture(const EventCapture&) = delete;
    EventCapture& operator=(const EventCapture&) = delete;

    const QList<Event>& events() const { return m_events; }
    QList<Event> named(const QString& name) const;
    void clear() { m_events.clear(); }

private:
    KDcInfoC* m_dcInfo = nullptr;
    int m_sinkId = 0;
    QList<Event> m_events;
};

} // namespace cloud_notify::test
