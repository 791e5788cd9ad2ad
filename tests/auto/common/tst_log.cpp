// SPDX-License-Identifier: Apache-2.0
#include "common/log.h"

#include "logcapture.h"
#include "qtmessagecapture.h"
#include "testmain.h"

#include "host/klumcloudsettings.h"
#include "protocol/kudpmessage.h"

#include <QLoggingCategory>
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
    // Qt Test runs this once before the other functions. routing_data(),
    // belowThresholdNotEvaluated() and thresholdKeptAfterChange() choose their expectations from
    // the two members it fills.
    void initTestCase();

    // Qt Test calls a slot ending in _data first, then runs the slot of the same name once for
    // each row it added.
    void qualifiedName_data();
    void qualifiedName();
    void lineFormat_data();
    void lineFormat();
    void macroLine();
    void routing_data();
    void routing();
    void belowThresholdNotEvaluated();
    void items();
    // Slots run in the order declared here. This one changes the stored setting, so the functions
    // after it ask logThreshold() what applies and do not look at the settings.
    void thresholdKeptAfterChange();
    void categoryNames();
    void categoryRules_data();
    void categoryRules();
    void librarySourceInItsLayer_data();
    void librarySourceInItsLayer();
    void environmentRules_data();
    void environmentRules();
    // Runs after each function and after each data row, also when a check failed and returned
    // early, so filter rules do not leak from one row into the next.
    void cleanup();

private:
    // The stored level as text, compared with "8" and "abc". It has a meaning only while
    // m_hasStored is true.
    QByteArray m_stored;
    // Tells "nothing stored", where the default of 5 applies, from a stored value that is no
    // number, which counts as 0.
    bool m_hasStored = false;
};

void tst_Log::initTestCase()
{
    // The test main stored it before the first line was logged.
    const KLUMCloudSettings settings;
    // thresholdKeptAfterChange() writes under this same key, so the two strings must stay equal.
    const QString key = QStringLiteral("usercenter/velalog/nvo_log_level");
    m_hasStored = settings.contains(key);
    // The value is taken as text, because "abc" has to remain visible as such. A conversion to a
    // number here would make it look like a stored 0.
    m_stored = settings.value(key).toString().toLatin1();
    qInfo("stored log level: %s", m_hasStored ? m_stored.constData() : "(none)");
}

// The inputs have the form that the compiler gives a function's full signature. What is expected
// is the name alone: no return type, no parameter list and nothing after it, such as const.
void tst_Log::qualifiedName_data()
{
    QTest::addColumn<QByteArray>("pretty");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("method") << QByteArray("void cloud_notify::KCloudNotifyManager::login(const "
                                          "cloud_notify::LoginInfo&)")
                            << QByteArray("cloud_notify::KCloudNotifyManager::login");
    // A constructor has no return type, so the name begins at the first character and there is no
    // space to look for in front of it.
    QTest::newRow("constructor") << QByteArray("cloud_notify::KConnection::KConnection(QObject*)")
                                 << QByteArray("cloud_notify::KConnection::KConnection");
    // The return type has a space inside its angle brackets. Cutting at the first space would
    // leave "QString> cloud_notify::KFoo::fields", so the space that counts is the one before the
    // name.
    QTest::newRow("template return")
        << QByteArray("QMap<QString, QString> cloud_notify::KFoo::fields() const")
        << QByteArray("cloud_notify::KFoo::fields");
    // A lambda is reported under the method that holds it: both "()" and "::<lambda()>" go, and
    // two lambdas in one method get the same name.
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
    // Text like %1 is what QString::arg() replaces. If the line were built by arg() calls that
    // come after the message is put in, these markers would be filled in and the row would fail.
    QTest::newRow("placeholders stay")
        << QByteArray("ns::K::f") << 7 << QStringLiteral("%1 %2 100% done")
        << QStringLiteral("<ns::K::f #7>[%1 %2 100% done]");
    QTest::newRow("empty message")
        << QByteArray("ns::K::f") << 0 << QString() << QStringLiteral("<ns::K::f #0>[]");
    // The bytes c3 a4 are the UTF-8 form of U+00E4. Read as Latin-1 they would become two
    // characters, so this row fixes the decoding of the function name.
    QTest::newRow("utf-8 name") << QByteArray("ns::K\xc3\xa4::f") << 3 << QStringLiteral("x")
                                << (QStringLiteral("<ns::K") + QChar(0xe4) +
                                    QStringLiteral("::f #3>[x]"));
    // D83D and DE00 form one valid character and stay. The DC00 after them has no partner and
    // comes out as the replacement character U+FFFD. The negative line number keeps its sign.
    QTest::newRow("surrogate pair and lone surrogate")
        << QByteArray("ns::K::f") << -12
        << (QStringLiteral("a") + QChar(0xD83D) + QChar(0xDE00) + QChar(0xDC00) +
            QStringLiteral("b"))
        << (QStringLiteral("<ns::K::f #-12>[a") + QChar(0xD83D) + QChar(0xDE00) + QChar(0xFFFD) +
            QStringLiteral("b]"));
    // Brackets in the message are not escaped, so a reader of the log cannot take the first "]" as
    // the end of the message.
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
    // A failed QCOMPARE returns from the function, so at(0) below is not reached with an empty
    // list.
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
    // The brace lists below fill the members in this order: error, warning, info, debug. An empty
    // string stands for a level that is not written.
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
        // A skip in the data function skips routing() as a whole, so a run with another stored
        // level does not fail here for want of expectations.
        QSKIP("no expectations for this stored level");
    }
    // A level is written when it is one of these four and not above the threshold. With the
    // default of 5, levels 0, 4 and 5 pass and 8 does not; with 0, from "abc", just level 0
    // passes.
    QTest::newRow("error (0)") << 0 << expected.error;
    QTest::newRow("warning (4)") << 4 << expected.warning;
    QTest::newRow("info (5)") << 5 << expected.info;
    QTest::newRow("debug (8)") << 8 << expected.debug;
    // Other level values are never written, whatever the threshold.
    QTest::newRow("level 1") << 1 << none;
    // Level 6 is below a threshold of 8 and still gives no line, so comparing with the threshold
    // is not enough: the value must also be one of the known levels.
    QTest::newRow("level 6") << 6 << none;
    QTest::newRow("level 7") << 7 << none;
    QTest::newRow("level 9") << 9 << none;
    QTest::newRow("level -1") << -1 << none;
}

