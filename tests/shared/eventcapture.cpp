// SPDX-License-Identifier: Apache-2.0
#include "eventcapture.h"

#include "host/kcoreapplication.h"
#include "host/kdcinfoc.h"

namespace cloud_notify::test {

// Registers a sink with the current application's KDcInfoC, which appends each event to m_events
// until the destructor removes it by its id. Without an application or a KDcInfoC nothing is
// recorded. The sink captures this, and the KDcInfoC must outlive the capture.
EventCapture::EventCapture()
{
    KCoreApplication* app = KCoreApplication::current();
    m_dcInfo = app ? app->getDcInfo() : nullptr;
    if (m_dcInfo) {
        m_sinkId = m_dcInfo->addSink(
            [this](const QString& name, const QMap<QString, QString>& fields, int probability) {
                m_events.append(Event{name, fields, probability});
            });
    }
}

EventCapture::~EventCapture()
{
    if (m_dcInfo) {
        m_dcInfo->removeSink(m_sinkId);
    }
}

QList<EventCapture::Event> EventCapture::named(const QString& name) const
{
    QList<Event> result;
    for (const Event& event : m_events) {
        if (event.name == name) {
            result.append(event);
        }
    }
    return result;
}

} // namespace cloud_notify::test
