// SPDX-License-Identifier: Apache-2.0
#include "host/kdcinfoc.h"

#include "eventcapture.h"
#include "isolatedenvironment.h"
#include "testmain.h"

#include "host/kcoreapplication.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using cloud_notify::test::EventCapture;
using cloud_notify::test::IsolatedEnvironment;

namespace {

// A file that cannot be opened gives an empty list, just as an empty file does. A line that is not
// a JSON object still counts, as an empty object, so callers check the values as well as the
// number of lines.
QList<QJsonObject> readLines(const QString& path)
{
    QList<QJsonObject> result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return result;
    }
    // Splitting at raw newlines works because JSON writes a newline inside a string as an escape.
    // The newline that ends the last line leaves an empty piece, which is skipped.
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray& line : lines) {
        if (!line.isEmpty()) {
            result.append(QJsonDocument::fromJson(line).object());
        }
    }
    return result;
}

} // namespace

// Each case and each data row gets a new IsolatedEnvironment from init(), so the event file of one
// does not show up in another. Most cases build a KDcInfoC of their own; the last one uses the
// application's.
class tst_KDcInfoC : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void jsonLines();
    void sinksAndSignal();
    void sinkRemovingItself();
    void noFile_data();
    void noFile();
    void rotated();
    void applicationServiceAndCapture();

private:
    std::unique_ptr<IsolatedEnvironment> m_environment;
};

void tst_KDcInfoC::init()
{
    m_environment = std::make_unique<IsolatedEnvironment>();
}

void tst_KDcInfoC::cleanup()
{
    m_environment.reset();
}

// One compact JSON object per line, appended event by event.
void tst_KDcInfoC::jsonLines()
{
    KDcInfoC dc;
    const QString path = m_environment->dataDir() + QStringLiteral("/Marlowen/host/events.jsonl");
    QCOMPARE(dc.eventLogPath(), path);
    // Neither creating the service nor asking for the path creates the file.
    QVERIFY(!QFile::exists(path));

    // The quote and the newline in the value would break the one-object-per-line format if they
    // were written unescaped.
    const QMap<QString, QString> fields{
        {QStringLiteral("count"), QStringLiteral("3")},
        {QStringLiteral("text"), QStringLiteral("quote \" and\nnew line")}};
    // The last argument is the one written as "probability".
    dc.postGeneralEvent(QStringLiteral("cloud_push_alive"), fields, 0, 0, 1);
    dc.postGeneralEvent(QStringLiteral("cloud_push_connectfail"), {}, 0, 0, 100);

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Counts raw newlines: an unescaped one inside the text field would make three. The file is
    // read while the service still exists, so events must have reached it when the post returns.
    QCOMPARE(file.readAll().count('\n'), 2);
    const QList<QJsonObject> lines = readLines(path);
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.at(0).value(QLatin1String("name")).toString(),
             QStringLiteral("cloud_push_alive"));
    QCOMPARE(lines.at(0).value(QLatin1String("probability")).toInt(), 1);
    const QJsonObject written = lines.at(0).value(QLatin1String("fields")).toObject();
    QCOMPARE(written.size(), 2);
    QCOMPARE(written.value(QLatin1String("count")).toString(), QStringLiteral("3"));
    QCOMPARE(written.value(QLatin1String("text")).toString(), fields.value(QStringLiteral("text")));
    QCOMPARE(lines.at(1).value(QLatin1String("name")).toString(),
             QStringLiteral("cloud_push_connectfail"));
    QCOMPARE(lines.at(1).value(QLatin1String("probability")).toInt(), 100);
    QVERIFY(lines.at(1).value(QLatin1String("fields")).toObject().isEmpty());

    // A new service appends to the same file.
    KDcInfoC again;
    // The first service is still alive here, so two of them write to one file without replacing
    // what is there. The omitted last argument is written as probability 1.
    again.postGeneralEvent(QStringLiteral("third"), {});
    QCOMPARE(readLines(path).size(), 3);
    QCOMPARE(readLines(path).at(2).value(QLatin1String("probability")).toInt(), 1);
}

