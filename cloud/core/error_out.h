#pragma once

#include <QString>

namespace quillmere::cloud {

// Fills an optional error out-parameter; a caller that passes none does not want the text.
inline void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

} // namespace quillmere::cloud
