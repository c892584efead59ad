/*
 * Serialises a QVariant tree as one tag byte per value followed by its payload, and rebuilds it.
 * write and read call themselves for the items of lists and maps and mirror each other, so a tag
 * or payload changed in one must change in the other. encode and decode wrap them, set the same
 * stream version and turn a failure anywhere in the tree into an empty optional.
 */
#include "channel/standard_codec.h"

#include <QDataStream>
#include <QIODevice>

namespace quillmere::channel {
namespace {

// These numbers are the encoded form itself. A list holding true and 5 takes 15 bytes: tag and
// four-byte count, one byte for true, then tag and eight bytes for 5.
enum Tag : quint8 {
    TagNull = 0,
    TagFalse = 1,
    TagTrue = 2,
    TagInt = 3,
    TagDouble = 4,
    TagString = 5,
    TagBytes = 6,
    TagList = 7,
    TagMap = 8,
};

// Bounds the recursion in both directions. The outermost value has depth 0, so a number inside 64
// nested lists passes and one inside 65 is refused.
constexpr int kMaxDepth = 64;

bool write(QDataStream &out, const QVariant &value, int depth)
{
    if (depth > kMaxDepth)
        return false;
    if (!value.isValid() || value.isNull()) {
        // A null QString/QByteArray is still a string/bytes, so only plain null variants end up here.
        const int type = value.typeId();
        if (type == QMetaType::QString) {
            out << quint8(TagString) << QByteArray();
            return true;
        }
        if (type == QMetaType::QByteArray) {
            out << quint8(TagBytes) << QByteArray();
            return true;
        }
        if (type == QMetaType::QVariantList) {
            out << quint8(TagList) << quint32(0);
            return true;
        }
        if (type == QMetaType::QVariantMap) {
            out << quint8(TagMap) << quint32(0);
            return true;
        }
        // A null of another type, such as a null int, is refused rather than sent as a plain null
        // that has lost its type.
        if (type != QMetaType::UnknownType && type != QMetaType::Nullptr)
            return false;
        out << quint8(TagNull);
        return true;
    }
    switch (value.typeId()) {
    case QMetaType::Bool:
        out << quint8(value.toBool() ? TagTrue : TagFalse);
        return true;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::UShort:
        // Widths are not kept: a short or an int comes back as qlonglong, just as a float comes
        // back as double.
        out << quint8(TagInt) << qint64(value.toLongLong());
        return true;
    case QMetaType::ULongLong:
    case QMetaType::ULong: {
        const qulonglong u = value.toULongLong();
        // 9223372036854775807 still fits; one more would turn negative in the signed form, so it
        // is refused.
        if (u > qulonglong(std::numeric_limits<qint64>::max()))
            return false;
        out << quint8(TagInt) << qint64(u);
        return true;
    }
    case QMetaType::Double:
    case QMetaType::Float:
        out << quint8(TagDouble) << value.toDouble();
        return true;
    case QMetaType::QString:
        out << quint8(TagString) << value.toString().toUtf8();
        return true;
    case QMetaType::QByteArray:
        out << quint8(TagBytes) << value.toByteArray();
        return true;
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        // A QStringList takes the same form as a list and therefore comes back as a QVariantList
        // of strings.
        const QVariantList list = value.toList();
        out << quint8(TagList) << quint32(list.size());
        for (const QVariant &item : list) {
            if (!write(out, item, depth + 1))
                return false;
        }
        return true;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        out << quint8(TagMap) << quint32(map.size());
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            // Keys carry no tag, only length and UTF-8 bytes, so read must fetch them directly and
            // not through itself.
            out << it.key().toUtf8();
            if (!write(out, it.value(), depth + 1))
                return false;
        }
        return true;
    }
    default:
        return false;
    }
}

bool read(QDataStream &in, QVariant &value, int depth)
{
    if (depth > kMaxDepth)
        return false;
    quint8 tag = 0;
    in >> tag;
    if (in.status() != QDataStream::Ok)
        return false;
    switch (tag) {
    case TagNull:
        value = QVariant();
        return true;
    case TagFalse:
    case TagTrue:
        value = QVariant(tag == TagTrue);
        return true;
    case TagInt: {
        qint64 v = 0;
        in >> v;
        value = QVariant(qlonglong(v));
        // Leaves the switch instead of returning, so that the status check at the end catches a
        // payload cut short.
        break;
    }
    case TagDouble: {
        double d = 0;
        in >> d;
        value = QVariant(d);
        break;
    }
    case TagString: {
        QByteArray utf8;
        in >> utf8;
        value = QVariant(QString::fromUtf8(utf8));
        break;
    }
    case TagBytes: {
        QByteArray bytes;
        in >> bytes;
        // A null array is written with a special length and reads back as null; the receiver gets
        // an empty, non-null one instead.
        value = QVariant(bytes.isNull() ? QByteArray("") : bytes);
        break;
    }
    case TagList: {
        quint32 n = 0;
        in >> n;
        // Each item takes at least one byte, so a count above the remaining bytes cannot be right.
        // With 10 bytes left, a count of 1000 is refused before reserve allocates for it.
        if (in.status() != QDataStream::Ok || n > quint32(in.device()->bytesAvailable()))
            return false;
        QVariantList list;
        list.reserve(int(n));
        for (quint32 i = 0; i < n; ++i) {
            QVariant item;
            if (!read(in, item, depth + 1))
                return false;
            list.append(item);
        }
        value = list;
        return true;
    }
    case TagMap: {
        quint32 n = 0;
        in >> n;
        if (in.status() != QDataStream::Ok || n > quint32(in.device()->bytesAvailable()))
            return false;
        QVariantMap map;
        for (quint32 i = 0; i < n; ++i) {
            QByteArray key;
            in >> key;
            QVariant item;
            if (in.status() != QDataStream::Ok || !read(in, item, depth + 1))
                return false;
            // If the input repeats a key, the last value wins.
            map.insert(QString::fromUtf8(key), item);
        }
        value = map;
        return true;
    }
    default:
        return false;
    }
    return in.status() == QDataStream::Ok;
}

} // namespace

std::optional<QByteArray> StandardCodec::encode(const QVariant &value)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    // A refused item may leave half a tree in the buffer, which is discarded here.
    if (!write(out, value, 0))
        return std::nullopt;
    return bytes;
}

std::optional<QVariant> StandardCodec::decode(const QByteArray &bytes)
{
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_6_4);
    QVariant value;
    // Leftover bytes count as malformed: an encoded true followed by one spare byte is refused.
    if (!read(in, value, 0) || !in.atEnd())
        return std::nullopt;
    return value;
}

bool StandardCodec::isSupported(const QVariant &value)
{
    // Runs a full encoding and throws the bytes away, so code about to send the value can test
    // encode's result instead.
    return encode(value).has_value();
}

} // namespace quillmere::channel