void tst_KDcInfoC::sinksAndSignal()
{
    KDcInfoC dc;
    // An empty path switches the file off, leaving the sinks and the signal.
    dc.setEventLogPath(QString());
    QList<QString> first;
    QList<int> second;
    // One sink records the name and the other a number made of probability and field count, so
    // between them all three arguments are checked.
    const int firstId = dc.addSink(
        [&first](const QString& name, const QMap<QString, QString>&, int) { first.append(name); });
    const int secondId = dc.addSink([&second](const QString&, const QMap<QString, QString>& fields,
                                              int p) { second.append(p + fields.size()); });
    QVERIFY(firstId != secondId);
    // QSignalSpy stores arguments as QVariant and needs the map type registered before it can
    // record the signal.
    qRegisterMetaType<QMap<QString, QString>>();
    QSignalSpy posted(&dc, &KDcInfoC::eventPosted);
    QVERIFY(posted.isValid());

    const QMap<QString, QString> fields{{QStringLiteral("a"), QStringLiteral("1")}};
    dc.postGeneralEvent(QStringLiteral("e1"), fields, 0, 0, 100);
    QCOMPARE(first, QList<QString>{QStringLiteral("e1")});
    // Probability 100 plus one field makes 101.
    QCOMPARE(second, QList<int>{101});
    QCOMPARE(posted.size(), 1);
    QCOMPARE(posted.at(0).at(0).toString(), QStringLiteral("e1"));
    using Fields = QMap<QString, QString>;
    QCOMPARE(posted.at(0).at(1).value<Fields>(), fields);
    QCOMPARE(posted.at(0).at(2).toInt(), 100);

    dc.removeSink(firstId);
    dc.removeSink(12345); // unknown: nothing happens
    dc.postGeneralEvent(QStringLiteral("e2"), {});
    // After the removal the first sink stays at one call, while the second sink and the signal go
    // on to two.
    QCOMPARE(first.size(), 1);
    QCOMPARE(second.size(), 2);
    QCOMPARE(posted.size(), 2);
}

void tst_KDcInfoC::sinkRemovingItself()
{
    KDcInfoC dc;
    dc.setEventLogPath(QString());
    int calls = 0;
    // The sink needs its own id, which addSink() returns only after the lambda has been built.
    // Capturing the variable by reference solves this, as the sink does not run before the first
    // post.
    int id = 0;
    id = dc.addSink([&](const QString&, const QMap<QString, QString>&, int) {
        // "outer" raises the count to 1 and the sink removes itself, so "nested" and "after" find
        // no sink. If the removal took effect only after the outer post, "nested" would raise the
        // count to 2.
        ++calls;
        dc.removeSink(id);
        // Posting from inside a sink must not deadlock either.
        if (calls == 1) {
            dc.postGeneralEvent(QStringLiteral("nested"), {});
        }
    });
    dc.postGeneralEvent(QStringLiteral("outer"), {});
    dc.postGeneralEvent(QStringLiteral("after"), {});
    QCOMPARE(calls, 1);
}

void tst_KDcInfoC::noFile_data()
{
    QTest::addColumn<bool>("emptyPath");
    QTest::newRow("empty path") << true;
    QTest::newRow("path is a folder") << false;
}

// Without a usable file the event still reaches sinks and the signal.
void tst_KDcInfoC::noFile()
{
    QFETCH(bool, emptyPath);
    KDcInfoC dc;
    // The second row sets an existing folder, which cannot be opened as a file for writing.
    dc.setEventLogPath(emptyPath ? QString() : m_environment->dir());
    // The path is kept as given, even if it turns out to be unusable.
    QCOMPARE(dc.eventLogPath(), emptyPath ? QString() : m_environment->dir());
    int calls = 0;
    dc.addSink([&calls](const QString&, const QMap<QString, QString>&, int) { ++calls; });
    dc.postGeneralEvent(QStringLiteral("e"), {});
    QCOMPARE(calls, 1);
    // An unusable path must not make the service fall back to the default file.
    QVERIFY(
        !QFile::exists(m_environment->dataDir() + QStringLiteral("/Marlowen/host/events.jsonl")));
}

