#pragma once

#include "cloud/core/document.h"
#include "cloud/core/value.h"

#include <QJsonObject>
#include <QJsonValue>

#include <optional>

namespace quillmere::cloud {

// The typed-value JSON of the REST interface: {"integerValue": "42"}, {"mapValue": {"fields": {...}}}, ...
QJsonObject encodeValue(const Value &value);
QJsonObject encodeFields(const Map &fields);
// Strict decoding: exactly one known kind key; unknown kinds and malformed payloads fail with a reason.
std::optional<Value> decodeValue(const QJsonValue &json, QString *error = nullptr);
std::optional<Map> decodeFields(const QJsonValue &fields, QString *error = nullptr);

// RFC 3339 in UTC with 0, 3, 6 or 9 fraction digits, the fewest that are exact.
QString formatTimestamp(Timestamp t);
// Accepts up to 9 fraction digits and any UTC offset.
std::optional<Timestamp> parseTimestamp(const QString &text);

// Request fields arrive in lowerCamelCase or in their original snake_case; null means "not given".
QJsonValue protoField(const QJsonObject &object, const char *camelName);
// "integer_value" → "integerValue"; camel-case names stay as they are.
QString camelCase(const QString &name);

// int64 and int32 fields of requests arrive as strings or numbers.
std::optional<qint64> parseInt64(const QJsonValue &json);

// {"name", "fields", "createTime", "updateTime"}; fields omitted when empty.
QJsonObject encodeDocument(const Document &doc);
std::optional<Document> decodeDocument(const QJsonObject &json, QString *error = nullptr);

} // namespace quillmere::cloud
