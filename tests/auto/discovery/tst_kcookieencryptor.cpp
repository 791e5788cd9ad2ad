// SPDX-License-Identifier: Apache-2.0
#include "discovery/kcookieencryptor.h"

#include "testrsa.h"

#include <QtTest>

using cloud_notify::KCookieEncryptor;
using cloud_notify::test::decryptCookieValue;
using cloud_notify::test::readTestFile;
using cloud_notify::test::rsaOaepDecrypt;

class tst_KCookieEncryptor : public QObject
{
    Q_OBJECT
private slots:
    void roundTrip_data();
    void roundTrip();
    void cookieForm();
    void failures_data();
    void failures();
};

void tst_KCookieEncryptor::roundTrip_data()
{
    QTest::addColumn<QString>("value");
    QTest::newRow("one letter") << QStringLiteral("a");
    QTest::newRow("session id") << QStringLiteral("V02Sx9kQ3m_LongSessionValue-0123456789");
    QTest::newRow("non-ASCII") << QString::fromUtf8("\xe4\xbc\x9a\xe8\xaf\x9d\xc3\xa9");
    // The longest value OAEP with SHA-256 takes under a 2048-bit key.
    QTest::newRow("190 bytes") << QString(190, QLatin1Char('x'));
}

void tst_KCookieEncryptor::roundTrip()
{
    QFETCH(QString, value);
    const QString pem = QString::fromLatin1(readTestFile(QStringLiteral("cookie1.pub.pem")));
    QByteArray cipherText;
    QVERIFY(KCookieEncryptor::encrypt(pem, value, cipherText));
    QCOMPARE(cipherText.size(), 256);
    QCOMPARE(
        QString::fromUtf8(rsaOaepDecrypt(readTestFile(QStringLiteral("cookie1.key")), cipherText)),
        value);
    // The other key of the tests cannot read it.
    QVERIFY(rsaOaepDecrypt(readTestFile(QStringLiteral("cookie2.key")), cipherText).isEmpty());

    // OAEP is randomised: the same value never gives the same text twice.
    QByteArray again;
    QVERIFY(KCookieEncryptor::encrypt(pem, value, again));
    QVERIFY(again != cipherText);
}

void tst_KCookieEncryptor::cookieForm()
{
    const QString pem = QString::fromLatin1(readTestFile(QStringLiteral("cookie1.pub.pem")));
    // Enough runs that some texts hold a "+" (each of 344 characters is one in 64).
    int withPlus = 0;
    for (int i = 0; i < 8; ++i) {
        QString text;
        QVERIFY(KCookieEncryptor::encryptForCookie(pem, QStringLiteral("b"), text));
        QVERIFY(!text.contains(QLatin1Char('+')));
        QString base64 = text;
        base64.replace(QStringLiteral("%2B"), QStringLiteral("+"));
        QCOMPARE(base64.size(), 344);
        QVERIFY(base64.endsWith(QLatin1String("=="))); // 256 bytes
        if (base64 != text) {
            ++withPlus;
        }
        QCOMPARE(decryptCookieValue(readTestFile(QStringLiteral("cookie1.key")), text),
                 QStringLiteral("b"));
    }
    QVERIFY(withPlus > 0);
}

void tst_KCookieEncryptor::failures_data()
{
    QTest::addColumn<QString>("pem");
    QTest::addColumn<QString>("value");

    const QString good = QString::fromLatin1(readTestFile(QStringLiteral("cookie1.pub.pem")));
    QTest::newRow("empty key") << QString() << QStringLiteral("a");
    QTest::newRow("garbage key") << QStringLiteral("-----BEGIN PUBLIC KEY-----\nAAAA\n"
                                                   "-----END PUBLIC KEY-----\n")
                                 << QStringLiteral("a");
    QTest::newRow("truncated key") << good.left(200) << QStringLiteral("a");
    QTest::newRow("private key text")
        << QString::fromLatin1(readTestFile(QStringLiteral("cookie1.key"))) << QStringLiteral("a");
    QTest::newRow("not RSA") << QString::fromLatin1(readTestFile(QStringLiteral("ec.pub.pem")))
                             << QStringLiteral("a");
    QTest::newRow("empty value") << good << QString();
    QTest::newRow("191 bytes") << good << QString(191, QLatin1Char('x'));
}

void tst_KCookieEncryptor::failures()
{
    QFETCH(QString, pem);
    QFETCH(QString, value);
    QByteArray cipherText = "unchanged";
    QVERIFY(!KCookieEncryptor::encrypt(pem, value, cipherText));
    QCOMPARE(cipherText, QByteArray("unchanged"));
    QString text = QStringLiteral("unchanged");
    QVERIFY(!KCookieEncryptor::encryptForCookie(pem, value, text));
    QCOMPARE(text, QStringLiteral("unchanged"));
}

QTEST_GUILESS_MAIN(tst_KCookieEncryptor)
#include "tst_kcookieencryptor.moc"