void tst_Log::routing()
{
    QFETCH(int, level);
    QFETCH(QString, expectedLevel);

    // Both captures have to exist before the call. One holds the lines given to the logger, the
    // other what arrives at Qt's message handler, and one call can show up in both.
    LogCapture capture;
    QtMessageCapture qtMessages;
    cloud_notify::writeLog(level, QStringLiteral("routed"), 11, "ns::K::route");
    const auto lines = capture.lines();
    // Warnings and errors the threshold lets through reach Qt's message
    // handler as well, in the logger's category.
    const auto handed = qtMessages.messages();
    // An info or debug line, and a level that is not written, must leave Qt's handler without a
    // message; that is the else branch.
    if (expectedLevel == QLatin1String("Error") || expectedLevel == QLatin1String("Warning")) {
        QCOMPARE(handed.size(), 1);
        // An error arrives as a critical message, not as a fatal one, which would end the process.
        QCOMPARE(handed.at(0).type,
                 expectedLevel == QLatin1String("Error") ? QtCriticalMsg : QtWarningMsg);
        QCOMPARE(handed.at(0).text, QStringLiteral("VevavIvodOVA <ns::K::route #11>[routed]"));
    } else {
        QVERIFY(handed.isEmpty());
    }
    if (expectedLevel.isEmpty()) {
        // value(0) gives a default object when the list is empty, where at(0) would assert, so the
        // failure text can be built in either case.
        QVERIFY2(lines.isEmpty(), qPrintable(lines.value(0).level));
        return;
    }
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines.at(0).level, expectedLevel);
    QCOMPARE(lines.at(0).module, QStringLiteral("VevavIvodOVA"));
    QCOMPARE(lines.at(0).message, QStringLiteral("<ns::K::route #11>[routed]"));

    // The wrappers take the same way.
    capture.clear();
    // Just the levels with a wrapper called here are repeated. An error has no case and leaves
    // through default, with its line already checked above.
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
    // The capture was cleared before the switch, so a count of 1 is the wrapper's own line and not
    // the one from writeLog().
    QCOMPARE(capture.lines().size(), 1);
    QCOMPARE(capture.lines().at(0).level, expectedLevel);
}

