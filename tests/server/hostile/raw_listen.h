#pragma once

// The client end of a listen stream written byte for byte: frames of any size or shape on the way in, and
// on the way out a reader whose pace the test sets (a few kilobytes every few milliseconds, as a busy
// client takes them) instead of whatever the kernel hands over. Every wait is on the socket's own signals.

#include "listen_support.h"

#include <QTcpSocket>
#include <QTimer>

#include <functional>

namespace quillmere::testing {

class RawListen : public QObject {
public:
    // readBytes > 0: at most that many bytes are taken every readEveryMs, and the socket buffers no more,
    // so the server sees a slow network. 0: everything as it comes.
    RawListen(const CloudTestServer &server, const QString &token, qint64 readBytes = 0, int readEveryMs = 1)
        : m_readBytes(readBytes)
    {
        QObject::connect(&m_socket, &QTcpSocket::connected, this, [this, &server, token] {
            const QUrl url = listenUrl(server);
            m_socket.write("GET " + url.path(QUrl::FullyEncoded).toLatin1()
                           + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                             "Authorization: Bearer "
                           + token.toLatin1() + "\r\n\r\n");
        });
        QObject::connect(&m_socket, &QTcpSocket::disconnected, this, [this] {
            m_closed = true;
            changed();
        });
        if (m_readBytes > 0) {
            m_socket.setReadBufferSize(m_readBytes);
            QObject::connect(&m_reader, &QTimer::timeout, this, [this] { take(m_socket.read(m_readBytes)); });
            m_reader.start(readEveryMs);
        } else {
            m_reading = QObject::connect(&m_socket, &QTcpSocket::readyRead, this,
                                         [this] { take(m_socket.readAll()); });
        }
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    }

    std::function<void(const QJsonObject &)> onMessage;

    // Waits until done() holds, this connection ends or the guard time passes; the last value of done().
    // Any stream's news is looked at, so done() may ask about several.
    bool waitFor(const std::function<bool()> &done, int guardMs = 30000)
    {
        QEventLoop loop;
        const std::function<void()> previous = std::exchange(s_changed, [&] {
            if (done() || m_closed)
                loop.quit();
        });
        QTimer::singleShot(guardMs, &loop, &QEventLoop::quit);
        if (!done() && !m_closed)
            loop.exec();
        s_changed = previous;
        return done();
    }

    // From now on nothing is read: the kernel's buffers fill and the server's queue stays.
    void stopReading()
    {
        m_reader.stop();
        QObject::disconnect(m_reading);
        m_socket.setReadBufferSize(1);
    }

    bool upgraded() const { return m_upgraded; }
    bool closed() const { return m_closed; }
    // The close frame's code and reason, when the server sent one.
    int closeCode() const { return m_closeCode; }
    QByteArray closeReason() const { return m_closeReason; }
    QTcpSocket &socket() { return m_socket; }

