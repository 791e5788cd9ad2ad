// SPDX-License-Identifier: Apache-2.0
#pragma once

// The few places where Qt 5.15 and Qt 6 have no common spelling. Everything
// else in the library is written against the API both versions share.

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QtGlobal>

class QSettings;

namespace cloud_notify {

// The result argument of QAbstractNativeEventFilter::nativeEventFilter().
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
using NativeEventResult = qintptr;
#else
using NativeEventResult = long;
#endif

// Makes an INI QSettings read and write UTF-8 (what Qt 6 always does).
void setIniUtf8(QSettings& settings);

// Registers T under `name`, for a hand-written QMetaTypeId<T>::qt_metatype_id()
// that gives the type a name of its own (Q_DECLARE_METATYPE does the same).
template <typename T> int registerMetaTypeNamed(const char* name)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return qRegisterMetaType<T>(name);
#else
    // A non-null dummy keeps Qt 5 from asking QMetaTypeId<T> again, which
    // would call back into the caller.
    return qRegisterMetaType<T>(name, reinterpret_cast<T*>(quintptr(-1)));
#endif
}

// The whole of `bytes` as UTF-8 text, zero bytes included. Qt 5's
// QString::fromUtf8(const QByteArray&) stops at the first zero byte, Qt 6's
// does not.
inline QString utf8Text(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes.constData(), bytes.size());
}

// The id of the meta type registered under `name`, QMetaType::UnknownType
// when there is none.
inline int metaTypeIdByName(const char* name)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QMetaType::fromName(name).id();
#else
    return QMetaType::type(name);
#endif
}

} // namespace cloud_notify
