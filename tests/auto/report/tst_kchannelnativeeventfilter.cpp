// SPDX-License-Identifier: Apache-2.0
#include "report/kchannelnativeeventfilter.h"

#include "report/nativewindowmessage.h"

#include "testmain.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using cloud_notify::KChannelNativeEventFilter;

namespace {

const QByteArray kWindowsMessage = QByteArrayLiteral("windows_generic_MSG");

// Stands in for the channel health report: counts the calls of its slot, in
// a counter that outlives it.
class FakeReport : public QObject
{
    Q_OBJECT
public:
    explicit FakeReport(int& calls) : m_calls(calls) {}

public slots:
    void onEndSectionReport() { ++m_calls; }

private:
    int& m_calls;
};

// Hands a native event to the application's filters, as the event dispatcher
// does for a system message.
bool deliverNativeEvent(const QByteArray& eventType, void* message)
{
    cloud_notify::NativeEventResult result = 0;
    return QAbstractEventDispatcher::instance()->filterNativeEvent(eventType, message, &result);
}

} // namespace

class tst_KChannelNativeEventFilter : public QObject
{
    Q_OBJECT
private slots:
    void messages_data();
    void messages();
    void destroyedReportIsNeverCalled_data();
    void destroyedReportIsNeverCalled();
};

void tst_KChannelNativeEventFilter::messages_data()
{
    QTest::addColumn<QByteArray>("eventType");
    QTest::addColumn<bool>("withMessage");
    QTest::addColumn<quint32>("number");
    QTest::addColumn<int>("emitted");

    QTest::newRow("query end session") << kWindowsMessage << true << quint32(17) << 1;
    QTest::newRow("query end session, dispatcher")
        << QByteArrayLiteral("windows_dispatcher_MSG") << true << quint32(17) << 1;
    QTest::newRow("end session") << kWindowsMessage << true << quint32(22) << 0;
    QTest::newRow("other system's event")
        << QByteArrayLiteral("xcb_generic_event_t") << true << quint32(17) << 0;
    QTest::newRow("no message") << kWindowsMessage << false << quint32(17) << 0;
}

void tst_KChannelNativeEventFilter::messages()
{
    QFETCH(QByteArray, eventType);
    QFETCH(bool, withMessage);
    QFETCH(quint32, number);
    QFETCH(int, emitted);

    KChannelNativeEventFilter filter;
    QSignalSpy spy(&filter, &KChannelNativeEventFilter::sigEndSectionReport);
    cloud_notify::NativeWindowMessage message{nullptr, number};
    cloud_notify::NativeEventResult result = 0;
    // Seen but never consumed, whatever it is.
    QVERIFY(!filter.nativeEventFilter(eventType, withMessage ? &message : nullptr, &result));
    QCOMPARE(spy.count(), emitted);
}

void tst_KChannelNativeEventFilter::destroyedReportIsNeverCalled_data()
{
    // Handed the message directly, or by the application's event dispatcher
    // with the filter installed.
    QTest::addColumn<bool>("installed");
    QTest::newRow("direct") << false;
    QTest::newRow("installed") << true;
}

void tst_KChannelNativeEventFilter::destroyedReportIsNeverCalled()
{
    QFETCH(bool, installed);

    int told = 0;
    auto report = std::make_unique<FakeReport>(told);
    KChannelNativeEventFilter filter;
    QSignalSpy spy(&filter, &KChannelNativeEventFilter::sigEndSectionReport);
    QObject::connect(&filter, &KChannelNativeEventFilter::sigEndSectionReport, report.get(),
                     &FakeReport::onEndSectionReport);
    if (installed) {
        QCoreApplication::instance()->installNativeEventFilter(&filter);
    }
    cloud_notify::NativeWindowMessage message{nullptr, 17};
    cloud_notify::NativeEventResult result = 0;
    const auto deliver = [&] {
        return installed ? deliverNativeEvent(kWindowsMessage, &message)
                         : filter.nativeEventFilter(kWindowsMessage, &message, &result);
    };

    // While the report lives it is told.
    QVERIFY(!deliver());
    QCOMPARE(spy.count(), 1);
    QCOMPARE(told, 1);

    // Destroyed: the filter still signals, but nothing reaches the report.
    report.reset();
    QVERIFY(!deliver());
    QVERIFY(!deliver());
    QCOMPARE(spy.count(), 3);
    QCOMPARE(told, 1);

    if (installed) {
        QCoreApplication::instance()->removeNativeEventFilter(&filter);
    }
}

CLOUDNOTIFY_TEST_MAIN(tst_KChannelNativeEventFilter)

#include "tst_kchannelnativeeventfilter.moc"
