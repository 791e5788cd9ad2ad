// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the fuzz targets of the host services, the reports and the discovery
// share: a host application in an empty temporary home, the input as bytes,
// files written from the input, the check that stops a run at the first broken
// rule, the key rule of the remote configuration file, and a way past a leak
// of Qt's JSON reader.
//
// The set-up makes the XDG config, data and cache homes and every settings
// store point into a temporary directory (nothing of the user's leaks in, runs
// are repeatable), limits logging to errors and starts a KCoreApplication, so
// that the host services (the remote configuration above all) are there. It
// runs on the first input, in the thread that runs the inputs; the directory
// goes when the process ends.

#include "host/kcoreapplication.h"
#include "host/klumcloudsettings.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QSet>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// GCC says __SANITIZE_ADDRESS__, clang __has_feature() (which Qt defines as 0
// for compilers without it).
#if defined(__SANITIZE_ADDRESS__)
#define VEVAVIVODOVA_FUZZ_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEVAVIVODOVA_FUZZ_LSAN 1
#endif
#endif
#ifdef VEVAVIVODOVA_FUZZ_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace cloud_notify::fuzz {

// The temporary home of this process.
inline const QTemporaryDir& homeDir()
{
    static const QTemporaryDir dir;
    return dir;
}

inline KCoreApplication* setUpHost()
{
    static KCoreApplication* const app = [] {
        const QString home = homeDir().path();
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            const QString path = home + QLatin1Char('/') + QString::fromLatin1(name).toLower();
            QDir().mkpath(path);
            qputenv(name, QFile::encodeName(path));
        }
        for (QSettings::Format format : {QSettings::IniFormat, QSettings::NativeFormat}) {
            QSettings::setPath(format, QSettings::UserScope, home + QStringLiteral("/settings"));
            QSettings::setPath(format, QSettings::SystemScope, home + QStringLiteral("/system"));
        }
        {
            KLUMCloudSettings settings;
            settings.setValue(QStringLiteral("usercenter/velalog/nvo_log_level"), 0);
        }
        static int argc = 1;
        static char name[] = "fuzz";
        static char* argv[] = {name, nullptr};
        // Kept until the process ends, like a host's application object.
        return new KCoreApplication(argc, argv);
    }();
    return app;
}

// What the event loop does once control returns to it: deletes what
// deleteLater() left, then delivers whatever else was posted. The second call
// also empties the thread's list of posted events, which otherwise keeps an
// entry for every event ever posted (calls for one event type, and the removal
// of a deleted object's events, leave theirs behind) and grows slower to walk
// with every input.
inline void runPostedEvents()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::sendPostedEvents();
}

// The fuzzer's bytes, copied.
inline QByteArray inputBytes(const uint8_t* data, size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), int(size));
}

// Aborts the run (the fuzzer reports the input) when a rule does not hold.
inline void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "broken rule: %s\n", what);
        std::abort();
    }
}

// Writes `bytes` as the whole content of `path`. Every write gets a
// modification time of its own: QSettings keeps files it has read and reads
// them again only when their size or time changed, and two inputs of the same
// size may well be written within one millisecond.
inline void writeInputFile(const QString& path, const QByteArray& bytes)
{
    static qint64 writes = 0;
    QFile file(path);
    check(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "input file not writable");
    check(file.write(bytes) == bytes.size(), "input file not written");
    const QDateTime time =
        QDateTime::fromMSecsSinceEpoch(qint64(978307200) * 1000 + ++writes, Qt::UTC);
    check(file.setFileTime(time, QFileDevice::FileModificationTime), "input file time not set");
}

// A file of this process's home, named `name`, holding `bytes`.
inline QString inputFile(const QString& name, const QByteArray& bytes)
{
    const QString path = homeDir().filePath(name);
    writeInputFile(path, bytes);
    return path;
}

// The ids a top-level key of the remote configuration file names: "<group>"
// (item NoItem) or "<group>/<item>", each a whole number as QString reads it.
// False for any other key.
inline bool fpccombKey(const QString& key, qint64 noItem, QPair<qint64, qint64>& ids)
{
    const QStringList parts = key.split(QLatin1Char('/'));
    if (parts.size() > 2) {
        return false;
    }
    bool ok = false;
    ids.first = parts.at(0).toLongLong(&ok);
    if (!ok) {
        return false;
    }
    ids.second = noItem;
    if (parts.size() == 2) {
        ids.second = parts.at(1).toLongLong(&ok);
    }
    return ok;
}

