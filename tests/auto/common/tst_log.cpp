// SPDX-License-Identifier: Apache-2.0
#include "common/log.h"

#include "logcapture.h"
#include "qtmessagecapture.h"
#include "testmain.h"

#include "host/klumcloudsettings.h"

#include <QtTest>

using cloud_notify::test::LogCapture;
using cloud_notify::test::QtMessageCapture;

// The threshold is read once per process. CTest runs this executable once per
// stored level, given as --setting=usercenter/velalog/nvo_log_level=<value>
// ("8", "abc"); without it nothing is stored.
class tst_Log : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void qualifiedName_data();
    void qualifiedName();
    void lineFormat_data();
    void lineFormat();
    void macroLine();
    void routing_data();
    void routing();
    void belowThresholdNotEvaluated();
    void items();
    void thresholdKeptAfterChange();

private:
    QByteArray m_stored;
    bool m_hasStored = false;
};

void tst_Log::initTestCase()
{
    // The test main stored it before the first line was logged.
    const KLUMCloudSettings settings;
    const QString key = QStringLiteral("usercenter/velalog/nvo_log_level");
    m_hasStored = settings.contains(key);
    m_stored = settings.value(key).toString().toLatin1();
    qInfo("stored log level: %s", m_hasStored ? m_stored.constData() : "(none)");
}

void tst_Log::qualifiedName_data()
{
    QTest::addColumn<QByteArray>("pretty");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("method") << QByteArray("void cloud_notify::KCloudNotifyManager::login(const "
                                          "cloud_notify::LoginInfo&)")
                            << QByteArray("cloud_notify::KCloudNotifyManager::login");
    QTest::newRow("constructor") << QByteArray("cloud_notify::KConnection::KConnection(QObject*)")
                                 << QByteArray("cloud_notify::KConnection::KConnection");
    QTest::newRow("template return")
        << QByteArray("QMap<QString, QString> cloud_notify::KFoo::fields() const")
        << QByteArray("cloud_notify::KFoo::fields");
    QTest::newRow("lambda") << QByteArray("cloud_notify::KFoo::run()::<lambda()>")
                            << QByteArray("cloud_notify::KFoo::run");
    QTest::newRow("free function")
        << QByteArray("int cloud_notify::helper(int)") << QByteArray("cloud_notify::helper");
}

void tst_Log::qualifiedName()
{
    QFETCH(QByteArray, pretty);
    QFETCH(QByteArray, expected);
    QCOMPARE(cloud_notify::detail::qualifiedFunctionName(pretty.constData()), expected);
}

// "<" name " #" line ">[" message "]", with the message taken verbatim.
void tst_Log::lineFormat_data()
{
    QTest::addColumn<QByteArray>("function");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expected");

    QTest::newRow("entrance") << QByteArray("cloud_notify::KCloudNotifyManager::login") << 120
                              << QStringLiteral("entrance")
                              << QStringLiteral("<cloud_notify::KCloudNotifyManager::login #120>"
                                                "[entrance]");
    QTest::newRow("placeholders stay")
        << QByteArray("ns::K::f") << 7 << QStringLiteral("%1 %2 100% done")
        << QStringLiteral("<ns::K::f #7>[%1 %2 100% done]");
    QTest::newRow("empty message")
        << QByteArray("ns::K::f") << 0 << QString() << QStringLiteral("<ns::K::f #0>[]");
    QTest::newRow("utf-8 name") << QByteArray("ns::K\xc3\xa4::f") << 3 << QStringLiteral("x")
                                << (QStringLiteral("<ns::K") + QChar(0xe4) +
                                    QStringLiteral("::f #3>[x]"));
    QTest::newRow("surrogate pair and lone surrogate")
        << QByteArray("ns::K::f") << -12
        << (QStringLiteral("a") + QChar(0xD83D) + QChar(0xDE00) + QChar(0xDC00) +
            QStringLiteral("b"))
        << (QStringLiteral("<ns::K::f #-12>[a") + QChar(0xD83D) + QChar(0xDE00) + QChar(0xFFFD) +
            QStringLiteral("b]"));
    QTest::newRow("brackets in message") << QByteArray("ns::K::f") << 99 << QStringLiteral("a]b[c>")
                                         << QStringLiteral("<ns::K::f #99>[a]b[c>]");
}

void tst_Log::lineFormat()
{
    QFETCH(QByteArray, function);
    QFETCH(int, line);
    QFETCH(QString, message);
    QFETCH(QString, expected);

    LogCapture capture;
    // Errors pass every threshold this suite runs with.
    cloud_notify::writeLog(cloud_notify::LogError, message, line, function.constData());
    const auto lines = capture.lines();
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines.at(0).level, QStringLiteral("Error"));
    QCOMPARE(lines.at(0).module, QStringLiteral("VevavIvodOVA"));
    QCOMPARE(lines.at(0).message, expected);
}

// The macros put in the qualified name of the calling method and the line of
// the call.
void tst_Log::macroLine()
{
    LogCapture capture;
    const int line = __LINE__ + 1;
    CN_ERROR(QStringLiteral("from the macro"));
    const QStringList messages = capture.messages();
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.at(0), QStringLiteral("<tst_Log::macroLine #%1>[from the macro]").arg(line));
}

