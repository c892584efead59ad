#pragma once

#include "cloud/core/status.h"
#include "server/store/document_store.h"

#include <QJsonObject>

#include <optional>

namespace quillmere::server {

// Turns request JSON into validated writes; every name must be a document of this project.
class WriteParser {
public:
    explicit WriteParser(QString projectId)
        : m_projectId(std::move(projectId))
    {
    }

    std::optional<WriteOp> write(const QJsonObject &json, cloud::Status *error) const;
    std::optional<Precondition> precondition(const QJsonValue &json, cloud::Status *error) const;
    // A full document name inside the project that names a document (not a collection).
    std::optional<QString> documentName(const QJsonValue &json, cloud::Status *error) const;
    // Fields of a document body, with reserved names refused.
    std::optional<cloud::Map> fields(const QJsonValue &json, cloud::Status *error) const;
    std::optional<QList<cloud::FieldPath>> fieldPaths(const QStringList &paths, cloud::Status *error) const;

private:
    QString m_projectId;
};

// A precondition's update time must be exact to the microsecond.
std::optional<qint64> preconditionMicros(const QString &text, cloud::Status *error);

} // namespace quillmere::server
