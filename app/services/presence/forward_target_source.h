#pragma once

#include "cloud/net/tokens.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <QCoroTask>

#include <optional>

class QNetworkAccessManager;

// The forward targets are read through the documents REST interface's runQuery, one collection per query;
// its results (and those of the message queries) go through the lenient decoder below: nothing is kept raw,
// and what it cannot read becomes none instead of failing the query.
namespace quillmere::app::presence {

// One result document: the last segment of its name and its fields, decoded leniently.
struct ForwardTargetDoc {
    QString id;
    QVariantMap fields;
};

// What one query asks beside its collection; every part is optional.
struct ForwardQuery {
    QString parent; // a document path ("users/<uid>") the collection lies under; empty: a top-level one
    QString arrayField; // with arrayContains: only documents whose list field holds that text
    QString arrayContains;
    std::optional<int> limit;
    QStringList select; // only these fields of each document; empty: every field
};

class ForwardTargetSource {
public:
    // As the signed-in account of `account`, at the interface's public endpoint, over `network` (the
    // process's one network manager when none is given).
    ForwardTargetSource(cloud::TokenSource &account, QUrl endpoint, QString projectId,
                        QNetworkAccessManager *network = nullptr);

    // The documents in result order. 5 s for the ID token, 10 s for the answer. Fails with "Forward list
    // requires sign-in", "Authentication token unavailable", "Forward query <collection>: <the error's
    // status, else the HTTP status>" or "Unexpected forward query response" (a time-out names itself).
    QCoro::Task<QList<ForwardTargetDoc>> query(QString collectionId, ForwardQuery options = {}) const;

    // The address of a query under `parent` (the documents root when empty), ":runQuery" on its last
    // segment, each segment encoded on its own.
    QUrl address(const QString &parent) const;
    static QByteArray body(const QString &collectionId, const ForwardQuery &options);
    // The documents of an answer with this HTTP status and body; the failure of any other.
    static QList<ForwardTargetDoc> documentsOf(const QString &collectionId, int status,
                                               const QByteArray &body);

    // Differs from decodeValue: a value that is not an object gives none; a double is parsed from its text
    // (an integral text gives an integer, an unreadable one none); a reference gives its full document name;
    // any other unknown kind gives none; arrays are tested before maps.
    static QVariant decodeValue(const QJsonValue &typed);
    static QVariantMap decodeFields(const QJsonObject &fields);

private:
    QPointer<cloud::TokenSource> m_account;
    QUrl m_endpoint;
    QString m_projectId;
    QNetworkAccessManager *m_network;
};

} // namespace quillmere::app::presence
