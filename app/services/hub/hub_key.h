#pragma once

#include <QByteArray>
#include <QString>

// The shared secret that a local process must show to use the hub: the hub writes it to a private file at
// start and into its own environment, from which child windows inherit it.
namespace quillmere::app::hub {

inline constexpr const char kHubKeyHeader[] = "X-Quillmere-Hub-Key";
inline constexpr const char kHubKeyEnv[] = "QUILLMERE_HUB_KEY";

// 32 random bytes from the system's secure source, as 64 lowercase hex digits.
QByteArray generateHubKey();

// $XDG_RUNTIME_DIR/quillmere/hub.key (the runtime location of the platform).
QString hubKeyPath();

// Puts the key into this process's environment for the children and writes it to hubKeyPath(), the folder
// 0700 and the file 0600. Returns false when the file could not be written privately.
bool publishHubKey(const QByteArray &key);

// The key a client presents: the environment variable, else the file; empty when neither is there.
QByteArray readHubKey();

// Equal length and equal bytes, in time that does not depend on where the first difference is.
bool hubKeysEqual(const QByteArray &presented, const QByteArray &expected);

} // namespace quillmere::app::hub