// The entries of a remote configuration file the reader takes, in the order it
// takes them (a later entry for the same ids replaces an earlier one): keys
// that name ids, with an array value.
inline QList<QPair<QPair<qint64, qint64>, QJsonValue>> fpccombEntries(const QJsonObject& root,
                                                                      qint64 noItem)
{
    QList<QPair<QPair<qint64, qint64>, QJsonValue>> entries;
    for (auto it = root.constBegin(); it != root.constEnd(); ++it) {
        QPair<qint64, qint64> ids;
        if (fpccombKey(it.key(), noItem, ids) && it.value().isArray()) {
            entries.append(qMakePair(ids, it.value()));
        }
    }
    return entries;
}

// Whether some JSON object in `bytes` may have a key twice. Qt 5.15's JSON
// reader loses the earlier value of a repeated key when that value is an array
// or an object (a leak in Qt, not in the code under test), so LeakSanitizer
// is told to let allocations pass while such an input runs. The scan is
// lenient: it reads keys (with their escapes) wherever a string is followed by
// a colon inside braces, also past the point where the JSON reader stops, so
// it may answer true for an input that never repeats a key, never false for
// one that does.
inline bool mayRepeatJsonKeys(const QByteArray& bytes)
{
    QList<QSet<QString>> objects; // the keys of each open object; arrays as null
    QList<bool> isObject;
    const int size = bytes.size();
    int i = 0;
    const auto skipSpace = [&bytes, size](int at) {
        while (at < size && (bytes.at(at) == ' ' || bytes.at(at) == '\t' || bytes.at(at) == '\n' ||
                             bytes.at(at) == '\r')) {
            ++at;
        }
        return at;
    };
    while (i < size) {
        const char c = bytes.at(i);
        if (c == '{' || c == '[') {
            objects.append(QSet<QString>());
            isObject.append(c == '{');
            ++i;
            continue;
        }
        if (c == '}' || c == ']') {
            if (!objects.isEmpty()) {
                objects.removeLast();
                isObject.removeLast();
            }
            ++i;
            continue;
        }
        if (c != '"') {
            ++i;
            continue;
        }
        QString text;
        QByteArray raw;
        ++i;
        while (i < size && bytes.at(i) != '"') {
            if (bytes.at(i) != '\\' || i + 1 >= size) {
                raw.append(bytes.at(i++));
                continue;
            }
            text += QString::fromUtf8(raw);
            raw.clear();
            const char escape = bytes.at(i + 1);
            i += 2;
            if (escape == 'u' && i + 4 <= size) {
                bool ok = false;
                const ushort unit = bytes.mid(i, 4).toUShort(&ok, 16);
                if (ok) {
                    text += QChar(unit);
                    i += 4;
                    continue;
                }
            }
            const char* from = "bfnrt";
            const char* to = "\b\f\n\r\t";
            const char* found = escape ? std::strchr(from, escape) : nullptr;
            text += QLatin1Char(found ? to[found - from] : escape);
        }
        text += QString::fromUtf8(raw);
        i = skipSpace(i + 1);
        if (i < size && bytes.at(i) == ':' && !objects.isEmpty() && isObject.last()) {
            if (objects.last().contains(text)) {
                return true;
            }
            objects.last().insert(text);
        }
    }
    return false;
}

// While it lives, LeakSanitizer (when the program has it) takes no
// allocation of this thread for a leak.
class LeakAllowance
{
public:
    explicit LeakAllowance(bool active) : m_active(active)
    {
#ifdef VEVAVIVODOVA_FUZZ_LSAN
        if (m_active) {
            __lsan_disable();
        }
#endif
    }
    ~LeakAllowance()
    {
#ifdef VEVAVIVODOVA_FUZZ_LSAN
        if (m_active) {
            __lsan_enable();
        }
#endif
    }
    LeakAllowance(const LeakAllowance&) = delete;
    LeakAllowance& operator=(const LeakAllowance&) = delete;

private:
    [[maybe_unused]] bool m_active; // read only where LeakSanitizer is linked
};

} // namespace cloud_notify::fuzz
