// SPDX-License-Identifier: Apache-2.0
#pragma once

// Tells the connection report that the user's session ends (the Windows
// end-session message) by invoking its slot "onAboutToQuit". The message is
// never consumed.

#include "common/qtcompat.h"

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>

namespace cloud_notify {

class KConnectionNativeEventFilter : public QAbstractNativeEventFilter
{
public:
    KConnectionNativeEventFilter();
    ~KConnectionNativeEventFilter() override;

    // The report to tell; set while the filter is installed, null otherwise.
    // A report that is destroyed is forgotten and never told.
    void setReport(QObject* report) { m_report = report; }
    QObject* report() const { return m_report.data(); }

    bool nativeEventFilter(const QByteArray& eventType, void* message,
                           NativeEventResult* result) override;

private:
    QPointer<QObject> m_report;
};

} // namespace cloud_notify
