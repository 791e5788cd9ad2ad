// SPDX-License-Identifier: Apache-2.0
#pragma once

// Data rows for the two frame formats: tests whose bytes depend on the format
// run once per format, as rows "plain" and "secure" with a bool column
// "secure".

#include "protocol/frameformat.h"

#include <QTest>

#include <initializer_list>

namespace cloud_notify::test {

inline protocol::FrameFormat formatOf(bool secure)
{
    return protocol::frameFormatFor(secure);
}

// The column "secure" and one row per format.
inline void addFormatRows()
{
    QTest::addColumn<bool>("secure");
    QTest::newRow("plain") << false;
    QTest::newRow("secure") << true;
}

// A row "<format>/<name>" of a table whose first column is "secure".
inline QTestData& newFormatRow(bool secure, const char* name)
{
    return QTest::addRow("%s/%s", secure ? "secure" : "plain", name) << secure;
}

// The columns "secure" and `column` (a QString) and, per format, one row
// "<format>/<name>" per name, holding that name: for tests that take a
// scenario by name.
inline void addFormatNameRows(const char* column, std::initializer_list<const char*> names)
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<QString>(column);
    for (const bool secure : {false, true}) {
        for (const char* name : names) {
            newFormatRow(secure, name) << QString::fromLatin1(name);
        }
    }
}

// The column "secure" of the current row; false outside data rows. For a
// suite's init(), when every data table of the suite has that column.
inline bool rowIsSecure()
{
    if (!QTest::currentDataTag()) {
        return false;
    }
    return *static_cast<bool*>(QTest::qData("secure", qMetaTypeId<bool>()));
}

// Hex digits to bytes; spaces are ignored.
inline QByteArray hexBytes(const char* hex)
{
    return QByteArray::fromHex(QByteArray(hex));
}

} // namespace cloud_notify::test
