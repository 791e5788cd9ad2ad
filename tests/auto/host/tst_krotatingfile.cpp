// SPDX-License-Identifier: Apache-2.0
#include "host/krotatingfile.h"

#include "isolatedenvironment.h"
#include "testmain.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <memory>

using cloud_notify::test::IsolatedEnvironment;

namespace {

QByteArray fileText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// "<number> " and filler up to `length` bytes with the new line.
QByteArray numberedLine(int number, int length)
{
    QByteArray line = QByteArray::number(number) + ' ';
    line.append(QByteArray(qMax(0, length - line.size() - 1), 'x'));
    line.append('\n');
    return line;
}

} // namespace

class tst_KRotatingFile : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void rotation_data();
    void rotation();
    void lineLongerThanCap();
    void openFailure();

private:
    std::unique_ptr<IsolatedEnvironment> m_environment;
};

void tst_KRotatingFile::init()
{
    m_environment = std::make_unique<IsolatedEnvironment>();
}

void tst_KRotatingFile::cleanup()
{
    m_environment.reset();
}

// Lines written one by one or in batches of several end up whole, in order,
// in the current file and the kept rotated files; no file passes the cap and
// the oldest lines are the ones dropped.
void tst_KRotatingFile::rotation_data()
{
    QTest::addColumn<int>("cap");
    QTest::addColumn<int>("kept");
    QTest::addColumn<int>("lineLength");
    QTest::addColumn<int>("linesPerWrite");
    QTest::addColumn<int>("lines");

    QTest::newRow("below the cap") << 1000 << 3 << 10 << 1 << 50;
    QTest::newRow("exactly the cap") << 1000 << 3 << 10 << 4 << 100;
    QTest::newRow("one line past the cap") << 1000 << 3 << 10 << 1 << 101;
    QTest::newRow("line by line") << 1000 << 3 << 30 << 1 << 500;
    QTest::newRow("batches split between files") << 1000 << 3 << 30 << 7 << 500;
    QTest::newRow("one kept file") << 1000 << 1 << 30 << 5 << 200;
    QTest::newRow("none kept") << 1000 << 0 << 30 << 3 << 200;
    QTest::newRow("uneven lines") << 999 << 2 << 47 << 11 << 400;
}

void tst_KRotatingFile::rotation()
{
    QFETCH(int, cap);
    QFETCH(int, kept);
    QFETCH(int, lineLength);
    QFETCH(int, linesPerWrite);
    QFETCH(int, lines);

    const QString path = m_environment->stateDir() + QStringLiteral("/made/on/open/test.log");
    KRotatingFile file(cap, kept);
    file.setPath(path);
    QCOMPARE(file.path(), path);
    QVERIFY(!file.isOpen());
    for (int first = 0; first < lines; first += linesPerWrite) {
        QByteArray batch;
        for (int i = first; i < qMin(lines, first + linesPerWrite); ++i) {
            batch.append(numberedLine(i, lineLength));
        }
        QVERIFY(file.write(batch.constData(), batch.size()));
    }
    QVERIFY(file.isOpen());

    // Oldest first: "<path>.<kept>" ... "<path>.1", then the current file.
    QStringList paths;
    for (int index = kept; index >= 1; --index) {
        if (QFile::exists(KRotatingFile::rotatedPath(path, index))) {
            paths.append(KRotatingFile::rotatedPath(path, index));
        }
    }
    paths.append(path);
    QVERIFY(!QFile::exists(KRotatingFile::rotatedPath(path, kept + 1)));

    const int total = lines * lineLength;
    const bool rotated = total > cap;
    QCOMPARE(paths.size() > 1, rotated && kept > 0);
    int expected = -1;
    for (const QString& each : qAsConst(paths)) {
        const QByteArray text = fileText(each);
        QVERIFY2(text.size() <= cap, qPrintable(each));
        QVERIFY2(text.isEmpty() || text.endsWith('\n'), qPrintable(each));
        const QList<QByteArray> fileLines = text.split('\n');
        for (int i = 0; i + 1 < fileLines.size(); ++i) {
            const QByteArray line = fileLines.at(i) + '\n';
            const int number = line.left(line.indexOf(' ')).toInt();
            if (expected < 0) {
                expected = number;
            }
            QCOMPARE(number, expected);
            QCOMPARE(line, numberedLine(number, lineLength));
            ++expected;
        }
    }
    // Nothing after the newest line is missing; before the oldest kept one
    // only what whole dropped files held.
    QCOMPARE(expected, lines);
    if (!rotated) {
        QCOMPARE(fileText(path).size(), total);
    }
}

// A line longer than the cap is not split or dropped: it gets a file alone.
void tst_KRotatingFile::lineLongerThanCap()
{
    const QString path = m_environment->stateDir() + QStringLiteral("/long.log");
    KRotatingFile file(100, 2);
    file.setPath(path);
    const QByteArray small = numberedLine(1, 40);
    const QByteArray large = numberedLine(2, 250);
    const QByteArray after = numberedLine(3, 40);
    QVERIFY(file.write(small.constData(), small.size()));
    const QByteArray both = large + after;
    QVERIFY(file.write(both.constData(), both.size()));
    QCOMPARE(fileText(KRotatingFile::rotatedPath(path, 2)), small);
    QCOMPARE(fileText(KRotatingFile::rotatedPath(path, 1)), large);
    QCOMPARE(fileText(path), after);
}

// An open that fails is not tried again per write; a new path is.
void tst_KRotatingFile::openFailure()
{
    KRotatingFile file(100, 2);
    QVERIFY(!file.write("x\n", 2)); // no path
    QVERIFY(!file.openFailed());

    file.setPath(m_environment->stateDir()); // a folder
    QVERIFY(!file.write("x\n", 2));
    QVERIFY(file.openFailed());
    QVERIFY(!file.errorString().isEmpty());
    QVERIFY(!file.write("x\n", 2));
    QVERIFY(!file.isOpen());

    const QString path = m_environment->stateDir() + QStringLiteral("/ok.log");
    file.setPath(path);
    QVERIFY(!file.openFailed());
    QVERIFY(file.write("x\n", 2));
    QCOMPARE(fileText(path), QByteArray("x\n"));
}

CLOUDNOTIFY_TEST_MAIN(tst_KRotatingFile)
#include "tst_krotatingfile.moc"
