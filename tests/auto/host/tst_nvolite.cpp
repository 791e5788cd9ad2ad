// SPDX-License-Identifier: Apache-2.0
#include "host/nvolite.h"

#include "isolatedenvironment.h"
#include "testmain.h"

#include "host/kcommonsettings.h"

#include <QMessageAuthenticationCode>
#include <QtTest>

#include <memory>

using cloud_notify::test::IsolatedEnvironment;

// Checks how nvolite signs requests and decrypts data, first with its built-in behaviour and then
// with callbacks put in its place. Qt Test runs init() and cleanup() around each test, so each
// starts in a new IsolatedEnvironment with no callbacks left from the one before. The tests sign
// through the sign() helper, which gathers the output arguments of calcEncryptionInfo() in one
// Signed value. The built-in signer takes its key from KCommonSettings, so a test that expects a
// signature must store the key first.
class tst_Nvolite : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void defaultSignerNeedsKey();
    void defaultSigner();
    void replacedSignerAndDecryptor();

private:
    std::unique_ptr<IsolatedEnvironment> m_environment;
};

namespace {
struct Signed
{
    bool ok = false;
    QString algorithm;
    QByteArray encryptionParameters;
    QByteArray apiParameters;
    QByteArray body;
};

Signed sign(const QByteArray& path, const QByteArray& query, const QByteArray& method,
            const QByteArray& body)
{
    Signed result;
    result.ok =
        nvolite::calcEncryptionInfo("http://base.test", path, query, method, body, result.algorithm,
                                    result.encryptionParameters, result.apiParameters, result.body);
    return result;
}
} // namespace

void tst_Nvolite::init()
{
    m_environment = std::make_unique<IsolatedEnvironment>();
}

void tst_Nvolite::cleanup()
{
    // The callbacks outlive the test function, and a failed QVERIFY or QCOMPARE returns early, so
    // they are reset here even if the test did so itself.
    nvolite::setSigner(nullptr);
    nvolite::setDecryptor(nullptr);
    m_environment.reset();
}

void tst_Nvolite::defaultSignerNeedsKey()
{
    // Relies on the new environment: no key has been stored yet.
    QVERIFY(!sign("/api", "a=1", "GET", QByteArray()).ok);
    KCommonSettings().setValue(QStringLiteral("nvolite/signKey"), QString());
    QVERIFY(!sign("/api", "a=1", "GET", QByteArray()).ok);
}

void tst_Nvolite::defaultSigner()
{
    KCommonSettings().setValue(QStringLiteral("nvolite/signKey"), QStringLiteral("secret"));
    const Signed result = sign("/api/v1/connectors", "a=1&b=2", "POST", "{\"x\":1}");
    QVERIFY(result.ok);
    QCOMPARE(result.algorithm, QStringLiteral("HMAC-SHA256"));
    // The signed text is method, path, query and body joined by newlines, without the base URL.
    // The 32 raw digest bytes become 44 characters of Base64.
    const QByteArray expected =
        QMessageAuthenticationCode::hash("POST\n/api/v1/connectors\na=1&b=2\n{\"x\":1}", "secret",
                                         QCryptographicHash::Sha256)
            .toBase64();
    QCOMPARE(result.encryptionParameters, expected);
    QCOMPARE(result.apiParameters, QByteArray("a=1&b=2"));
    QCOMPARE(result.body, QByteArray("{\"x\":1}"));
    // Any change of the request changes the signature.
    QVERIFY(sign("/api/v1/connectors", "a=1&b=3", "POST", "{\"x\":1}").encryptionParameters !=
            expected);
    // Only the method differs here, which shows that it is part of the signed text.
    QVERIFY(sign("/api/v1/connectors", "a=1&b=2", "GET", "{\"x\":1}").encryptionParameters !=
            expected);
}

void tst_Nvolite::replacedSignerAndDecryptor()
{
    QCOMPARE(nvolite::decryptData("as it is"), QByteArray("as it is"));
    nvolite::setSigner([](const QByteArray&, const QByteArray&, const QByteArray&,
                          const QByteArray&, const QByteArray& body, QString& algorithm,
                          QByteArray& encryptionParameters, QByteArray& apiParameters,
                          QByteArray& newBody) {
        algorithm = QStringLiteral("custom");
        encryptionParameters = "e";
        apiParameters = "p";
        // Derived from the input, so "b" must come back as "b!".
        newBody = body + "!";
        return true;
    });
    nvolite::setDecryptor([](const QByteArray& data) { return data.toUpper(); });
    const Signed result = sign("/p", "q", "GET", "b");
    QVERIFY(result.ok);
    QCOMPARE(result.algorithm, QStringLiteral("custom"));
    QCOMPARE(result.body, QByteArray("b!"));
    QCOMPARE(nvolite::decryptData("abc"), QByteArray("ABC"));

    nvolite::setSigner(nullptr);
    nvolite::setDecryptor(nullptr);
    // The replaced signer returned true for any request, so a failure here shows that the built-in
    // one is back.
    QVERIFY(!sign("/p", "q", "GET", "b").ok); // no key stored
    QCOMPARE(nvolite::decryptData("abc"), QByteArray("abc"));
}

CLOUDNOTIFY_TEST_MAIN(tst_Nvolite)
#include "tst_nvolite.moc"
