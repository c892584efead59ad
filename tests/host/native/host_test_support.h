#pragma once

// What the host's test programs share (also used by tests/host/popup and tests/host/input).

#include "host/debug_log.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

namespace quillmere::host::test_support {

inline QVariantMap map(std::initializer_list<std::pair<QString, QVariant>> entries)
{
    QVariantMap m;
    for (const auto &[k, v] : entries) {
        m.insert(k, v);
    }
    return m;
}

// A QApplication on the test's display and the host's debug log in a folder of the run's own.
inline int runHostTests(int argc, char **argv)
{
    QApplication app(argc, argv);
    QTemporaryDir logDir;
    setDebugLogLocationForTests(logDir.filePath(QStringLiteral("host.log")), 1 << 20);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

} // namespace quillmere::host::test_support