// Below the threshold the message expression is not evaluated.
void tst_Log::belowThresholdNotEvaluated()
{
    LogCapture capture;
    // The counter makes evaluation visible: building the message has a side effect, so a macro
    // that built the text first and dropped it later would be caught even though no line appears.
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
    // Evaluations and lines must agree. With the default threshold CN_DEBUG skips its argument and
    // the other three build theirs, which gives 3 and 3.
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
    // CN_ITEM gives the text of its argument, "=" and the value. The argument can be an
    // expression, as name.size() shows, and a bool is printed as 1. CN_ERROR is used so that the
    // line passes at each stored level.
    CN_ERROR(CN_ITEM(reqId) % QStringLiteral(", ") % CN_ITEM(type) % QStringLiteral(", ") %
             CN_ITEM(m_initFlag) % QStringLiteral(", ") % CN_ITEM(name.size()));
    QCOMPARE(capture.messages().size(), 1);
    // Just the end is compared, since the start of the line holds the number of the source line.
    QVERIFY(capture.messages().at(0).endsWith(
        QStringLiteral(">[reqId=42, type=-7, m_initFlag=1, name.size()=1]")));
}

// A new stored value does not apply until the next process.
void tst_Log::thresholdKeptAfterChange()
{
    // This call alone does not show when the threshold was read. The comparison after the setting
    // has changed does.
    const int before = cloud_notify::logThreshold();
    QCOMPARE(before, !m_hasStored ? 5 : m_stored == "8" ? 8 : 0);
    {
        KLUMCloudSettings settings;
        // The new value is chosen to give another result if it were read again. A threshold of 8
        // would drop to 0 and lose both lines below; 5 or 0 would rise to 8 and let both through.
        settings.setValue(QStringLiteral("usercenter/velalog/nvo_log_level"),
                          before == 8 ? QStringLiteral("0") : QStringLiteral("8"));
    }
    LogCapture capture;
    CN_DEBUG(QStringLiteral("after change"));
    CN_INFO(QStringLiteral("after change"));
    QCOMPARE(cloud_notify::logThreshold(), before);
    // Debug and info make 2 lines at 8, info alone makes 1 at 5, and at 0 neither is written.
    QCOMPARE(capture.lines().size(), before == 8 ? 2 : (before >= 5 ? 1 : 0));
}

namespace {

using CategoryFunction = const QLoggingCategory& (*)();

struct NamedCategory
{
    const char* name;
    CategoryFunction function;
};

// The names are written out here and not taken from the functions, so categoryNames() notices a
// category that was renamed. A new category needs a row here to be checked and to be found by
// categoryNamed().
const NamedCategory kCategories[] = {
    {"vevavivodova.common", cloud_notify::logcategory::common},
    {"vevavivodova.protocol", cloud_notify::logcategory::protocol},
    {"vevavivodova.crypto", cloud_notify::logcategory::crypto},
    {"vevavivodova.report", cloud_notify::logcategory::report},
    {"vevavivodova.discovery", cloud_notify::logcategory::discovery},
    {"vevavivodova.channel", cloud_notify::logcategory::channel},
    {"vevavivodova.tcp", cloud_notify::logcategory::tcp},
    {"vevavivodova.udp", cloud_notify::logcategory::udp},
    {"vevavivodova.udp.verbose", cloud_notify::logcategory::udpVerbose},
    {"vevavivodova.manager", cloud_notify::logcategory::manager},
};

// Compares the whole name, so "vevavivodova.udp" does not find the verbose category. An unknown
// name gives a null pointer, which callers check before use.
CategoryFunction categoryNamed(const QByteArray& name)
{
    for (const NamedCategory& category : kCategories) {
        if (name == category.name) {
            return category.function;
        }
    }
    return nullptr;
}

// Rules as QT_LOGGING_RULES gives them, separated by ';', for
// QLoggingCategory::setFilterRules(), which takes one a line.
void setRules(QString rules)
{
    // The parameter is a copy because replace() changes the string in place.
    // "a.debug=false;b.debug=true" becomes two lines in the same order, and the order counts:
    // where two rules match, the later one wins.
    QLoggingCategory::setFilterRules(rules.replace(QLatin1Char(';'), QLatin1Char('\n')));
}

// Gives the names in which LogCapture reports a level. A value outside the four levels would also
// come out as "Debug", so pass just those.
QString levelName(int level)
{
    switch (level) {
    case cloud_notify::LogError:
        return QStringLiteral("Error");
    case cloud_notify::LogWarning:
        return QStringLiteral("Warning");
    case cloud_notify::LogInfo:
        return QStringLiteral("Info");
    default:
        return QStringLiteral("Debug");
    }
}

} // namespace

