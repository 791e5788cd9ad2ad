// SPDX-License-Identifier: Apache-2.0
#include "report/kconnectionnativeeventfilter.h"

#include "report/nativewindowmessage.h"

#include "testmain.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using cloud_notify::KConnectionNativeEventFilter;

namespace {

const QByteArray kWindowsMessage = QByteArrayLiteral("windows_generic_MSG");

// Stands in for the connection report: counts the calls of the slot the
// filter invokes, in a counter that outlives it.
class FakeReport : public QObject
{
    Q_OBJECT
public:
    // The caller keeps the int alive longer than this object, because only a reference is stored;
    // the destruction test reads it after the report is gone.
    explicit FakeReport(int& calls) : m_calls(calls) {}

signals:
    void told();

private slots:
    // The filter accepts this class although it is no KConnectionReport, so it can reach a private
    // slot only by name through the meta-object. Renaming the slot or changing its signature would
    // leave the calls uncounted.
    void onAboutToQuit()
    {
        ++m_calls;
        emit told();
    }

private:
    int& m_calls;
};

// Hands a native event to the application's filters, as the event dispatcher
// does for a system message.
bool deliverNativeEvent(const QByteArray& eventType, void* message)
{
    cloud_notify::NativeEventResult result = 0;
    // A true result would mean that some installed filter consumed the event. The dispatcher
    // belongs to the current thread, so an application object must exist before this is called.
    return QAbstractEventDispatcher::instance()->filterNativeEvent(eventType, message, &result);
}

} // namespace

// Checks the filter in isolation, with a plain QObject as its report: which events lead to a call,
// that no event is consumed, and that a missing or destroyed report is tolerated.
class tst_KConnectionNativeEventFilter : public QObject
{
    Q_OBJECT
private slots:
    void messages_data();
    void messages();
    void withoutReport();
    void destroyedReportIsNeverCalled_data();
    void destroyedReportIsNeverCalled();
};

void tst_KConnectionNativeEventFilter::messages_data()
{
    QTest::addColumn<QByteArray>("eventType");
    QTest::addColumn<bool>("withMessage");
    QTest::addColumn<quint32>("number");
    QTest::addColumn<int>("calls");

    QTest::newRow("end session") << kWindowsMessage << true << quint32(22) << 1;
    QTest::newRow("end session, dispatcher")
        << QByteArrayLiteral("windows_dispatcher_MSG") << true << quint32(22) << 1;
    // Same event type as the first row with another number, so the number alone decides here.
    QTest::newRow("query end session") << kWindowsMessage << true << quint32(17) << 0;
    // Keeps the number 22 that would trigger a call, so the rejection has to come from the event
    // type.
    QTest::newRow("other system's event")
        << QByteArrayLiteral("xcb_generic_event_t") << true << quint32(22) << 0;
    // Type and number would both match, but messages() passes a null pointer, which the filter
    // must test before it reads a number from it.
    QTest::newRow("no message") << kWindowsMessage << false << quint32(22) << 0;
}

void tst_KConnectionNativeEventFilter::messages()
{
    QFETCH(QByteArray, eventType);
    QFETCH(bool, withMessage);
    QFETCH(quint32, number);
    QFETCH(int, calls);

    int told = 0;
    FakeReport report(told);
    // The spy and the counter are independent witnesses of one call; both must agree with the
    // expected number.
    QSignalSpy spy(&report, &FakeReport::told);
    KConnectionNativeEventFilter filter;
    filter.setReport(&report);
    QCOMPARE(filter.report(), &report);

    cloud_notify::NativeWindowMessage message{nullptr, number};
    cloud_notify::NativeEventResult result = 0;
    // Seen but never consumed, whatever it is.
    QVERIFY(!filter.nativeEventFilter(eventType, withMessage ? &message : nullptr, &result));
    QCOMPARE(spy.count(), calls);
    QCOMPARE(told, calls);
}

void tst_KConnectionNativeEventFilter::withoutReport()
{
    // No setReport() call is made here, so this covers the initial state: a matching message has
    // no receiver and must still return false.
    KConnectionNativeEventFilter filter;
    QVERIFY(!filter.report());
    cloud_notify::NativeWindowMessage message{nullptr, 22};
    cloud_notify::NativeEventResult result = 0;
    QVERIFY(!filter.nativeEventFilter(kWindowsMessage, &message, &result));
}

void tst_KConnectionNativeEventFilter::destroyedReportIsNeverCalled_data()
{
    // Handed the message directly, or by the application's event dispatcher
    // with the filter installed.
    QTest::addColumn<bool>("installed");
    QTest::newRow("direct") << false;
    QTest::newRow("installed") << true;
}

void tst_KConnectionNativeEventFilter::destroyedReportIsNeverCalled()
{
    QFETCH(bool, installed);

    int told = 0;
    // Held by pointer so that the report can be destroyed in mid-test while the filter and the
    // counter live on.
    auto report = std::make_unique<FakeReport>(told);
    KConnectionNativeEventFilter filter;
    filter.setReport(report.get());
    if (installed) {
        QCoreApplication::instance()->installNativeEventFilter(&filter);
    }
    cloud_notify::NativeWindowMessage message{nullptr, 22};
    cloud_notify::NativeEventResult result = 0;
    // Both routes yield the same kind of answer, true for a consumed event, so the checks below
    // serve the two rows alike.
    const auto deliver = [&] {
        return installed ? deliverNativeEvent(kWindowsMessage, &message)
                         : filter.nativeEventFilter(kWindowsMessage, &message, &result);
    };

    // While the report lives it is told.
    QVERIFY(!deliver());
    QCOMPARE(told, 1);

    // Destroyed without the filter being told: it forgets the report.
    report.reset();
    // Nobody called setReport(nullptr), so the null has to come from the filter noticing the
    // destruction by itself.
    QVERIFY(!filter.report());
    QVERIFY(!deliver());
    QVERIFY(!deliver());
    // Still the one call from before the destruction; the two later deliveries added nothing.
    QCOMPARE(told, 1);

    if (installed) {
        QCoreApplication::instance()->removeNativeEventFilter(&filter);
    }
}

CLOUDNOTIFY_TEST_MAIN(tst_KConnectionNativeEventFilter)

#include "tst_kconnectionnativeeventfilter.moc"
