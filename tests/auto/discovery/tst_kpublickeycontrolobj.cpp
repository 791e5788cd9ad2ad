// SPDX-License-Identifier: Apache-2.0
#include "discovery/kcookieencryptor.h"
#include "discovery/kpublickeycontrolobj.h"

#include "testmain.h"
#include "testrsa.h"

#include "common/datapaths.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

using cloud_notify::KCookieEncryptor;
using cloud_notify::KPublicKeyControlObj;
using cloud_notify::PublicKeyItem;
using cloud_notify::test::readTestFile;
using Key = KPublicKeyControlObj::Key;

namespace {

// Loads one of the test key files. n counts from 1, unlike PublicKeyItem::index, which starts at 0
// in threeKeys().
QString pem(int n)
{
    return QString::fromLatin1(readTestFile(QStringLiteral("cookie%1.pub.pem").arg(n)));
}

QList<PublicKeyItem> threeKeys()
{
    QList<PublicKeyItem> keys;
    for (int i = 0; i < 3; ++i) {
        PublicKeyItem item;
        // The names expected later are one above this index: the item with index 0, holding
        // cookie1.pub.pem, comes out of nextKey() as "pkey1".
        item.index = i;
        item.pem = pem(i + 1);
        keys.append(item);
    }
    return keys;
}

} // namespace

class tst_KPublicKeyControlObj : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanupTestCase();
    void cacheFileLocation_data();
    void cacheFileLocation();
    void cacheFileNextToTheLibrary();
    void builtinKey();
    void rotation();
    void nextKeyWithoutKeys();
    void dropCurrentKey();
    void saveKeyIgnored_data();
    void saveKeyIgnored();
    void cacheFileRoundTrip();
    void cacheFileByHand_data();
    void cacheFileByHand();
};

void tst_KPublicKeyControlObj::init()
{
    // The result is ignored, since remove() merely returns false when there is no file. A leftover
    // file would make a new store answer with its cached key where a case expects "buildin".
    QFile::remove(KPublicKeyControlObj::cacheFilePath());
}

void tst_KPublicKeyControlObj::cleanupTestCase()
{
    // init() runs before a case, not after it, so the file written by the last case has to be
    // removed here.
    QFile::remove(KPublicKeyControlObj::cacheFilePath());
}

// The directories are given as placeholders because the real temporary directory does not exist
// until the case itself runs.
void tst_KPublicKeyControlObj::cacheFileLocation_data()
{
    QTest::addColumn<QString>("moduleDir"); // "<tmp>" for a writable directory
    QTest::addColumn<bool>("nextToModule");

    QTest::newRow("writable module directory") << QStringLiteral("<tmp>") << true;
    QTest::newRow("missing module directory") << QStringLiteral("/nonexistent/dir") << false;
    QTest::newRow("no module directory") << QString() << false;
    QTest::newRow("module path is a file") << QStringLiteral("<file>") << false;
}

