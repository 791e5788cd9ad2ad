// SPDX-License-Identifier: Apache-2.0
#include "report/kconnectionreport.h"

#include "common/log.h"
#include "report/kconnectionnativeeventfilter.h"

#include "host/kdcinfoc.h"
#include "host/khostservices.h"

#include <QCoreApplication>
#include <QMap>
#include <QPointer>

namespace cloud_notify {
namespace {

// Counts the connection results of a channel, measures how long it was connected, and posts the
// figures through the host's data collection. recordConnectResult() ends any running connected
// period, then either starts a new one or counts and posts a failure. onAboutToQuit() posts the
// totals once, whichever of application quit, session end or destruction comes first. The native
// event filter is installed and deleted in the application's thread. Without a data-collection
// service the counting goes on but nothing is posted.
KDcInfoC* dcInfo()
{
    KHostServices* services = KHostServices::instance();
    return services ? services->getDcInfo() : nullptr;
}

} // namespace

KConnectionReport::KConnectionReport(QObject* parent)
    : QObject(parent), m_eventFilter(new KConnectionNativeEventFilter)
{
    CN_DEBUG(QStringLiteral("entrance."));
    m_lifeTimer.start();
    QCoreApplication* app = QCoreApplication::instance();
    if (app) {
        connect(app, &QCoreApplication::aboutToQuit, this, &KConnectionReport::onAboutToQuit);
        KConnectionNativeEventFilter* filter = m_eventFilter;
        // The call below may be queued when the report lives in another thread, so the report
        // could be gone by the time it runs; the guarded pointer then keeps the filter from being
        // installed.
        const QPointer<KConnectionReport> self(this);
        // Native event filters belong to the application's thread.
        QMetaObject::invokeMethod(app, [filter, self]() {
            if (!self) {
                return;
            }
            filter->setReport(self.data());
            QCoreApplication::instance()->installNativeEventFilter(filter);
        });
    }
}

KConnectionReport::~KConnectionReport()
{
    CN_DEBUG(QStringLiteral("entrance."));
    // Posts the totals if neither quit nor session end has done so; otherwise it returns at once.
    onAboutToQuit();
    KConnectionNativeEventFilter* filter = m_eventFilter;
    m_eventFilter = nullptr;
    if (QCoreApplication* app = QCoreApplication::instance()) {
        // The filter is captured by value because the report no longer exists if this call runs
        // later. Removal comes before deletion, so the application never holds a dangling filter.
        QMetaObject::invokeMethod(app, [filter]() {
            if (QCoreApplication* current = QCoreApplication::instance()) {
                current->removeNativeEventFilter(filter);
            }
            filter->setReport(nullptr);
            delete filter;
        });
    } else {
        delete filter;
    }
}

void KConnectionReport::_closeSuccPeriod()
{
    // An invalid timer means that no period is running, so a second call adds nothing.
    if (m_succTimer.isValid()) {
        m_succDuration += m_succTimer.elapsed();
        m_succTimer.invalidate();
    }
}

void KConnectionReport::recordConnectResult(bool success, int errorType, int errorCode)
{
    CN_DEBUG(CN_ITEM(success) % QStringLiteral(", ") % CN_ITEM(errorType) % QStringLiteral(", ") %
             CN_ITEM(errorCode));
    // Runs for successes too: two successes in a row close the first period and open a second, and
    // no time is counted twice.
    _closeSuccPeriod();
    if (success) {
        m_succTimer.start();
        ++m_succTimes;
        if (m_firstConnect) {
            // Cleared before the service is looked up, so a first success without a service uses
            // up the event.
            m_firstConnect = false;
            if (KDcInfoC* dc = dcInfo()) {
                QMap<QString, QString> fields;
                fields.insert(QStringLiteral("reportver"), QStringLiteral("1.0"));
                fields.insert(QStringLiteral("duration"), QString::number(m_lifeTimer.elapsed()));
                // The failures so far plus this success: after two failures the text is "3".
                fields.insert(QStringLiteral("trytimes"), QString::number(m_failTimes + 1));
                dc->postGeneralEvent(QStringLiteral("cloud_push_firstconnect"), fields, 0, 0, 1);
            }
        }
        return;
    }
    ++m_failTimes;
    if (KDcInfoC* dc = dcInfo()) {
        QMap<QString, QString> fields;
        fields.insert(QStringLiteral("reportver"), QStringLiteral("1.0"));
        fields.insert(QStringLiteral("errortype"), QString::number(errorType));
        fields.insert(QStringLiteral("errorcode"), QString::number(errorCode));
        // The total since the report was created; a success does not reset it.
        fields.insert(QStringLiteral("times"), QString::number(m_failTimes));
        fields.insert(QStringLiteral("pb"), QStringLiteral("100"));
        dc->postGeneralEvent(QStringLiteral("cloud_push_connectfail"), fields, 0, 0, 100);
    }
}

void KConnectionReport::onAboutToQuit()
{
    CN_DEBUG(CN_ITEM(m_reported));
    if (m_reported) {
        return;
    }
    // Set before the service is looked up, so a missing service also uses up the only report.
    m_reported = true;
    KDcInfoC* dc = dcInfo();
    if (!dc) {
        return;
    }
    // Adds the time of a connection that is still up; without it the last period would be missing
    // from the totals.
    _closeSuccPeriod();
    const qint64 duration = m_lifeTimer.elapsed();
    QMap<QString, QString> fields;
    fields.insert(QStringLiteral("reportver"), QStringLiteral("1.0"));
    fields.insert(QStringLiteral("duration"), QString::number(duration));
    fields.insert(QStringLiteral("succtimes"), QString::number(m_succTimes));
    fields.insert(QStringLiteral("failtimes"), QString::number(m_failTimes));
    fields.insert(QStringLiteral("succduration"), QString::number(m_succDuration));
    fields.insert(QStringLiteral("connectratio"), connectRatioText(m_succDuration, duration));
    dc->postGeneralEvent(QStringLiteral("cloud_push_appexit"), fields, 0, 0, 1);
}

// For example, 45000 ms connected out of 60000 ms gives "0.75".
QString KConnectionReport::connectRatioText(qint64 succDurationMs, qint64 durationMs)
{
    if (durationMs <= 0) {
        return QStringLiteral("0");
    }
    return QString::number(double(succDurationMs) / double(durationMs), 'g', 6);
}

} // namespace cloud_notify
