#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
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

// The one queue of password hashing for sign-in, sign-up and password changes. Jobs of one key (an
// account) run one after another, so a flood against one account holds a single place; at most maxKeys
// keys have work queued or running, and each key at most maxPerKey jobs. Past either bound the job is
// refused at once and the caller answers "try later" instead of making everyone wait. A share of the
// places (a quarter, at least one) is kept for known accounts: a flood of sign-ups of new addresses
// never leaves an existing account without a place to sign in. Results come back on the owner's
// thread; none after the owner is gone.
class HashQueue : public QObject {
    Q_OBJECT
public:
    HashQueue(int maxKeys, int maxPerKey, QObject *parent = nullptr);

    enum class Who { Known, Newcomer };

    template<typename T>
    bool submit(const QString &key, std::function<T()> work, std::function<void(T)> done,
                Who who = Who::Known)
    {
        auto result = std::make_shared<T>();
        return enqueue(
            key, who, [result, work = std::move(work)] { *result = work(); },
            [result, done = std::move(done)] { done(std::move(*result)); });
    }

private:
    struct Job {
        std::function<void()> work; // on a pool thread
        std::function<void()> done; // on this object's thread
    };
    bool enqueue(const QString &key, Who who, std::function<void()> work, std::function<void()> done);
    void startNext(const QString &key);

    int m_maxKeys;
    int m_reservedKeys; // places newcomers may not take
    int m_maxPerKey;
    QHash<QString, QList<Job>> m_jobs; // the first job of each key is the one running
};

} // namespace quillmere::server
