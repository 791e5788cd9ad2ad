// SPDX-License-Identifier: Apache-2.0
#include "ciphervectors.h"

#include <QFile>
#include <QStringList>
#include <QTest>

#include <utility>

namespace cloud_notify::test {

namespace {

// Loads cipher test vectors from a text file, serves them as a list or by name, and computes RC4
// independently for comparison. The file is parsed on the first request and the result kept, so
// lookups by name search the same list. The last four of a line's seven fields are hex, with "-"
// for empty bytes.
QByteArray field(const QByteArray& text)
{
    return text == "-" ? QByteArray() : QByteArray::fromHex(text);
}

QList<CipherVector> readVectors()
{
    QList<CipherVector> vectors;
    QFile file(QStringLiteral(CLOUDNOTIFY_TEST_DATA_DIR "/vectors.txt"));
    if (!file.open(QIODevice::ReadOnly)) {
        QTest::qFail("cannot open vectors.txt", __FILE__, __LINE__);
        return vectors;
    }
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.isEmpty() || line.startsWith('#')) {
            continue;
        }
        // split keeps empty parts, so a doubled space makes an eighth part and the line is
        // rejected.
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() != 7) {
            QTest::qFail("malformed line in vectors.txt", __FILE__, __LINE__);
            return {};
        }
        CipherVector vector;
        vector.kind = QString::fromLatin1(parts.at(0));
        vector.name = QString::fromLatin1(parts.at(1));
        vector.type = parts.at(2).toInt();
        vector.key = field(parts.at(3));
        vector.iv = field(parts.at(4));
        vector.plain = field(parts.at(5));
        vector.cipher = field(parts.at(6));
        vectors.append(vector);
    }
    return vectors;
}

} // namespace

const QList<CipherVector>& cipherVectors()
{
    // Initialised on the first call, so a read failure is reported in the test that asks first;
    // the empty list is then kept.
    static const QList<CipherVector> vectors = readVectors();
    return vectors;
}

CipherVector cipherVector(const QString& name)
{
    for (const CipherVector& vector : cipherVectors()) {
        if (vector.name == name) {
            return vector;
        }
    }
    return {};
}

QByteArray referenceRc4(const QByteArray& key, const QByteArray& data)
{
    unsigned char s[256];
    for (int i = 0; i < 256; ++i) {
        s[i] = static_cast<unsigned char>(i);
    }
    int j = 0;
    for (int i = 0; i < 256; ++i) {
        // The key repeats over the 256 steps: with 3 bytes, step 4 uses byte 1. It must not be
        // empty, as its size is the divisor.
        j = (j + s[i] + static_cast<unsigned char>(key.at(i % key.size()))) & 0xff;
        std::swap(s[i], s[j]);
    }
    QByteArray out(data.size(), '\0');
    int x = 0;
    int y = 0;
    for (int k = 0; k < data.size(); ++k) {
        x = (x + 1) & 0xff;
        y = (y + s[x]) & 0xff;
        std::swap(s[x], s[y]);
        out[k] = static_cast<char>(data.at(k) ^ s[(s[x] + s[y]) & 0xff]);
    }
    return out;
}

} // namespace cloud_notify::test
