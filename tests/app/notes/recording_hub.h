/*
 * Listens on a free local port, decodes each text message and stores it with the milliseconds
 * since construction, then hands it to onFrame if one is set. Tests read the record through
 * timesOf() and framesOf(), which filter by the frame's type and keep the order of arrival. push()
 * sends a frame the other way, over the newest connection.
 */
#pragma once

// A stand-in at the hub's address for the composer's tests: notes each frame with its arrival time and
// plays frames back.
#include "app/services/hub/hub_protocol.h"

#include "tests/cloud/support/test_support.h"

#include <QElapsedTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <functional>

namespace quillmere::testing {

class RecordingHub {
public:
    RecordingHub()
        : server(QStringLiteral("recorder"), QWebSocketServer::NonSecureMode)
    {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        clock.start();
        QObject::connect(&server, &QWebSocketServer::newConnection, [this] {
            QWebSocket *socket = server.nextPendingConnection();
            sockets.append(socket);
            QObject::connect(socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
                const QVariantMap frame = app::hub::decodeFrame(text);
                // Stored before onFrame runs, so the callback already finds the frame in the
                // lists.
                received.append({ clock.elapsed(), frame });
                if (onFrame)
                    onFrame(frame);
                changed();
            });
        });
    }
    ~RecordingHub() { qDeleteAll(sockets); }
    // Needs a client to have connected, as last() must not be called on an empty list.
    void push(const QVariantMap &frame) { sockets.last()->sendTextMessage(app::hub::encodeFrame(frame)); }
    QList<qint64> timesOf(const QString &type) const
    {
        QList<qint64> out;
        for (const auto &[at, frame] : received)
            if (frame.value(QStringLiteral("type")) == type)
                out << at;
        return out;
    }
    QList<QVariantMap> framesOf(const QString &type) const
    {
        QList<QVariantMap> out;
        for (const auto &[at, frame] : received)
            if (frame.value(QStringLiteral("type")) == type)
                out << frame;
        return out;
    }

    QWebSocketServer server;
    QElapsedTimer clock;
    QList<QWebSocket *> sockets;
    QList<std::pair<qint64, QVariantMap>> received;
    std::function<void(const QVariantMap &)> onFrame;
};

} // namespace quillmere::testing
