#pragma once

#include <QJsonObject>
#include <QString>

namespace quillmere::server {

// Request fields arrive in lowerCamelCase or in their original snake_case; absent and null both mean
// "not given".
inline QJsonValue protoField(const QJsonObject &object, const char *camelName)
{
    const QLatin1String camel(camelName);
    QJsonValue v = object.value(camel);
    if (!v.isUndefined() && !v.isNull())
        return v;
    QString snake;
    for (QChar c : QString(camel)) {
        if (c.isUpper())
            snake += u'_' + c.toLower();
        else
            snake += c;
    }
    v = object.value(snake);
    return v.isNull() ? QJsonValue(QJsonValue::Undefined) : v;
}

} // namespace quillmere::server
