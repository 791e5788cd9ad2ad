// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace cloud_notify::test {

// One line of data/vectors.txt (see data/make_vectors.sh for the formats).
struct CipherVector
{
    QString kind; // "kat", "raw" or "pub"
    QString name;
    int type = 0;
    QByteArray key;
    QByteArray iv;
    QByteArray plain; // message (kat, pub) or raw blocks (raw)
    QByteArray cipher;
};

// All vectors of the fixture file, read once. Fails the calling test (and
// returns an empty list) when the file is missing or malformed.
const QList<CipherVector>& cipherVectors();
// The vector of this name; an empty vector (type 0) when there is none.
CipherVector cipherVector(const QString& name);

// A plain RC4, written from the algorithm's description, as a second opinion
// for key lengths the command line cannot produce.
QByteArray referenceRc4(const QByteArray& key, const QByteArray& data);

} // namespace cloud_notify::test