// Every layer has its own category, under the documented name, taking every
// message type while no rule says otherwise.
void tst_Log::categoryNames()
{
    QSet<QByteArray> seen;
    for (const NamedCategory& category : kCategories) {
        const QLoggingCategory& c = category.function();
        QCOMPARE(QByteArray(c.categoryName()), QByteArray(category.name));
        QVERIFY(&c == &category.function()); // one object per category
        QVERIFY(c.isDebugEnabled() && c.isInfoEnabled() && c.isWarningEnabled() &&
                c.isCriticalEnabled());
        seen.insert(category.name);
    }
    // A name that appears twice in the table is stored once in the set, which makes the set
    // smaller than the table.
    QCOMPARE(seen.size(), int(std::size(kCategories)));
}

// Rules (as QT_LOGGING_RULES or QLoggingCategory::setFilterRules give them)
// x level x category: whether the category takes the line. A line is written
// when the category and the threshold take it, with the text it has without
// categories; otherwise its message is not even evaluated.
void tst_Log::categoryRules_data()
{
    QTest::addColumn<QString>("rules");
    QTest::addColumn<QByteArray>("category");
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("taken");

    using namespace cloud_notify;
    const QString none;
    // Four levels and two categories give eight rows. They show that without rules the category
    // holds nothing back and the threshold alone decides.
    for (const int level : {LogError, LogWarning, LogInfo, LogDebug}) {
        for (const char* category : {"vevavivodova.tcp", "vevavivodova.udp.verbose"}) {
            QTest::addRow("no rules, %s, level %d", category, level)
                << none << QByteArray(category) << level << true;
        }
    }

    // Without a wildcard a rule fits one exact category, and its last part names one message type.
    // Info lines of udp and debug lines of udp.verbose are therefore untouched.
    const QString udpDebugOff = QStringLiteral("vevavivodova.udp.debug=false");
    QTest::newRow("udp debug off: udp debug")
        << udpDebugOff << QByteArray("vevavivodova.udp") << int(LogDebug) << false;
    QTest::newRow("udp debug off: udp info")
        << udpDebugOff << QByteArray("vevavivodova.udp") << int(LogInfo) << true;
    QTest::newRow("udp debug off: tcp debug")
        << udpDebugOff << QByteArray("vevavivodova.tcp") << int(LogDebug) << true;
    // The verbose lines are a category of their own.
    QTest::newRow("udp debug off: udp.verbose debug")
        << udpDebugOff << QByteArray("vevavivodova.udp.verbose") << int(LogDebug) << true;

    // The star after "udp" fits each name that begins so, which brings in udp.verbose as well as
    // udp itself.
    const QString udpAllDebugOff = QStringLiteral("vevavivodova.udp*.debug=false");
    QTest::newRow("udp* debug off: udp.verbose debug")
        << udpAllDebugOff << QByteArray("vevavivodova.udp.verbose") << int(LogDebug) << false;
    QTest::newRow("udp* debug off: udp debug")
        << udpAllDebugOff << QByteArray("vevavivodova.udp") << int(LogDebug) << false;
    QTest::newRow("udp* debug off: udp warning")
        << udpAllDebugOff << QByteArray("vevavivodova.udp") << int(LogWarning) << true;

    // The general rule has to come first. In the other order the wildcard would be the last match
    // for tcp and turn its debug lines off again.
    const QString onlyTcp =
        QStringLiteral("vevavivodova.*.debug=false;vevavivodova.tcp.debug=true");
    QTest::newRow("only tcp: tcp debug")
        << onlyTcp << QByteArray("vevavivodova.tcp") << int(LogDebug) << true;
    QTest::newRow("only tcp: udp debug")
        << onlyTcp << QByteArray("vevavivodova.udp") << int(LogDebug) << false;
    QTest::newRow("only tcp: manager debug")
        << onlyTcp << QByteArray("vevavivodova.manager") << int(LogDebug) << false;
    QTest::newRow("only tcp: udp.verbose debug")
        << onlyTcp << QByteArray("vevavivodova.udp.verbose") << int(LogDebug) << false;
    QTest::newRow("only tcp: manager info")
        << onlyTcp << QByteArray("vevavivodova.manager") << int(LogInfo) << true;

    // Rules switch single message types and are no threshold: with info off, both the more severe
    // warnings and the less severe debug lines still pass.
    const QString tcpInfoOff = QStringLiteral("vevavivodova.tcp.info=false");
    QTest::newRow("tcp info off: tcp info")
        << tcpInfoOff << QByteArray("vevavivodova.tcp") << int(LogInfo) << false;
    QTest::newRow("tcp info off: tcp warning")
        << tcpInfoOff << QByteArray("vevavivodova.tcp") << int(LogWarning) << true;
    QTest::newRow("tcp info off: tcp debug")
        << tcpInfoOff << QByteArray("vevavivodova.tcp") << int(LogDebug) << true;

    // Errors are critical messages.
    QTest::newRow("crypto critical off: crypto error")
        << QStringLiteral("vevavivodova.crypto.critical=false") << QByteArray("vevavivodova.crypto")
        << int(LogError) << false;
    QTest::newRow("crypto warning off: crypto error")
        << QStringLiteral("vevavivodova.crypto.warning=false") << QByteArray("vevavivodova.crypto")
        << int(LogError) << true;
    // A rule without a message type at its end applies to all types, errors included.
    QTest::newRow("all off: report error")
        << QStringLiteral("vevavivodova.*=false") << QByteArray("vevavivodova.report")
        << int(LogError) << false;

    // The rule that keeps warnings from Qt's message handler is about the
    // host logger's category: the line is still written.
    QTest::newRow("host logger's category: discovery warning")
        << QStringLiteral("vevavivodova.warning=false") << QByteArray("vevavivodova.discovery")
        << int(LogWarning) << true;
    // A host that turns every debug message off turns the library's off too.
    QTest::newRow("every debug off: channel debug")
        << QStringLiteral("*.debug=false") << QByteArray("vevavivodova.channel") << int(LogDebug)
        << false;
    QTest::newRow("every debug off: common info")
        << QStringLiteral("*.debug=false") << QByteArray("vevavivodova.common") << int(LogInfo)
        << true;
}

