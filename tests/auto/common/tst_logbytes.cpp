// SPDX-License-Identifier: Apache-2.0
#include "common/log.h"

#include "qtmessagecapture.h"
#include "testmain.h"
#include "testsettings.h"

#include "host/kxloggerlite.h"

#include <QtTest>

#include <limits>

using cloud_notify::test::QtMessageCapture;

// The exact bytes of the log: a fixed sequence of lines at every level, through
// the macros and through writeLog, goes to a log file, to a sink and to Qt's
// message handler, and all three are compared with data/loglines.golden (the
// file's timestamps are checked for their form and replaced by "<time>").
// A change of the golden file is a change of what hosts and users read.
class tst_LogBytes : public QObject
{
    Q_OBJECT
private slots:
    void linesByteIdentical();
    void builderAsItsString();
};

namespace {

QString fromUnits(std::initializer_list<char16_t> units)
{
    QString text;
    for (const char16_t unit : units) {
        text.append(QChar(unit));
    }
    return text;
}

struct Sample
{
    void run();
};

} // namespace

// The source lines below are part of the expected output: they are pinned.
#line 1000
void Sample::run()
{
    using namespace cloud_notify;
    const quint64 msgId = 18446744073709551615ull;
    const quint32 msgType = 4001;
    const bool flag = true;
    const int negative = -2147483647 - 1;
    const QString host = QStringLiteral("push.example.test");
    CN_DEBUG(QStringLiteral("entrance"));
    CN_DEBUG(QStringLiteral("entrance."));
    CN_INFO(QStringLiteral("reqId:") % QString::number(msgId) % QStringLiteral(" msgType:") %
            QString::number(msgType));
    CN_INFO(CN_ITEM(msgId) % QStringLiteral(", ") % CN_ITEM(msgType));
    CN_INFO(CN_ITEM(flag) % QStringLiteral(", ") % CN_ITEM(negative) % QStringLiteral(", ") %
            CN_ITEM(host));
    CN_WARNING(QStringLiteral("the peer takes nothing, reading paused, ") % CN_ITEM(msgType));
    CN_ERROR(QStringLiteral("an error line"));
    CN_INFO(QString());
    CN_INFO(QStringLiteral("Latin-1 caf\u00e9, CJK \u4e2d\u6587, emoji ") +
            fromUnits({0xD83D, 0xDE00}));
    CN_INFO(QStringLiteral("lone high ") + fromUnits({0xD800}) + QStringLiteral(" lone low ") +
            fromUnits({0xDC00}) + QStringLiteral(" high at end ") + fromUnits({0xDBFF}));
    CN_DEBUG(QStringLiteral("tab\tnewline\nnul") + QChar(0) + QStringLiteral("end"));
    CN_INFO(QString(300, QLatin1Char('x')));
    CN_LOG(3, QStringLiteral("level 3 is dropped"));
    CN_LOG(9, QStringLiteral("level 9 is dropped"));
    CN_INFO(QLatin1String("a latin-1 string ") + QLatin1Char('#') + QString::number(1.5));
    [] { CN_DEBUG(QStringLiteral("from a lambda")); }();

    writeLog(LogInfo, QStringLiteral("plain"), 0, "cloud_notify::KFoo::bar");
    writeLog(LogWarning, QStringLiteral("negative line"), -12, "cloud_notify::KFoo::bar");
    writeLog(LogError, QStringLiteral("big line"), 2147483647, "ns::f");
    writeLog(LogDebug, QStringLiteral("no function"), 7, nullptr);
    writeLog(LogDebug, QStringLiteral("empty function"), 7, "");
    writeLog(LogInfo, QStringLiteral("utf-8 function"), 8, "ns::caf\xc3\xa9::\xe4\xb8\xad");
    writeLog(LogInfo, QStringLiteral("bad utf-8 function"), 9, "ns::\xff\xfe::x\xc3");
    writeLog(6, QStringLiteral("level 6 is dropped"), 10, "ns::f");
    logDebug(QStringLiteral("logDebug"), 11, "ns::g");
    logInfo(QStringLiteral("logInfo"), 12, "ns::g");
    logWarning(QStringLiteral("logWarning"), 13, "ns::g");
}
#line 87 "tst_logbytes.cpp"

