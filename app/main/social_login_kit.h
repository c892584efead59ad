#pragma once

#include <QString>

namespace quillmere::app {

// The social-login kit: the program only initialises it with the native app key at start-up of the main
// window; no sign-in goes through it.
class SocialLoginKit {
public:
    // Keeps the key when it is 32 hexadecimal digits; returns whether it was accepted.
    bool init(const QString &nativeAppKey);
    bool isInitialized() const { return !m_appKey.isEmpty(); }
    static bool isValidAppKey(const QString &key);

private:
    QString m_appKey;
};

} // namespace quillmere::app
