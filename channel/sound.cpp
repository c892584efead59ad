/*
 * Creates sound players through a factory resolved by name in the sound library; a failed lookup
 * gives null.
 */
#include "channel/sound.h"

#include "channel/program_library.h"

namespace quillmere::sound {

Player *newPlayer(QObject *parent, QString *error)
{
    const auto make
        = reinterpret_cast<NewPlayer>(channel::resolveProgramSymbol(kLibraryName, kNewPlayer, error));
    return make ? make(parent) : nullptr;
}

} // namespace quillmere::sound
