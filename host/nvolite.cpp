// SPDX-License-Identifier: Apache-2.0
#include "host/nvolite.h"

#include "host/kcommonsettings.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QMutex>
#include <QMutexLocker>

namespace nvolite {
namespace {

// Process-wide hooks that setSigner() and setDecryptor() replace under the mutex. Callers copy a
// hook out under the lock and run the copy after releasing it.
struct Providers
{
    QMutex mutex;
    Signer signer;
    Decryptor decryptor;
};

Providers& providers()
{
    // Built on first use, and C++ makes that initialization thread-safe.
    static Providers p;
    return p;
}

bool defaultSign(const QByteArray& /*base*/, const QByteArray& path, const QByteArray& query,
                 const QByteArray& method, const QByteArray& body, QString& algorithm,
                 QByteArray& encryptionParameters, QByteArray& apiParameters, QByteArray& newBody)
{
    const QByteArray key =
        KCommonSettings().value(QStringLiteral("nvolite/signKey")).toString().toUtf8();
    // Without a configured key, signing fails before any output argument is written.
    if (key.isEmpty()) {
        return false;
    }
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, key);
    // Newlines keep the fields apart: GET, /a, x=1 and an empty body sign as "GET\n/a\nx=1\n". The
    // base is left out of the MAC.
    mac.addData(method);
    mac.addData("\n", 1);
    mac.addData(path);
    mac.addData("\n", 1);
    mac.addData(query);
    mac.addData("\n", 1);
    mac.addData(body);
    algorithm = QStringLiteral("HMAC-SHA256");
    encryptionParameters = mac.result().toBase64();
    apiParameters = query;
    newBody = body;
    return true;
}

} // namespace

bool calcEncryptionInfo(const QByteArray& base, const QByteArray& path, const QByteArray& query,
                        const QByteArray& method, const QByteArray& body, QString& algorithm,
                        QByteArray& encryptionParameters, QByteArray& apiParameters,
                        QByteArray& newBody)
{
    Signer signer;
    {
        // The inner scope drops the lock before the call, so a signer may call setSigner() itself
        // without deadlocking on this non-recursive mutex.
        QMutexLocker lock(&providers().mutex);
        signer = providers().signer;
    }
    if (signer) {
        return signer(base, path, query, method, body, algorithm, encryptionParameters,
                      apiParameters, newBody);
    }
    return defaultSign(base, path, query, method, body, algorithm, encryptionParameters,
                       apiParameters, newBody);
}

QByteArray decryptData(const QByteArray& data)
{
    Decryptor decryptor;
    {
        QMutexLocker lock(&providers().mutex);
        decryptor = providers().decryptor;
    }
    // With no decryptor installed, the data comes back unchanged.
    return decryptor ? decryptor(data) : data;
}

void setSigner(Signer signer)
{
    QMutexLocker lock(&providers().mutex);
    // An empty signer brings back defaultSign(); a call already running keeps its own copy.
    providers().signer = std::move(signer);
}

void setDecryptor(Decryptor decryptor)
{
    QMutexLocker lock(&providers().mutex);
    providers().decryptor = std::move(decryptor);
}

} // namespace nvolite