void tst_Log::categoryRules()
{
    QFETCH(QString, rules);
    QFETCH(QByteArray, category);
    QFETCH(int, level);
    QFETCH(bool, taken);

    const CategoryFunction categoryOf = categoryNamed(category);
    // categoryOf is called by the macro below, so a mistyped name in a row must stop here and not
    // end in a call through a null pointer.
    QVERIFY(categoryOf);
    setRules(rules);

    LogCapture capture;
    QtMessageCapture qtMessages; // warnings and errors handed to Qt stay here
    int evaluated = 0;
    // The counted part sits in the middle of the message expression, so the text check below also
    // shows that its result lands in the right place.
    auto count = [&evaluated] {
        ++evaluated;
        return QStringLiteral(" msgType:");
    };
    // The value does not fit in 32 bits, so the full digits in the expected text show that
    // logNumber() does not cut it short.
    const quint64 msgId = 1609459200000001ull;
    // As in macroLine(), the macro call must begin on the next line. It spans several lines, and
    // the expected number is that of its first.
    const int line = __LINE__ + 1;
    CN_LOG_TO(categoryOf, level,
              QStringLiteral("reqId:") % cloud_notify::logNumber(msgId) % count() %
                  cloud_notify::logNumber(4001u));

    // Both filters must agree. A debug line with no rule against it is taken by its category, but
    // at threshold 5 it is still not written, because 8 is above 5.
    const bool written = taken && level <= cloud_notify::logThreshold();
    QCOMPARE(evaluated, written ? 1 : 0);
    const auto lines = capture.lines();
    if (!written) {
        QVERIFY2(lines.isEmpty(), qPrintable(lines.value(0).message));
        return;
    }
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines.at(0).level, levelName(level));
    QCOMPARE(lines.at(0).module, QStringLiteral("VevavIvodOVA"));
    QCOMPARE(lines.at(0).message,
             QStringLiteral("<tst_Log::categoryRules #%1>[reqId:1609459200000001 msgType:4001]")
                 .arg(line));
}

// A library source's lines go to its folder's category, set by the build:
// the protocol layer's "header error" line, an info line.
void tst_Log::librarySourceInItsLayer_data()
{
    QTest::addColumn<QString>("rules");
    QTest::addColumn<bool>("taken");

    QTest::newRow("no rules") << QString() << true;
    QTest::newRow("protocol info off")
        << QStringLiteral("vevavivodova.protocol.info=false") << false;
    // The exception for protocol follows the wildcard, since the later match decides.
    QTest::newRow("only protocol info")
        << QStringLiteral("vevavivodova.*.info=false;vevavivodova.protocol.info=true") << true;
    // This file's own category is another.
    QTest::newRow("common info off") << QStringLiteral("vevavivodova.common.info=false") << true;
    QTest::newRow("udp info off") << QStringLiteral("vevavivodova.udp.info=false") << true;
}

