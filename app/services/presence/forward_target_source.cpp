#include "app/services/presence/forward_target_source.h"

#include "app/services/presence/rest_value_codec.h"

#include "cloud/core/codec.h"

#include <QJsonArray>

#include <cmath>

namespace quillmere::app::presence {

namespace {

// A number's text as the JSON carries it: integral texts read as integers.
QVariant numberFromText(const QJsonValue &json)
{
    if (json.isDouble()) {
        const double d = json.toDouble();
        if (std::isfinite(d) && d == std::trunc(d) && std::abs(d) < 9007199254740992.0)
            return QVariant::fromValue(qint64(d));
        return d;
    }
    const QString text = json.toString().trimmed();
    bool ok = false;
    const qint64 n = text.toLongLong(&ok);
    if (ok)
        return QVariant::fromValue(n);
    const double d = text.toDouble(&ok);
    if (ok)
        return d;
    return {};
}

} // namespace

QVariant ForwardTargetSource::decodeValue(const QJsonValue &json)
{
    if (!json.isObject())
        return {};
    const QJsonObject o = json.toObject();
    auto has = [&o](const char *key) { return o.contains(QLatin1String(key)); };
    auto at = [&o](const char *key) { return o.value(QLatin1String(key)); };
    if (has("nullValue"))
        return {};
    if (has("stringValue"))
        return at("stringValue").toString();
    if (has("booleanValue"))
        return at("booleanValue").toBool();
    if (has("integerValue")) {
        const auto n = cloud::parseInt64(at("integerValue"));
        return n ? QVariant::fromValue(qint64(*n)) : QVariant();
    }
    if (has("doubleValue"))
        return numberFromText(at("doubleValue"));
    if (has("timestampValue")) {
        const auto t = cloud::parseTimestamp(at("timestampValue").toString());
        return t ? timestampValue(t->truncatedToMicros()) : QVariant();
    }
    if (has("referenceValue"))
        return at("referenceValue").toString();
    if (has("arrayValue")) {
        QVariantList list;
        for (const QJsonValue &v : at("arrayValue").toObject().value(QLatin1String("values")).toArray())
            list.append(decodeValue(v));
        return list;
    }
    if (has("mapValue"))
        return decodeFields(at("mapValue").toObject().value(QLatin1String("fields")).toObject());
    return {};
}

QVariantMap ForwardTargetSource::decodeFields(const QJsonObject &fields)
{
    QVariantMap out;
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        out.insert(it.key(), decodeValue(it.value()));
    return out;
}

} // namespace quillmere::app::presence