void tst_LogBytes::linesByteIdentical()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("lines.log"));
    QByteArray sinkText;
    KxLoggerLite::setSink(
        [&sinkText](const QString& level, const QString& module, const QString& message) {
            sinkText += level.toUtf8() + '|' + module.toUtf8() + '|' + message.toUtf8() + "\n";
        });
    QByteArray qtText;
    {
        QtMessageCapture capture;
        KxLoggerLite::setOutput(false, path);
        Sample().run();
        KxLoggerLite::flush();
        KxLoggerLite::setSink(nullptr);
        KxLoggerLite::setDefaultOutput();
        for (const QtMessageCapture::Message& message : capture.messages()) {
            qtText += QByteArray::number(int(message.type)) + '|' + message.text.toUtf8() + "\n";
        }
    }

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray written = file.readAll();
    // Every line starts with "yyyy-MM-ddThh:mm:ss.zzz "; a message may hold a
    // '\n', so the stamp is looked for at the start of each piece.
    const QRegularExpression stamp(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3} "
                       "(Debug|Info|Warning|Error) VevavIvodOVA "));
    QByteArray stripped;
    int stamps = 0;
    for (const QByteArray& piece : written.split('\n')) {
        if (stamp.match(QString::fromLatin1(piece.left(48))).hasMatch()) {
            ++stamps;
            stripped += "<time>" + piece.mid(23) + '\n';
        } else {
            stripped += piece + '\n';
        }
    }
    stripped.chop(1);

    const QByteArray actual = "[file]\n" + stripped + "[sink]\n" + sinkText + "[qt]\n" + qtText;
    QCOMPARE(stamps, int(sinkText.count("|VevavIvodOVA|")));

    QFile golden(QStringLiteral(CLOUDNOTIFY_TEST_DATA_DIR "/loglines.golden"));
    const QByteArray expected = golden.open(QIODevice::ReadOnly) ? golden.readAll() : QByteArray();
    if (actual != expected) {
        QFile out(QStringLiteral("loglines.actual"));
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            out.write(actual);
            qWarning("the lines written are in %s", qPrintable(QFileInfo(out).absoluteFilePath()));
        }
    }
    QCOMPARE(actual, expected);
}

// A string builder expression is written piece by piece; the line must be the
// one its QString would give, pieces that split a surrogate pair and numbers
// included.
void tst_LogBytes::builderAsItsString()
{
    QStringList messages;
    KxLoggerLite::setOutput(false);
    KxLoggerLite::setSink([&messages](const QString&, const QString&, const QString& message) {
        messages.append(message.mid(message.indexOf(QLatin1String(">["))));
    });
    const QString high = fromUnits({0xD83D});
    const QString low = fromUnits({0xDE00});
    const QLatin1String latin("caf\xe9");
    int cases = 0;
    const auto both = [&](const auto& builder) {
        CN_INFO(builder);
        CN_INFO(QString(builder));
        ++cases;
    };
    both(high % low);
    both(QStringLiteral("a") % high % low % QStringLiteral("b"));
    both(QStringLiteral("a") % QChar(0xD83D) % QChar(0xDE00));
    both(high % cloud_notify::logNumber(5));
    both(high % latin);
    both(latin % high);
    both(QStringLiteral("x") % high);
    both(low % high % high % low);
    both(QStringLiteral("n=") % cloud_notify::logNumber(std::numeric_limits<qint64>::min()) %
         QLatin1Char(' ') % cloud_notify::logNumber(std::numeric_limits<qint64>::max()) %
         QLatin1Char(' ') % cloud_notify::logNumber(quint8(200)) % QLatin1Char(' ') %
         cloud_notify::logNumber(short(-5)) % QLatin1Char(' ') % cloud_notify::logNumber(0));
    both(QStringLiteral("m=") % cloud_notify::logValue(-7) % QStringLiteral(", ") %
         cloud_notify::logValue(std::numeric_limits<quint64>::max()) % QStringLiteral(", ") %
         cloud_notify::logValue(1.25) % QStringLiteral(", ") % cloud_notify::logValue(false));
    // ASCII pieces known when compiled, of every length the copy handles.
    const quint64 msgId = 1609459200000123ull;
    both(CN_TEXT("reqId:") % cloud_notify::logNumber(msgId) % CN_TEXT(" msgType:") %
         cloud_notify::logNumber(4001u));
    both(CN_TEXT("") % CN_TEXT("a") % CN_TEXT("abc") % CN_TEXT("abcd") % CN_TEXT("abcdefg") %
         CN_TEXT("abcdefgh") % CN_TEXT("exactly sixteen!") % CN_TEXT("seventeen chars..") %
         CN_TEXT("a longer piece of text, well over thirty-two bytes"));
    both(high % CN_TEXT("x"));
    both(CN_TEXT("x") % high % low % CN_TEXT("y") % high);
    CN_INFO(QStringLiteral("reqId:") % cloud_notify::logNumber(msgId) %
            QStringLiteral(" msgType:") % cloud_notify::logNumber(4001u));
    KxLoggerLite::setSink(nullptr);
    KxLoggerLite::setDefaultOutput();
    QCOMPARE(messages.size(), 2 * cases + 1);
    // A line of CN_TEXT pieces is the line of the same QStringLiteral pieces.
    QCOMPARE(messages.at(2 * cases - 8), messages.last());
    for (int i = 0; i < cases; ++i) {
        QCOMPARE(messages.at(2 * i), messages.at(2 * i + 1));
    }
    QCOMPARE(messages.at(16),
             QStringLiteral(">[n=-9223372036854775808 9223372036854775807 200 -5 0]"));
}

CLOUDNOTIFY_TEST_MAIN_WITH_SETTINGS(tst_LogBytes, {cloud_notify::test::debugLogLevel()})
#include "tst_logbytes.moc"
