#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QVariant>
#include <QVariantMap>

// The forward-target and message queries read REST query results through this lenient decoder: nothing is
// kept raw, and what it cannot read becomes none instead of failing the query.
namespace quillmere::app::presence {

class ForwardTargetSource {
public:
    // Differs from decodeValue: a value that is not an object gives none; a double is parsed from its text
    // (an integral text gives an integer, an unreadable one none); a reference gives its full document name;
    // any other unknown kind gives none; arrays are tested before maps.
    static QVariant decodeValue(const QJsonValue &typed);
    static QVariantMap decodeFields(const QJsonObject &fields);
};

} // namespace quillmere::app::presence
