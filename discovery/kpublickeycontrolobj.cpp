// SPDX-License-Identifier: Apache-2.0
#include "discovery/kpublickeycontrolobj.h"

#include "discovery/builtinpublickey.h"

#include "common/datapaths.h"
#include "common/log.h"
#include "common/qtcompat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace cloud_notify {
namespace {

const QString kKeysGroup = QStringLiteral("keys");

void openCacheFile(QSettings& settings)
{
    setIniUtf8(settings);
    settings.beginGroup(kKeysGroup);
}

// Whether QSettings may read the cache file at `path`. Its INI reader turns a
// value "@Variant(...)" into a QVariant with QDataStream, and a damaged one
// can ask for any amount of memory: Qt then throws std::bad_alloc and the
// process ends, at every start while the file stays. saveKey() writes the file
// with one group and one value, "pkey<n>" = "@ByteArray(<Base64>)", so a file
// that could spell such a value, also through escapes or with quotes and
// blanks between its letters, is taken for damaged.
bool isSafeToRead(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return true;
    }
    const QByteArray text = file.readAll();
    QByteArray letters;
    letters.reserve(text.size());
    for (const char c : text) {
        if (c == '\\') {
            return false;
        }
        if (c != '"' && c != ' ' && c != '\t') {
            letters.append(c);
        }
    }
    return !letters.contains("@Variant(");
}

} // namespace

KPublicKeyControlObj::KPublicKeyControlObj(QObject* parent) : QObject(parent) {}

KPublicKeyControlObj::~KPublicKeyControlObj() = default;

QString KPublicKeyControlObj::builtinKeyName()
{
    return QStringLiteral("buildin");
}

QString KPublicKeyControlObj::builtinKeyPem()
{
    return QString::fromLatin1(kBuiltinPublicKeyPem);
}

QString KPublicKeyControlObj::chooseCacheFilePath(const QString& moduleDir,
                                                  const QString& fallbackDir)
{
    const QFileInfo dir(moduleDir);
    const QString base =
        (!moduleDir.isEmpty() && dir.isDir() && dir.isWritable()) ? moduleDir : fallbackDir;
    return QDir::toNativeSeparators(base + QStringLiteral("/keys.ini"));
}

QString KPublicKeyControlObj::cacheFilePath()
{
    // The key that worked is kept next to the library, as on the platforms
    // where the library is installed per user. A library installed into a
    // system directory cannot write there, so the file then lives in the
    // user's data folder instead. Decided once; the file does not move while
    // the process runs.
    static const QString path = chooseCacheFilePath(moduleDirPath(), userDataDir());
    return path;
}

KPublicKeyControlObj::Key KPublicKeyControlObj::_readCacheFile()
{
    const QString path = cacheFilePath();
    if (!QFileInfo::exists(path)) {
        return Key();
    }
    if (!isSafeToRead(path)) {
        CN_WARNING(QStringLiteral("damaged key cache file ignored"));
        return Key();
    }
    QSettings settings(path, QSettings::IniFormat);
    openCacheFile(settings);
    const QStringList names = settings.childKeys();
    if (names.isEmpty()) {
        return Key();
    }
    const QString name = names.first();
    const QByteArray base64 = settings.value(name).toString().toLatin1();
    return Key(name, QString::fromUtf8(QByteArray::fromBase64(base64)));
}

KPublicKeyControlObj::Key KPublicKeyControlObj::currentKey()
{
    if (m_keys.isEmpty()) {
        if (m_cachedName.isEmpty() || m_cachedPem.isEmpty()) {
            const Key cached = _readCacheFile();
            m_cachedName = cached.first;
            m_cachedPem = cached.second;
        }
        if (!m_cachedName.isEmpty() && !m_cachedPem.isEmpty()) {
            return Key(m_cachedName, m_cachedPem);
        }
        return Key(builtinKeyName(), builtinKeyPem());
    }
    // The head is the key in use; before nextKey() has run for a new list it is
    // the key that nextKey() will hand out (the login service does not ask then).
    const PublicKeyItem& item = m_keys.first();
    return Key(item.name(), item.pem);
}

KPublicKeyControlObj::Key KPublicKeyControlObj::nextKey()
{
    if (m_current >= 0) {
        if (m_keys.isEmpty()) {
            return Key();
        }
        m_keys.removeFirst();
    }
    m_current = 0;
    if (m_keys.isEmpty()) {
        return Key();
    }
    const PublicKeyItem& item = m_keys.first();
    CN_INFO(QStringLiteral("next key ") % item.name());
    return Key(item.name(), item.pem);
}

void KPublicKeyControlObj::dropCurrentKey()
{
    if (!m_keys.isEmpty()) {
        m_keys.removeFirst();
        m_current = 0;
    }
}

void KPublicKeyControlObj::saveKey(const QString& name, const QString& pem)
{
    if (name.isEmpty() || pem.isEmpty() || name == builtinKeyName()) {
        return;
    }
    // Written anew, with nothing but the key: QSettings reads a file before it
    // changes it, and would write back what else the file holds.
    const QString path = cacheFilePath();
    QFile::remove(path);
    QSettings settings(path, QSettings::IniFormat);
    openCacheFile(settings);
    settings.remove(QString());
    settings.setValue(name, pem.toUtf8().toBase64());
    settings.endGroup();
    settings.sync();
    m_cachedName = name;
    m_cachedPem = pem;
    CN_INFO(QStringLiteral("saved key ") % name);
}

void KPublicKeyControlObj::setKeys(const QList<PublicKeyItem>& keys)
{
    m_keys = keys;
    m_current = -1;
}

} // namespace cloud_notify
