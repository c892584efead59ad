#pragma once

#include <QObject>
#include <QString>

namespace quillmere::sound {

// Sound files played once each. The media libraries (Qt Multimedia, the sound server's client, the
// codecs: a dozen libraries) live behind libquillmere_sound.so beside the program, which a process loads
// on its first sound; until then it maps none of them.
class Player : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Plays `file` once, beside whatever else still plays. ended() follows, from the event loop, when it
    // has played through or failed.
    virtual void play(const QString &file) = 0;
    // Sounds started and not ended yet.
    virtual int playing() const = 0;

Q_SIGNALS:
    // One sound ended: played through (error empty) or not played (why).
    void ended(const QString &error);
};

// A new player owned by `parent`, the library loaded on the first call (once per process, never
// unloaded). Null, with the reason in *error, when the library cannot be loaded.
Player *newPlayer(QObject *parent, QString *error = nullptr);

// libquillmere_sound.so's entry: Player *quillmere_new_sound_player(QObject *parent).
inline constexpr char kLibraryName[] = "quillmere_sound";
inline constexpr char kNewPlayer[] = "quillmere_new_sound_player";
using NewPlayer = Player *(*)(QObject *parent);

} // namespace quillmere::sound
