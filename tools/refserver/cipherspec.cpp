// SPDX-License-Identifier: Apache-2.0
#include "tools/refserver/cipherspec.h"

#include <QRandomGenerator>

namespace cloud_notify::refserver {

namespace {

QByteArray printableRandom(int length)
{
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // The array also holds the terminating zero byte; leaving it out gives 62 characters, so the
    // bounded index runs from 0 to 61.
    constexpr int kAlphabetSize = int(sizeof(kAlphabet)) - 1;
    QByteArray out(length, Qt::Uninitialized);
    QRandomGenerator* generator = QRandomGenerator::system();
    for (int i = 0; i < length; ++i) {
        out[i] = kAlphabet[generator->bounded(kAlphabetSize)];
    }
    return out;
}

} // namespace

int CipherSpec::typeForName(const QString& name)
{
    // Case and surrounding blanks do not matter: " AES " gives 1.
    const QString lower = name.trimmed().toLower();
    if (lower == QLatin1String("aes")) {
        return 1;
    }
    if (lower == QLatin1String("rc4")) {
        return 2;
    }
    if (lower == QLatin1String("3des") || lower == QLatin1String("tripledes")) {
        return 3;
    }
    return 0;
}

QString CipherSpec::nameForType(int type)
{
    switch (type) {
    case 1:
        return QStringLiteral("aes");
    case 2:
        return QStringLiteral("rc4");
    case 3:
        return QStringLiteral("3des");
    default:
        return QStringLiteral("none");
    }
}

CipherSpec CipherSpec::random(int type)
{
    CipherSpec spec;
    switch (type) {
    case 1:
        spec.key = printableRandom(16);
        spec.iv = printableRandom(16);
        break;
    case 2:
        spec.key = printableRandom(16);
        break;
    case 3:
        spec.key = printableRandom(24);
        spec.iv = printableRandom(8);
        break;
    default:
        return spec;
    }
    // Set only after the key is filled in, so an unknown type leaves through the default branch
    // with isSet() still false.
    spec.type = type;
    return spec;
}

} // namespace cloud_notify::refserver
