// SPDX-License-Identifier: Apache-2.0
// The results of the channel ciphers: each value's code in the cipher records
// (and the log lines), and its name in the meta-object system.
#include "crypto/ciphererror.h"

#include "testmain.h"

#include <QMetaEnum>
#include <QtTest>

using cloud_notify::KEncrypt::CipherError;
using cloud_notify::KEncrypt::reportText;

// Checks each cipher result against a table holding its code as text and its enumerator name. Qt
// Test runs the data function first, then calls the check once per row, so a failure is reported
// under the row's name. A separate test compares the enum's full key list with a fixed one.
class TestCipherError : public QObject
{
    Q_OBJECT
private slots:
    void reportTextOfEachValue_data()
    {
        // The column names and types must match the QFETCH lines of the check.
        QTest::addColumn<CipherError>("error");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("name");
        // A bare literal is stored as a QString, which suits the text column; the name column
        // needs an explicit QByteArray.
        QTest::newRow("None") << CipherError::None << "0" << QByteArray("None");
        QTest::newRow("NoAlgorithm")
            << CipherError::NoAlgorithm << "2" << QByteArray("NoAlgorithm");
        QTest::newRow("UnusableKeyIv")
            << CipherError::UnusableKeyIv << "3" << QByteArray("UnusableKeyIv");
        QTest::newRow("KeyRefused") << CipherError::KeyRefused << "4" << QByteArray("KeyRefused");
        QTest::newRow("EmptyInput") << CipherError::EmptyInput << "5" << QByteArray("EmptyInput");
        QTest::newRow("UnknownType")
            << CipherError::UnknownType << "6" << QByteArray("UnknownType");
        QTest::newRow("BadPadding") << CipherError::BadPadding << "7" << QByteArray("BadPadding");
        // The codes have gaps, from 0 to 2 and from 7 to 99, so a row's position does not give its
        // text.
        QTest::newRow("InternalError")
            << CipherError::InternalError << "99" << QByteArray("InternalError");
    }
    void reportTextOfEachValue()
    {
        QFETCH(CipherError, error);
        QFETCH(QString, text);
        QFETCH(QByteArray, name);
        QCOMPARE(reportText(error), text);
        // valueToKey returns null for a value without a key, which becomes an empty QByteArray and
        // fails the comparison.
        QCOMPARE(QByteArray(QMetaEnum::fromType<CipherError>().valueToKey(int(error))), name);
    }

    // The table above names every value: a value added later needs a row.
    void tableCoversEveryValue()
    {
        const QMetaEnum meta = QMetaEnum::fromType<CipherError>();
        QByteArrayList keys;
        for (int i = 0; i < meta.keyCount(); ++i) {
            keys.append(meta.key(i));
        }
        // Keys come in declaration order, so reordering the enum fails here too. This list is
        // separate from the rows above, so both need updating.
        QCOMPARE(keys,
                 (QByteArrayList{"None", "NoAlgorithm", "UnusableKeyIv", "KeyRefused", "EmptyInput",
                                 "UnknownType", "BadPadding", "InternalError"}));
    }
};

CLOUDNOTIFY_TEST_MAIN(TestCipherError)
#include "tst_ciphererror.moc"
