// SPDX-License-Identifier: Apache-2.0
// The send and link errors: each value's report text (the statistics records
// and log lines take it) and its name in the meta-object system.
#include "protocol/channelerrors.h"

#include "testmain.h"

#include <QMetaEnum>
#include <QSet>
#include <QtTest>

using cloud_notify::protocol::LinkError;
using cloud_notify::protocol::reportText;
using cloud_notify::protocol::SendError;

namespace {

// The values of E that the table rows name.
template <typename E> QSet<int> valuesOfRows(const QList<E>& rows)
{
    QSet<int> values;
    for (const E value : rows) {
        values.insert(int(value));
    }
    return values;
}

// Every value E declares.
template <typename E> QSet<int> declaredValues()
{
    const QMetaEnum meta = QMetaEnum::fromType<E>();
    QSet<int> values;
    for (int i = 0; i < meta.keyCount(); ++i) {
        values.insert(meta.value(i));
    }
    return values;
}

} // namespace

class TestChannelErrors : public QObject
{
    Q_OBJECT
private slots:
    void sendErrorText_data()
    {
        QTest::addColumn<SendError>("error");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("None") << SendError::None << QString() << QByteArray("None");
        QTest::newRow("NullConnection")
            << SendError::NullConnection << "nullConnection" << QByteArray("NullConnection");
        QTest::newRow("EncryptFailed")
            << SendError::EncryptFailed << "encryptFailed" << QByteArray("EncryptFailed");
        QTest::newRow("Unconnected")
            << SendError::Unconnected << "unconnected" << QByteArray("Unconnected");
        QTest::newRow("CacheLimit")
            << SendError::CacheLimit << "cacheLimit" << QByteArray("CacheLimit");
        QTest::newRow("SocketNull")
            << SendError::SocketNull << "socketNull" << QByteArray("SocketNull");
        QTest::newRow("DataEmpty")
            << SendError::DataEmpty << "dataEmpty" << QByteArray("DataEmpty");
        QTest::newRow("HostErr") << SendError::HostErr << "hostErr" << QByteArray("HostErr");
        QTest::newRow("WriteFail")
            << SendError::WriteFail << "writeFail" << QByteArray("WriteFail");
        QTest::newRow("Abandoned") << SendError::Abandoned << QString() << QByteArray("Abandoned");
    }
    void sendErrorText()
    {
        QFETCH(SendError, error);
        QFETCH(QString, text);
        QFETCH(QByteArray, name);
        QCOMPARE(reportText(error), text);
        QCOMPARE(QByteArray(QMetaEnum::fromType<SendError>().valueToKey(int(error))), name);
        // A failure always has a value of its own: only None means written.
        QCOMPARE(error == SendError::None, name == "None");
    }

    void linkErrorText_data()
    {
        QTest::addColumn<LinkError>("error");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("name");
        // The codes are those of ErrorInfo type 14 the host receives.
        QTest::newRow("CacheLimit")
            << LinkError::CacheLimit << 1 << "cacheLimit" << QByteArray("CacheLimit");
        QTest::newRow("TimesLimit")
            << LinkError::TimesLimit << 2 << "timesLimit" << QByteArray("TimesLimit");
        QTest::newRow("Unconnected")
            << LinkError::Unconnected << 3 << "unconnected" << QByteArray("Unconnected");
        QTest::newRow("SendFailed")
            << LinkError::SendFailed << 4 << "sendFailed" << QByteArray("SendFailed");
    }
    void linkErrorText()
    {
        QFETCH(LinkError, error);
        QFETCH(int, code);
        QFETCH(QString, text);
        QFETCH(QByteArray, name);
        QCOMPARE(int(error), code);
        QCOMPARE(reportText(error), text);
        QCOMPARE(QByteArray(QMetaEnum::fromType<LinkError>().valueToKey(int(error))), name);
    }

    // The tables above name every value: a value added later needs its text.
    void tablesCoverEveryValue()
    {
        QCOMPARE(valuesOfRows<SendError>({SendError::None, SendError::NullConnection,
                                          SendError::EncryptFailed, SendError::Unconnected,
                                          SendError::CacheLimit, SendError::SocketNull,
                                          SendError::DataEmpty, SendError::HostErr,
                                          SendError::WriteFail, SendError::Abandoned}),
                 declaredValues<SendError>());
        QCOMPARE(valuesOfRows<LinkError>({LinkError::CacheLimit, LinkError::TimesLimit,
                                          LinkError::Unconnected, LinkError::SendFailed}),
                 declaredValues<LinkError>());
    }

    // Test and debug output name the values.
    void debugOutputNamesTheValue()
    {
        QString text;
        QDebug(&text) << SendError::HostErr << LinkError::TimesLimit;
        QVERIFY2(text.contains(QLatin1String("HostErr")), qPrintable(text));
        QVERIFY2(text.contains(QLatin1String("TimesLimit")), qPrintable(text));
        QCOMPARE(QVariant::fromValue(SendError::WriteFail).toString(), QStringLiteral("WriteFail"));
    }
};

CLOUDNOTIFY_TEST_MAIN(TestChannelErrors)
#include "tst_channelerrors.moc"
