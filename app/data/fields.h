#pragma once

#include "cloud/core/value.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

// Lenient reads of record fields: a missing field or one of the wrong type takes the caller's default,
// so a record written by an older or another client still reads.
namespace quillmere::app::data {

// A text field; anything but text reads as `fallback`.
QString textField(const QVariantMap &map, const QString &key, const QString &fallback = {});
// True only for the boolean true.
bool flagField(const QVariantMap &map, const QString &key);
// A whole number (an integer, or a double without a fraction); anything else reads as `fallback`.
qint64 integerField(const QVariantMap &map, const QString &key, qint64 fallback = 0);
// A time as epoch milliseconds (see timeOf); none for anything else.
std::optional<qint64> timeField(const QVariantMap &map, const QString &key);
// The text elements of a list field, in order; other elements are skipped, a non-list reads as empty.
QStringList textListField(const QVariantMap &map, const QString &key);
// A map field; anything else reads as empty.
QVariantMap mapField(const QVariantMap &map, const QString &key);

// A whole number: an integer, or a finite double without a fraction (JSON numbers arrive as doubles);
// none for anything else.
std::optional<qint64> integerOf(const QVariant &value);
// A time as epoch milliseconds: a whole number, a valid date-time, or ISO-8601 text (with or without
// milliseconds; a time without an offset is local time). None for anything else.
std::optional<qint64> timeOf(const QVariant &value);

// The text form of a value, as frames are read: "" for missing or null, a whole number's integer text
// ("12", not "12.0"), a flag as "true" or "false", a list or map as compact JSON.
QString textOf(const QVariant &value);
QString textOf(const QVariantMap &map, const QString &key);
// flagField under the frame readers' name.
inline bool flagOf(const QVariantMap &map, const QString &key)
{
    return flagField(map, key);
}
// A list field as it stands; a non-list reads as empty.
QVariantList listOf(const QVariantMap &map, const QString &key);
// The text form of each element of a list (see textOf); a non-list reads as empty.
QStringList textListOf(const QVariant &value);
// Present and not null.
bool isPresent(const QVariantMap &map, const QString &key);

// A document's fields as plain values: timestamps become epoch milliseconds, nulls stay null.
QVariant plainValue(const cloud::Value &value);
QVariantMap plainMap(const cloud::Map &fields);
// The other way: a plain value (null, flag, number, text, list, map; a date-time as a timestamp) as a
// document value. Anything else is stored as its text form.
cloud::Value storedValue(const QVariant &value);

} // namespace quillmere::app::data