    // One masked frame; opcode 0x1 text, 0x0 continuation; fin false leaves the message open.
    void sendFrame(const QByteArray &payload, int opcode = 0x1, bool fin = true)
    {
        m_socket.write(frameHead(payload.size(), opcode, fin));
        m_socket.write(masked(payload));
    }
    // A frame head declaring length bytes; the payload (masked with the zero key) follows with sendRaw.
    void sendHead(qint64 length, int opcode = 0x1, bool fin = true)
    {
        m_socket.write(frameHead(length, opcode, fin, QByteArray(4, '\0')));
    }
    void sendRaw(const QByteArray &bytes) { m_socket.write(bytes); }
    void sendText(const QJsonObject &request)
    {
        sendFrame(QJsonDocument(request).toJson(QJsonDocument::Compact));
    }

private:
    static QByteArray frameHead(qint64 length, int opcode, bool fin, const QByteArray &mask = kMask)
    {
        QByteArray head;
        head.append(char((fin ? 0x80 : 0) | opcode));
        if (length < 126) {
            head.append(char(0x80 | length));
        } else if (length < 65536) {
            head.append(char(0x80 | 126));
            head.append(char(length >> 8));
            head.append(char(length & 0xff));
        } else {
            head.append(char(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8)
                head.append(char((length >> shift) & 0xff));
        }
        return head + mask;
    }
    static QByteArray masked(QByteArray payload)
    {
        for (qsizetype i = 0; i < payload.size(); ++i)
            payload[i] = char(payload[i] ^ kMask[i % 4]);
        return payload;
    }

    static void changed()
    {
        if (s_changed)
            s_changed();
    }

    void take(const QByteArray &bytes)
    {
        if (bytes.isEmpty())
            return;
        m_buffer += bytes;
        if (!m_upgraded) {
            const qsizetype end = m_buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            m_upgraded = m_buffer.startsWith("HTTP/1.1 101");
            m_buffer.remove(0, end + 4);
            changed();
        }
        // Frames from the server are not masked.
        for (;;) {
            if (m_buffer.size() < 2)
                return;
            const auto b0 = quint8(m_buffer[0]), b1 = quint8(m_buffer[1]);
            qint64 length = b1 & 0x7f;
            qsizetype at = 2;
            if (length == 126) {
                if (m_buffer.size() < 4)
                    return;
                length = (quint8(m_buffer[2]) << 8) | quint8(m_buffer[3]);
                at = 4;
            } else if (length == 127) {
                if (m_buffer.size() < 10)
                    return;
                length = 0;
                for (int i = 0; i < 8; ++i)
                    length = (length << 8) | quint8(m_buffer[2 + i]);
                at = 10;
            }
            if (m_buffer.size() < at + length)
                return;
            const QByteArray payload = m_buffer.mid(at, length);
            m_buffer.remove(0, at + length);
            const int opcode = b0 & 0x0f;
            if (opcode == 0x8) {
                if (payload.size() >= 2)
                    m_closeCode = (quint8(payload[0]) << 8) | quint8(payload[1]);
                m_closeReason = payload.mid(2);
            } else if (opcode == 0x1 || opcode == 0x0) {
                m_message += payload;
                if (b0 & 0x80) {
                    const QJsonObject message = QJsonDocument::fromJson(m_message).object();
                    m_message.clear();
                    if (onMessage)
                        onMessage(message);
                }
            }
            changed();
        }
    }

    static inline const QByteArray kMask = QByteArrayLiteral("\x11\x22\x33\x44");

    QTcpSocket m_socket;
    QTimer m_reader;
    QMetaObject::Connection m_reading;
    qint64 m_readBytes = 0;
    QByteArray m_buffer;
    QByteArray m_message;
    bool m_upgraded = false;
    bool m_closed = false;
    int m_closeCode = 0;
    QByteArray m_closeReason;
    static inline std::function<void()> s_changed;
};

// What a client keeps of a stream: messages wait for the next consistent point and are taken into the
// model together with it, so a stream cut between two points leaves the model at the last one, as the
// documents client has it.
struct BufferedModel {
    StreamModel model;
    QList<QJsonObject> pending;
    QString lastToken; // target 1's newest resume token at a point, or the stream's
    int changes = 0; // documentChange messages taken since the last count reset
    bool reset = false;

    void take(const QJsonObject &m)
    {
        pending << m;
        const QJsonObject tc = m.value(QLatin1String("targetChange")).toObject();
        const bool point = m.contains(QLatin1String("targetChange"))
            && tc.value(QLatin1String("targetIds")).toArray().isEmpty()
            && tc.contains(QLatin1String("readTime"));
        if (!point)
            return;
        for (const QJsonObject &p : std::as_const(pending)) {
            const QJsonObject change = p.value(QLatin1String("targetChange")).toObject();
            const QString token = change.value(QLatin1String("resumeToken")).toString();
            const QString type = change.value(QLatin1String("targetChangeType")).toString();
            if (p.contains(QLatin1String("documentChange")))
                ++changes;
            if (type == QLatin1String("RESET"))
                reset = true;
            // A target's own token; the stream's only once the target is current.
            if (!token.isEmpty()
                && (!change.value(QLatin1String("targetIds")).toArray().isEmpty()
                    || model.current.contains(1)))
                lastToken = token;
            model.take(p);
        }
        pending.clear();
    }
    void cut() { pending.clear(); }
};

} // namespace quillmere::testing
