#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <memory>

namespace quillmere::server {

// argon2id in libsodium's self-describing string form. Interactive limits for real use; the minimal
// ones exist only so test servers start and sign in quickly (auth/passwordHashing=fast in server.ini).
enum class HashCost { Interactive, Minimal };

QByteArray hashPassword(const QString &password, HashCost cost);
bool verifyPassword(const QByteArray &hash, const QString &password);

// Runs work on the thread pool (hashing takes tens of milliseconds and must not stall other requests) and
// hands its result to done on context's thread; done is dropped when context is gone by then.
template<typename T> void runOffThread(QObject *context, std::function<T()> work, std::function<void(T)> done)
{
    QPointer<QObject> guard(context);
    QThreadPool::globalInstance()->start([guard, work = std::move(work), done = std::move(done)]() mutable {
        auto result = std::make_shared<T>(work());
        QObject *target = guard.data();
        if (!target)
            return;
        QMetaObject::invokeMethod(
            target,
            [guard, done = std::move(done), result]() {
                if (guard)
                    done(std::move(*result));
            },
            Qt::QueuedConnection);
    });
}

} // namespace quillmere::server