void tst_KPublicKeyControlObj::cacheFileLocation()
{
    QFETCH(QString, moduleDir);
    QFETCH(bool, nextToModule);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    if (moduleDir == QLatin1String("<tmp>")) {
        moduleDir = tmp.path();
    } else if (moduleDir == QLatin1String("<file>")) {
        // Opening the file for writing creates it, which gives a path that exists and yet cannot
        // contain keys.ini.
        moduleDir = tmp.filePath(QStringLiteral("file"));
        QFile file(moduleDir);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // This directory is not created here; the choice is expected to return it as given.
    const QString fallback = QStringLiteral("/fallback/userdata");
    const QString path = KPublicKeyControlObj::chooseCacheFilePath(moduleDir, fallback);
    // The parentheses matter: + binds tighter than ?:, so without them "/keys.ini" would be
    // appended to the fallback alone.
    QCOMPARE(path, (nextToModule ? moduleDir : fallback) + QStringLiteral("/keys.ini"));
}

void tst_KPublicKeyControlObj::cacheFileNextToTheLibrary()
{
    // Linked into this test program: the library's directory is the program's.
    const QString path = KPublicKeyControlObj::cacheFilePath();
    // The path is compared with the module directory and then with Qt's own application directory,
    // so a wrong moduleDirPath() cannot satisfy both checks.
    QCOMPARE(path, cloud_notify::moduleDirPath() + QStringLiteral("/keys.ini"));
    QCOMPARE(QFileInfo(path).absolutePath(), QCoreApplication::applicationDirPath());
}

void tst_KPublicKeyControlObj::builtinKey()
{
    KPublicKeyControlObj store;
    QVERIFY(!store.hasKeys());
    const Key key = store.currentKey();
    QCOMPARE(key.first, QStringLiteral("buildin"));
    QCOMPARE(key.second, KPublicKeyControlObj::builtinKeyPem());
    // A 2048-bit SubjectPublicKeyInfo PEM: 451 characters in lines of 64.
    QCOMPARE(key.second.size(), 451);
    QVERIFY(key.second.startsWith(QLatin1String("-----BEGIN PUBLIC KEY-----\n")));
    QByteArray cipherText;
    QVERIFY(KCookieEncryptor::encrypt(key.second, QStringLiteral("sid"), cipherText));
    // RSA output is as long as the modulus, 2048 / 8 = 256 bytes, however short the plain text is.
    QCOMPARE(cipherText.size(), 256);

    // The built-in key is never stored nor dropped.
    store.saveKey(key.first, key.second);
    QVERIFY(!QFile::exists(KPublicKeyControlObj::cacheFilePath()));
    store.dropCurrentKey();
    QCOMPARE(store.currentKey().first, QStringLiteral("buildin"));
}

// nextKey() moves through the list, while currentKey() repeats the key last handed out without
// moving.
void tst_KPublicKeyControlObj::rotation()
{
    KPublicKeyControlObj store;
    store.setKeys(threeKeys());
    QVERIFY(store.hasKeys());
    QCOMPARE(store.nextKey(), Key(QStringLiteral("pkey1"), pem(1)));
    QCOMPARE(store.currentKey(), Key(QStringLiteral("pkey1"), pem(1)));
    QCOMPARE(store.nextKey(), Key(QStringLiteral("pkey2"), pem(2)));
    QCOMPARE(store.currentKey(), Key(QStringLiteral("pkey2"), pem(2)));
    QCOMPARE(store.nextKey(), Key(QStringLiteral("pkey3"), pem(3)));
    // The call after the last key returns an empty pair and gives up the list, so hasKeys() turns
    // false. Further calls stay empty and do not start again at pkey1.
    QCOMPARE(store.nextKey(), Key());
    QVERIFY(!store.hasKeys());
    QCOMPARE(store.nextKey(), Key());
    // With the list used up the store falls back to the built-in key.
    QCOMPARE(store.currentKey().first, QStringLiteral("buildin"));

    // A new list starts at its head again.
    store.setKeys(threeKeys());
    QCOMPARE(store.nextKey(), Key(QStringLiteral("pkey1"), pem(1)));
}

void tst_KPublicKeyControlObj::nextKeyWithoutKeys()
{
    KPublicKeyControlObj store;
    QCOMPARE(store.nextKey(), Key());
    QCOMPARE(store.nextKey(), Key());
    // An empty list counts as no list: nextKey() has nothing to give and the built-in key stays in
    // use.
    store.setKeys(QList<PublicKeyItem>());
    QCOMPARE(store.nextKey(), Key());
    QCOMPARE(store.currentKey().first, QStringLiteral("buildin"));
}

// Dropping pkey1 puts pkey2 in use without a call of nextKey(). Once nextKey() has moved on to
// pkey3, dropping that one leaves no keys at all: pkey2, which was passed over, does not come
// back.
void tst_KPublicKeyControlObj::dropCurrentKey()
{
    KPublicKeyControlObj store;
    store.setKeys(threeKeys());
    QCOMPARE(store.nextKey().first, QStringLiteral("pkey1"));
    store.dropCurrentKey();
    QCOMPARE(store.currentKey().first, QStringLiteral("pkey2"));
    // After a drop the head is the key in use; the next one follows it.
    QCOMPARE(store.nextKey().first, QStringLiteral("pkey3"));
    store.dropCurrentKey();
    QVERIFY(!store.hasKeys());
    store.dropCurrentKey();
    QCOMPARE(store.currentKey().first, QStringLiteral("buildin"));
}

void tst_KPublicKeyControlObj::saveKeyIgnored_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("pem");
    // The PEM is a good one, so it is the reserved name alone that makes saveKey() ignore the
    // call.
    QTest::newRow("built-in") << QStringLiteral("buildin") << pem(1);
    QTest::newRow("empty name") << QString() << pem(1);
    QTest::newRow("empty PEM") << QStringLiteral("pkey1") << QString();
}

