// SPDX-License-Identifier: Apache-2.0
// The CDN's public-key document ("public_keys.json"), downloaded by
// KCdnService::getPubKeys() through a network manager whose replies answer
// with the input, and the cookie step of the login service with every key it
// gives: the keys go to a key store as the login service hands them over, are
// taken in turn, and each one encrypts the session ids for the cookie.
//
// The download gives one list: empty for a body that is no JSON object or an
// empty one, else one key per element of "keys", named "pkey<n>" in order. The
// store hands them out in that order. A cookie value is the Base64 of a
// ciphertext as long as the key's modulus, with "+" written as "%2B"; a key
// that cannot encrypt leaves the value untouched, and no step leaves an error
// in OpenSSL's queue.

#include "fakenetwork.h"

#include "fuzz/isolatedhost.h"

#include "discovery/kcdnservice.h"
#include "discovery/kcookieencryptor.h"
#include "discovery/kpublickeycontrolobj.h"
#include "discovery/publickeyitem.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

using cloud_notify::KCdnService;
using cloud_notify::KCookieEncryptor;
using cloud_notify::KPublicKeyControlObj;
using cloud_notify::PublicKeyItem;
using cloud_notify::fuzz::check;
using cloud_notify::fuzz::FakeNetworkManager;

namespace {

// The session ids of the cookie: a short one, and one too long for a
// 2048-bit key (RSA-OAEP with SHA-256 takes at most 190 bytes there).
const QString kSid = QStringLiteral("fuzz-session-id");
const QString kLongSids = QString(200, QLatin1Char('s'));

// The modulus size in bytes of an RSA public key in PEM, or 0 for anything
// else (read the way OpenSSL reads it, independently of the encryptor).
int rsaSize(const QString& pem)
{
    const QByteArray bytes = pem.toUtf8();
    int size = 0;
    if (BIO* bio = BIO_new_mem_buf(bytes.constData(), bytes.size())) {
        if (EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr)) {
            if (EVP_PKEY_base_id(key) == EVP_PKEY_RSA) {
                size = EVP_PKEY_size(key);
            }
            EVP_PKEY_free(key);
        }
        BIO_free(bio);
    }
    ERR_clear_error();
    return size;
}

void checkCookie(const QString& pem, const QString& value)
{
    const QString untouched = QStringLiteral("untouched");
    QString text = untouched;
    const bool ok = KCookieEncryptor::encryptForCookie(pem, value, text);
    check(ERR_peek_error() == 0, "an error is left in OpenSSL's queue");
    const int modulus = rsaSize(pem);
    if (!ok) {
        check(text == untouched, "a refused encryption changed the value");
        return;
    }
    check(modulus > 0, "a key that is no RSA key encrypted");
    check(!text.contains(QLatin1Char('+')), "a cookie value has a plus sign");
    QString base64 = text;
    base64.replace(QLatin1String("%2B"), QLatin1String("+"));
    const QByteArray latin = base64.toLatin1();
    check(QString::fromLatin1(latin) == base64, "a cookie value is not Latin-1");
    const auto decoded =
        QByteArray::fromBase64Encoding(latin, QByteArray::AbortOnBase64DecodingErrors);
    check(decoded.decodingStatus == QByteArray::Base64DecodingStatus::Ok,
          "a cookie value is not Base64");
    check(decoded.decoded.size() == modulus, "a ciphertext is not as long as the modulus");
    check(decoded.decoded.toBase64() == latin, "a cookie value is not canonical Base64");
}

bool sameKeys(const QList<PublicKeyItem>& a, const QList<PublicKeyItem>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (int i = 0; i < a.size(); ++i) {
        if (a.at(i).index != b.at(i).index || a.at(i).pem != b.at(i).pem) {
            return false;
        }
    }
    return true;
}

QList<PublicKeyItem> download(const QByteArray& body)
{
    FakeNetworkManager& network = cloud_notify::fuzz::sharedNetworkManager();
    network.setBody(body);
    network.clearReplies();

    KCdnService service;
    service.setNetworkAccessManager(&network);
    QList<QList<PublicKeyItem>> lists;
    QObject::connect(&service, &KCdnService::loadPubKeyFinished,
                     [&lists](const QList<PublicKeyItem>& keys) { lists.append(keys); });
    service.getPubKeys();
    check(network.replies().size() == 1, "getPubKeys() did not make one request");
    auto reply = network.replies().first();
    check(reply->url().path() == QLatin1String("/params/public_keys.json"), "wrong document");
    reply->respond();
    cloud_notify::fuzz::runPostedEvents();
    check(reply.isNull(), "the reply is kept");
    check(lists.size() == 1, "not one list of keys");
    check(service.pubKeyAttempts() == 1, "the download is not counted");
    return lists.first();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cloud_notify::fuzz::setUpHost();
    const QByteArray body = cloud_notify::fuzz::inputBytes(data, size);
    const cloud_notify::fuzz::LeakAllowance qtJsonLeaks(
        cloud_notify::fuzz::mayRepeatJsonKeys(body));
    const QList<PublicKeyItem> keys = download(body);

    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonObject object = document.object();
    const int expected = document.isObject() && !object.isEmpty()
                             ? object.value(QStringLiteral("keys")).toArray().size()
                             : 0;
    check(keys.size() == expected, "not one key per element");
    for (int i = 0; i < keys.size(); ++i) {
        check(keys.at(i).index == i, "keys out of order");
        check(keys.at(i).name() == QStringLiteral("pkey") + QString::number(i + 1),
              "wrong key name");
    }
    check(sameKeys(download(body), keys), "the same document gave other keys");

    // The login service's turns: the store gets the list, the first key is
    // taken, and each refused login takes the next one.
    KPublicKeyControlObj store;
    store.setKeys(keys);
    check(store.hasKeys() == !keys.isEmpty(), "the store lost the keys");
    for (int i = 0;; ++i) {
        const KPublicKeyControlObj::Key key = store.nextKey();
        if (i == keys.size()) {
            check(key == KPublicKeyControlObj::Key() && !store.hasKeys(), "a key too many");
            break;
        }
        check(key.first == keys.at(i).name() && key.second == keys.at(i).pem,
              "the store gave another key");
        check(store.currentKey() == key, "the key in use is another");
        checkCookie(key.second, kSid);
        checkCookie(key.second, kLongSids);
    }
    return 0;
}
