#include "channel/sound.h"

#include "channel/library_folder.h"

#include <QLibrary>

namespace quillmere::sound {

namespace {

struct Loaded {
    NewPlayer make = nullptr;
    QString error;
};

const Loaded &loaded()
{
    static const Loaded once = [] {
        Loaded l;
        QLibrary library(channel::programLibraryPath(kLibraryName));
        if (!library.load()) {
            l.error = library.errorString();
            return l;
        }
        l.make = reinterpret_cast<NewPlayer>(library.resolve(kNewPlayer));
        if (!l.make)
            l.error = library.errorString();
        return l;
    }();
    return once;
}

} // namespace

Player *newPlayer(QObject *parent, QString *error)
{
    const Loaded &l = loaded();
    if (!l.make) {
        if (error)
            *error = l.error;
        return nullptr;
    }
    return l.make(parent);
}

} // namespace quillmere::sound
