// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "discovery/publickeyitem.h"

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

namespace cloud_notify {

// The RSA public keys for the login cookie: the downloaded list (current key
// first), the key that last worked (kept in the cache file "keys.ini") and the
// built-in key as the last resort.
class KPublicKeyControlObj : public QObject
{
    Q_OBJECT
public:
    using Key = QPair<QString, QString>; // name, PEM text

    explicit KPublicKeyControlObj(QObject* parent = nullptr);
    ~KPublicKeyControlObj() override;

    // Without downloaded keys: the cached key, else ("buildin", built-in PEM).
    Key currentKey();
    // The next downloaded key; the first call after setKeys() gives the first.
    // An empty pair when none is left.
    Key nextKey();
    void dropCurrentKey();
    // Remembers a working key in the cache file; the built-in key is not stored.
    void saveKey(const QString& name, const QString& pem);
    void setKeys(const QList<PublicKeyItem>& keys);
    bool hasKeys() const { return !m_keys.isEmpty(); }

    static QString builtinKeyName();
    static QString builtinKeyPem();
    // The cache file, chosen once per process (see chooseCacheFilePath).
    static QString cacheFilePath();
    // "keys.ini" in `moduleDir` (the directory of the loaded library) when that
    // directory exists and is writable, else in `fallbackDir`.
    static QString chooseCacheFilePath(const QString& moduleDir, const QString& fallbackDir);

private:
    static Key _readCacheFile();

    QList<PublicKeyItem> m_keys;
    int m_current = -1;
    QString m_cachedName;
    QString m_cachedPem;
};

} // namespace cloud_notify