// Which levels are written and through which logger call, per stored value.
void tst_Log::routing_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("expectedLevel"); // empty: nothing written

    const QString none;
    const QString error = QStringLiteral("Error");
    const QString warning = QStringLiteral("Warning");
    const QString info = QStringLiteral("Info");
    const QString debug = QStringLiteral("Debug");
    struct Expected
    {
        QString error, warning, info, debug;
    } expected;
    if (!m_hasStored) {
        expected = {error, warning, info, none}; // default 5
    } else if (m_stored == "8") {
        expected = {error, warning, info, debug};
    } else if (m_stored == "abc") {
        expected = {error, none, none, none}; // not a number: 0
    } else {
        QSKIP("no expectations for this stored level");
    }
    QTest::newRow("error (0)") << 0 << expected.error;
    QTest::newRow("warning (4)") << 4 << expected.warning;
    QTest::newRow("info (5)") << 5 << expected.info;
    QTest::newRow("debug (8)") << 8 << expected.debug;
    // Other level values are never written, whatever the threshold.
    QTest::newRow("level 1") << 1 << none;
    QTest::newRow("level 6") << 6 << none;
    QTest::newRow("level 7") << 7 << none;
    QTest::newRow("level 9") << 9 << none;
    QTest::newRow("level -1") << -1 << none;
}

void tst_Log::routing()
{
    QFETCH(int, level);
    QFETCH(QString, expectedLevel);

    LogCapture capture;
    QtMessageCapture qtMessages;
    cloud_notify::writeLog(level, QStringLiteral("routed"), 11, "ns::K::route");
    const auto lines = capture.lines();
    // Warnings and errors the threshold lets through reach Qt's message
    // handler as well, in the logger's category.
    const auto handed = qtMessages.messages();
    if (expectedLevel == QLatin1String("Error") || expectedLevel == QLatin1String("Warning")) {
        QCOMPARE(handed.size(), 1);
        QCOMPARE(handed.at(0).type,
                 expectedLevel == QLatin1String("Error") ? QtCriticalMsg : QtWarningMsg);
        QCOMPARE(handed.at(0).text, QStringLiteral("VevavIvodOVA <ns::K::route #11>[routed]"));
    } else {
        QVERIFY(handed.isEmpty());
    }
    if (expectedLevel.isEmpty()) {
        QVERIFY2(lines.isEmpty(), qPrintable(lines.value(0).level));
        return;
    }
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines.at(0).level, expectedLevel);
    QCOMPARE(lines.at(0).module, QStringLiteral("VevavIvodOVA"));
    QCOMPARE(lines.at(0).message, QStringLiteral("<ns::K::route #11>[routed]"));

    // The wrappers take the same way.
    capture.clear();
    switch (level) {
    case 4:
        cloud_notify::logWarning(QStringLiteral("w"), 1, "f");
        break;
    case 5:
        cloud_notify::logInfo(QStringLiteral("i"), 1, "f");
        break;
    case 8:
        cloud_notify::logDebug(QStringLiteral("d"), 1, "f");
        break;
    default:
        return;
    }
    QCOMPARE(capture.lines().size(), 1);
    QCOMPARE(capture.lines().at(0).level, expectedLevel);
}

// Below the threshold the message expression is not evaluated.
void tst_Log::belowThresholdNotEvaluated()
{
    LogCapture capture;
    int evaluated = 0;
    auto message = [&evaluated] {
        ++evaluated;
        return QStringLiteral("counted");
    };
    CN_DEBUG(message());
    CN_INFO(message());
    CN_WARNING(message());
    CN_ERROR(message());
    // Default 5: error, warning, info. "8": all four. "abc": errors only.
    const int shown = !m_hasStored ? 3 : m_stored == "8" ? 4 : 1;
    QCOMPARE(evaluated, shown);
    QCOMPARE(capture.lines().size(), shown);
}

void tst_Log::items()
{
    LogCapture capture;
    const qint64 reqId = 42;
    const int type = -7;
    const bool m_initFlag = true;
    const QString name = QStringLiteral("n");
    CN_ERROR(CN_ITEM(reqId) % QStringLiteral(", ") % CN_ITEM(type) % QStringLiteral(", ") %
             CN_ITEM(m_initFlag) % QStringLiteral(", ") % CN_ITEM(name.size()));
    QCOMPARE(capture.messages().size(), 1);
    QVERIFY(capture.messages().at(0).endsWith(
        QStringLiteral(">[reqId=42, type=-7, m_initFlag=1, name.size()=1]")));
}

// A new stored value does not apply until the next process.
void tst_Log::thresholdKeptAfterChange()
{
    const int before = cloud_notify::logThreshold();
    QCOMPARE(before, !m_hasStored ? 5 : m_stored == "8" ? 8 : 0);
    {
        KLUMCloudSettings settings;
        settings.setValue(QStringLiteral("usercenter/velalog/nvo_log_level"),
                          before == 8 ? QStringLiteral("0") : QStringLiteral("8"));
    }
    LogCapture capture;
    CN_DEBUG(QStringLiteral("after change"));
    CN_INFO(QStringLiteral("after change"));
    QCOMPARE(cloud_notify::logThreshold(), before);
    QCOMPARE(capture.lines().size(), before == 8 ? 2 : (before >= 5 ? 1 : 0));
}

CLOUDNOTIFY_TEST_MAIN_WITH_SETTINGS(tst_Log, {})
#include "tst_log.moc"
