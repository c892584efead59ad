#pragma once

#include <QString>

namespace quillmere::app {

// The social-login kit: the program only initialises it with the native app key at start-up of the main
// window; no sign-in goes through it.
class SocialLoginKit {
public:
    // Keeps the key when it is 32 hexadecimal digits; returns whether it was accepted.
    static bool init(const QString &nativeAppKey);
    static bool isInitialized();
    static bool isValidAppKey(const QString &key);
};

} // namespace quillmere::app