// The event file is capped and rotated: no event line is lost or split, the
// oldest files are dropped past the kept count.
void tst_KDcInfoC::rotated()
{
    KDcInfoC dc;
    const QString path = dc.eventLogPath();
    // A long filler reaches the size cap with few events, and it is compared after reading to
    // detect cut lines.
    const QString filler(4000, QLatin1Char('x'));
    // Enough for the current file, all the kept ones and half a file more, so that at least one
    // old file has to be dropped. With two kept files this would be 3.5 times the cap. Only the
    // filler is counted, so the real amount is larger.
    const qint64 wanted = KDcInfoC::EventLogMaxBytes * (KDcInfoC::EventLogKeptFiles + 1) +
                          KDcInfoC::EventLogMaxBytes / 2;
    int events = 0;
    for (qint64 written = 0; written < wanted; written += filler.size(), ++events) {
        dc.postGeneralEvent(QStringLiteral("e"), {{QStringLiteral("n"), QString::number(events)},
                                                  {QStringLiteral("filler"), filler}});
    }
    // The suffixes end at the kept count; one higher would mean that an old file was renamed
    // instead of dropped.
    QVERIFY(
        !QFile::exists(path + QLatin1Char('.') + QString::number(KDcInfoC::EventLogKeptFiles + 1)));
    QStringList paths;
    // Puts the files in the order of writing: the highest suffix is the oldest, and the file
    // without a suffix is the current one.
    for (int index = KDcInfoC::EventLogKeptFiles; index >= 1; --index) {
        paths.append(path + QLatin1Char('.') + QString::number(index));
    }
    paths.append(path);
    // Negative means not known yet. How many events were dropped depends on the line length, so
    // the first number found sets the start of the sequence.
    int expected = -1;
    for (const QString& each : qAsConst(paths)) {
        QFile file(each);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(each));
        // The cap is inclusive and also holds for files already rotated, so rotation has to come
        // before a line that would exceed it.
        QVERIFY(file.size() <= KDcInfoC::EventLogMaxBytes);
        QVERIFY(file.size() > 0);
        const QList<QJsonObject> lines = readLines(each);
        // readLines() opens the file by itself, so this handle still reads from the start. Equal
        // counts mean that the last line, too, ends with a newline.
        QCOMPARE(file.readAll().count('\n'), lines.size());
        for (const QJsonObject& line : lines) {
            const QJsonObject fields = line.value(QLatin1String("fields")).toObject();
            const int number = fields.value(QLatin1String("n")).toString().toInt();
            if (expected < 0) {
                expected = number;
            }
            // The numbers go on without a gap from one file to the next. A broken line would parse
            // to an empty object and give 0 here.
            QCOMPARE(number, expected);
            QCOMPARE(fields.value(QLatin1String("filler")).toString(), filler);
            ++expected;
        }
    }
    // The loop leaves expected one past the last number read, so equality shows that the newest
    // event is in the files.
    QCOMPARE(expected, events);
}

// The fixture other tests use sees the application's service.
void tst_KDcInfoC::applicationServiceAndCapture()
{
    KCoreApplication* app = KCoreApplication::current();
    QVERIFY(app);
    KDcInfoC* dc = app->getDcInfo();
    QVERIFY(dc);
    {
        // The block ends this capture before the application's service is replaced below.
        EventCapture capture;
        dc->postGeneralEvent(QStringLiteral("cloud_push_appexit"),
                             {{QStringLiteral("k"), QStringLiteral("v")}}, 0, 0, 1);
        dc->postGeneralEvent(QStringLiteral("cloud_push_alive"), {}, 0, 0, 1);
        QCOMPARE(capture.events().size(), 2);
        QCOMPARE(capture.named(QStringLiteral("cloud_push_appexit")).size(), 1);
        QCOMPARE(capture.named(QStringLiteral("cloud_push_appexit"))
                     .at(0)
                     .fields.value(QStringLiteral("k")),
                 QStringLiteral("v"));
        // Clearing drops the recorded events and leaves the service itself untouched.
        capture.clear();
        QVERIFY(capture.events().isEmpty());
    }
    // Replaced or removed, the getter follows.
    KDcInfoC replacement;
    // The replacement is a local object, so the application has to give it up before the case
    // returns.
    app->setDcInfo(&replacement);
    QCOMPARE(app->getDcInfo(), &replacement);
    app->setDcInfo(nullptr);
    QVERIFY(!app->getDcInfo());
    {
        EventCapture capture; // no service: captures nothing, and does not crash
        QVERIFY(capture.events().isEmpty());
    }
    app->restoreDefaultServices();
    QCOMPARE(app->getDcInfo(), dc);
}

CLOUDNOTIFY_TEST_MAIN(tst_KDcInfoC)
#include "tst_kdcinfoc.moc"