void tst_KPublicKeyControlObj::saveKeyIgnored()
{
    QFETCH(QString, name);
    QFETCH(QString, pem);
    KPublicKeyControlObj store;
    store.saveKey(name, pem);
    QVERIFY(!QFile::exists(KPublicKeyControlObj::cacheFilePath()));
    // An ignored save must leave the key in use unchanged as well as the disk.
    QCOMPARE(store.currentKey().first, QStringLiteral("buildin"));
}

void tst_KPublicKeyControlObj::cacheFileRoundTrip()
{
    {
        KPublicKeyControlObj store;
        store.saveKey(QStringLiteral("pkey1"), pem(1));
        QCOMPARE(store.currentKey(), Key(QStringLiteral("pkey1"), pem(1)));
        store.saveKey(QStringLiteral("pkey2"), pem(2));
        QCOMPARE(store.currentKey(), Key(QStringLiteral("pkey2"), pem(2)));
    }
    // The file holds exactly the last key, as a byte array of its Base64 text.
    QSettings ini(KPublicKeyControlObj::cacheFilePath(), QSettings::IniFormat);
    QCOMPARE(ini.childGroups(), QStringList{QStringLiteral("keys")});
    ini.beginGroup(QStringLiteral("keys"));
    QCOMPARE(ini.childKeys(), QStringList{QStringLiteral("pkey2")});
    QCOMPARE(ini.value(QStringLiteral("pkey2")).toString(),
             QString::fromLatin1(pem(2).toUtf8().toBase64()));
    ini.endGroup();
    QFile raw(KPublicKeyControlObj::cacheFilePath());
    QVERIFY(raw.open(QIODevice::ReadOnly));
    const QByteArray text = raw.readAll();
    QVERIFY2(text.contains(QByteArray("pkey2=\"@ByteArray(" + pem(2).toUtf8().toBase64() + ")\"")),
             text.constData());

    // A new store with no downloaded keys starts from the cached key.
    KPublicKeyControlObj next;
    QCOMPARE(next.currentKey(), Key(QStringLiteral("pkey2"), pem(2)));
    // Downloaded keys take precedence while there are any.
    next.setKeys(threeKeys());
    QCOMPARE(next.nextKey().first, QStringLiteral("pkey1"));
    QCOMPARE(next.currentKey().first, QStringLiteral("pkey1"));
}

// The first row lists its entries in reverse order and in two forms, a byte array and plain
// Base64. Both hold the same PEM, so the name tells which entry was taken. In the damaged row the
// good akey does not help: the whole file is passed over.
void tst_KPublicKeyControlObj::cacheFileByHand_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("name"); // expected key name
    QTest::addColumn<QString>("pem");

    const QByteArray b64 = pem(3).toUtf8().toBase64();
    QTest::newRow("first entry in sorted order")
        << QByteArray("[keys]\nzkey=@ByteArray(" + b64 + ")\nakey=" + b64 + "\n")
        << QStringLiteral("akey") << pem(3);
    QTest::newRow("empty group") << QByteArray("[keys]\n") << QStringLiteral("buildin")
                                 << KPublicKeyControlObj::builtinKeyPem();
    QTest::newRow("other group") << QByteArray("[other]\npkey1=" + b64 + "\n")
                                 << QStringLiteral("buildin")
                                 << KPublicKeyControlObj::builtinKeyPem();
    QTest::newRow("empty value") << QByteArray("[keys]\npkey1=\n") << QStringLiteral("buildin")
                                 << KPublicKeyControlObj::builtinKeyPem();
    QTest::newRow("not INI") << QByteArray("\x01\x02garbage\n\n[[[") << QStringLiteral("buildin")
                             << KPublicKeyControlObj::builtinKeyPem();
    // QSettings would read a list of 2^32 - 1 elements from this value and end
    // the process; the file is not handed to it.
    QTest::newRow("damaged variant value")
        << QByteArray("[keys]\npkey1=@Variant(\\0\\0\\0\\v7f\\0\\0\\0\\x18)\nakey=" + b64 + "\n")
        << QStringLiteral("buildin") << KPublicKeyControlObj::builtinKeyPem();
}

void tst_KPublicKeyControlObj::cacheFileByHand()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, name);
    QFETCH(QString, pem);
    QFile file(KPublicKeyControlObj::cacheFilePath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    // Closing flushes the buffered bytes; the store created next must find the complete file.
    file.close();

    KPublicKeyControlObj store;
    QCOMPARE(store.currentKey(), Key(name, pem));
}

CLOUDNOTIFY_TEST_MAIN(tst_KPublicKeyControlObj)
#include "tst_kpublickeycontrolobj.moc"
