#pragma once

#include <QString>

namespace quillmere::app::components {

// Whether the emoji font draws the code point (pictographs, symbols and dingbats, regional indicators, skin
// tones).
bool isEmojiCodePoint(char32_t c);

// Rich text with every emoji sequence in its text (an emoji with the joiners, variation selectors, keycaps
// and tags that follow it) set at `points`; tags and what lies between the emoji are left as they are. The
// text is taken as escaped rich text: "<" opens a tag.
QString sizeEmoji(const QString &html, qreal points);

} // namespace quillmere::app::components
