#pragma once

// Small pieces the cloud client's tests and benchmarks share; header-only and free of any test framework.

#include <QEventLoop>
#include <QList>
#include <QTimer>

#include <cctype>
#include <functional>
#include <string>

namespace quillmere::testing {

// Waiting without polling: whatever is waited for announces itself with changed() (listener callbacks,
// task ends, stream state), and waitFor() runs the event loop until its condition holds or the guard time
// ends.
inline QList<std::function<void()>> &wakers()
{
    static QList<std::function<void()>> all;
    return all;
}

inline void changed()
{
    const QList<std::function<void()>> now = wakers();
    for (const auto &wake : now)
        wake();
}

template<typename Pred> bool waitFor(Pred pred, int ms = 15000)
{
    if (pred())
        return true;
    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(ms);
    bool met = false;
    wakers().append([&] {
        if (!met && pred()) {
            met = true;
            loop.quit();
        }
    });
    const qsizetype slot = wakers().size() - 1;
    while (!met && guard.isActive())
        loop.exec();
    wakers().removeAt(slot);
    return met || pred();
}

// A case label as a test name: letters and digits kept, everything else "_".
inline std::string caseName(const char *label)
{
    std::string s = label;
    for (char &ch : s)
        ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return s;
}

} // namespace quillmere::testing