void tst_Log::librarySourceInItsLayer()
{
    QFETCH(QString, rules);
    QFETCH(bool, taken);

    using namespace cloud_notify;
    KUdpMessage sent(protocol::FrameFormat::Plain, 4001, 42, 5);
    KUdpMessage parsed(protocol::FrameFormat::Plain);
    QVERIFY(parsed.parse(sent.serialize()));
    // The rules are set and the capture begins after the round trip through serialize() and
    // parse(), so the one line expected below comes from checkUdpDatagram().
    setRules(rules);

    LogCapture capture;
    // Session 5 where the connection has 7.
    QCOMPARE(protocol::checkUdpDatagram(parsed, 7), protocol::UdpDatagramKind::Rejected);
    const QStringList messages = capture.messages();
    // The datagram is rejected whether or not the line is written. At threshold 0 info lines are
    // dropped, so the list must be empty even in rows where the category takes the line.
    if (!taken || LogInfo > logThreshold()) {
        QVERIFY2(messages.isEmpty(), qPrintable(messages.join(QLatin1Char('\n'))));
        return;
    }
    QCOMPARE(messages.size(), 1);
    // The check stops before the line number, which belongs to the library's source and moves when
    // that is edited.
    QVERIFY2(
        messages.at(0).startsWith(QStringLiteral("<cloud_notify::protocol::checkUdpDatagram #")),
        qPrintable(messages.at(0)));
    QVERIFY2(messages.at(0).contains(QStringLiteral(">[header error magic=")),
             qPrintable(messages.at(0)));
    QVERIFY(messages.at(0).endsWith(QStringLiteral("sessionId=5, connectionSessionId=7]")));
}

// The rules of the README's example in QT_LOGGING_RULES, as a user sets them
// before starting the host: CTest runs this function alone that way
// (tst_log_rules, threshold 8).
void tst_Log::environmentRules_data()
{
    QTest::addColumn<QByteArray>("category");
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("taken");

    using namespace cloud_notify;
    // The wildcard rule turns debug off for each category, and the second rule turns it on again
    // for tcp alone. Info and warning lines are touched by neither.
    QTest::newRow("tcp debug") << QByteArray("vevavivodova.tcp") << int(LogDebug) << true;
    QTest::newRow("udp debug") << QByteArray("vevavivodova.udp") << int(LogDebug) << false;
    QTest::newRow("udp.verbose debug")
        << QByteArray("vevavivodova.udp.verbose") << int(LogDebug) << false;
    QTest::newRow("common debug") << QByteArray("vevavivodova.common") << int(LogDebug) << false;
    QTest::newRow("manager info") << QByteArray("vevavivodova.manager") << int(LogInfo) << true;
    QTest::newRow("udp warning") << QByteArray("vevavivodova.udp") << int(LogWarning) << true;
}

void tst_Log::environmentRules()
{
    QFETCH(QByteArray, category);
    QFETCH(int, level);
    QFETCH(bool, taken);

    // Qt reads this variable when logging starts, so setting it from inside the test would come
    // too late. The text must match exactly, because the rows hold for these rules only.
    if (qgetenv("QT_LOGGING_RULES") != "vevavivodova.*.debug=false;vevavivodova.tcp.debug=true") {
        QSKIP("run by tst_log_rules, with QT_LOGGING_RULES set");
    }
    // At 8 the threshold lets all four levels through, so a missing line below can be put down to
    // the rules alone.
    QCOMPARE(cloud_notify::logThreshold(), 8);
    const CategoryFunction categoryOf = categoryNamed(category);
    QVERIFY(categoryOf);
    LogCapture capture;
    QtMessageCapture qtMessages;
    CN_LOG_TO(categoryOf, level, QStringLiteral("from the environment"));
    QCOMPARE(capture.messages().size(), taken ? 1 : 0);
}

void tst_Log::cleanup()
{
    // An empty string removes the rules set by setRules(). Those from QT_LOGGING_RULES are kept
    // apart by Qt and stay in force, so the rows of environmentRules() after the first still see
    // them.
    QLoggingCategory::setFilterRules(QString());
}

// The threshold is fixed once per process, so this main has to store the --setting value before
// anything is logged; initTestCase() would be too late for it.
CLOUDNOTIFY_TEST_MAIN_WITH_SETTINGS(tst_Log, {})
#include "tst_log.moc"
