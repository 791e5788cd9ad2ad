#pragma once

// Tells the connection report that the user's session ends (the Windows
// end-session message) by invoking its slot "onAboutToQuit". The message is
// never consumed.

#include <QAbstractNativeEventFilter>

class QObject;

namespace cloud_notify {

class KConnectionNativeEventFilter : public QAbstractNativeEventFilter
{
public:
    KConnectionNativeEventFilter();
    ~KConnectionNativeEventFilter() override;

    // The report to tell; set while the filter is installed, null otherwise.
    void setReport(QObject* report) { m_report = report; }
    QObject* report() const { return m_report; }

    bool nativeEventFilter(const QByteArray& eventType, void* message, long* result) override;

private:
    QObject* m_report = nullptr;
};

} // namespace cloud_notify
