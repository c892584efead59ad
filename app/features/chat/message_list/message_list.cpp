#include "app/features/chat/message_list/message_list.h"

#include "app/components/asset_image.h"
#include "app/components/theme.h"

#include <QLabel>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace quillmere::app::chat {

namespace {

// The identity of a row across lists: its id, or for an id-less message its sender, time and text.
QString rowKey(const QVariantMap &m)
{
    const QString id = textOf(m, QStringLiteral("id"));
    if (!id.isEmpty())
        return QStringLiteral("id:") + id;
    return QStringLiteral("fallback:%1|%2|%3")
        .arg(senderOf(m), m.value(QStringLiteral("createdAt")).toString(), textOf(m, QStringLiteral("text")));
}

QStringList keysOf(const QList<QVariantMap> &messages)
{
    QStringList keys;
    keys.reserve(messages.size());
    for (const QVariantMap &m : messages)
        keys << rowKey(m);
    return keys;
}

class EmptyState : public QWidget {
public:
    explicit EmptyState(QWidget *parent)
        : QWidget(parent)
    {
        // Its background is the list's style sheet's.
        setAttribute(Qt::WA_StyledBackground);
        const Theme &t = AppTheme::lightChatTheme();
        auto *column = new QVBoxLayout(this);
        column->addStretch(1);
        auto *picture = new QLabel(this);
        picture->setPixmap(assetPixmap(QStringLiteral("assets/chat.png"), QSize(120, 120), 2.0));
        picture->setAlignment(Qt::AlignCenter);
        column->addWidget(picture);
        auto *text = new QLabel(QStringLiteral("대화를 시작해보세요"), this);
        text->setObjectName(QStringLiteral("emptyText"));
        text->setAlignment(Qt::AlignCenter);
        text->setFont(AppTheme::font(t.body));
        text->setStyleSheet(QStringLiteral("color: %1;").arg(t.mutedText.name()));
        column->addSpacing(12);
        column->addWidget(text);
        column->addStretch(1);
    }
};

} // namespace

MessageList::MessageList(QWidget *parent)
    : QWidget(parent)
{
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);
    m_rows = new LazyRowList(this);
    m_rows->setObjectName(QStringLiteral("messageRows"));
    m_rows->setEstimatedRowHeight(56);
    m_rows->viewport()->setAutoFillBackground(true);
    applyLook();
    m_rows->setRowFactory([this](int index) { return makeRow(index); });
    m_empty = new EmptyState(this);
    m_empty->setObjectName(QStringLiteral("emptyState"));
    m_stack->addWidget(m_rows);
    m_stack->addWidget(m_empty);
    m_stack->setCurrentWidget(m_empty);
    connect(m_rows, &LazyRowList::positionsChanged, this, &MessageList::visibleRowsChanged);
    connect(m_rows, &LazyRowList::positionsChanged, this,
            [this] { m_showsLastMessage = showsLastMessage(); });
    // A list that showed its last message keeps showing it when it gets smaller (the input bar grew).
    m_rows->installEventFilter(this);
    connect(&m_images, &ChatImageCache::changed, this, [this](const QString &) {
        if (m_scrollAfterImageLoad)
            QTimer::singleShot(0, this, [this] { afterImageLoad(); });
    });
}

MessageList::~MessageList()
{
    // Rows call back into the list while they go; let them go first.
    delete m_rows;
    m_rows = nullptr;
}

void MessageList::applyLook()
{
    // The page's own light look whatever mode the process follows: the rows and the empty state lie on
    // the page's colour. It is a style sheet rule (a scroll area's background is its viewport's), as the
    // style sheets decide the palettes of the page's widgets: a palette set here gives way to the mode's.
    setStyleSheet(QStringLiteral("#messageRows, #emptyState { background: %1; }")
                      .arg(AppTheme::lightChatTheme().chatBackground.name()));
}

void MessageList::setMyUid(const QString &uid)
{
    m_myUid = uid;
    refreshStale();
}

void MessageList::setMessages(const QList<QVariantMap> &messages)
{
    const QList<QVariantMap> previous = m_shown;
    m_messages = messages;
    rebuild(previous);
}

namespace {

std::optional<QDate> dayOf(const QVariantMap &message)
{
    const auto t = parseMessageDate(message.value(QStringLiteral("createdAt")));
    return t ? std::optional<QDate>(t->date()) : std::nullopt;
}

} // namespace

void MessageList::insertMessages(int at, const QList<QVariantMap> &messages)
{
    if (messages.isEmpty())
        return;
    at = std::clamp(at, 0, static_cast<int>(m_messages.size()));
    const int count = static_cast<int>(messages.size());
    if (!m_query.isEmpty() || m_messages.isEmpty()) {
        const QList<QVariantMap> previous = m_shown;
        for (int i = 0; i < count; ++i)
            m_messages.insert(at + i, messages[i]);
        rebuild(previous);
        return;
    }
    const bool atEnd = at == m_shown.size();
    for (int i = 0; i < count; ++i) {
        m_messages.insert(at + i, messages[i]);
        m_shown.insert(at + i, messages[i]);
    }
    if (atEnd) {
        // A row at the end takes its day's header only when no row before it has that day.
        for (const QVariantMap &m : messages) {
            const std::optional<QDate> day = dayOf(m);
            m_dayHeaders.append(day && !m_days.contains(*day) ? day : std::nullopt);
            if (day)
                m_days.insert(*day);
        }
        const components::LazyRowList::Batch layoutOnce(*m_rows);
        m_rows->insertRows(at, count);
        refreshAround(at - 1, at + count);
        return;
    }
    recomputeDays();
    m_rows->insertRows(at, count);
    refreshStale();
}

void MessageList::changeMessages(int first, const QList<QVariantMap> &messages)
{
    if (first < 0 || messages.isEmpty() || first + messages.size() > m_messages.size())
        return;
    const int count = static_cast<int>(messages.size());
    if (!m_query.isEmpty()) {
        const QList<QVariantMap> previous = m_shown;
        for (int i = 0; i < count; ++i)
            m_messages[first + i] = messages[i];
        rebuild(previous);
        return;
    }
    bool sameTimes = true;
    for (int i = 0; i < count; ++i) {
        const QString key = QStringLiteral("createdAt");
        sameTimes = sameTimes && m_shown[first + i].value(key) == messages[i].value(key);
        m_messages[first + i] = messages[i];
        m_shown[first + i] = messages[i];
    }
    if (!sameTimes) {
        recomputeDays();
        refreshStale();
        return;
    }
    refreshAround(first - 1, first + count);
}

void MessageList::removeMessages(int first, int count)
{
    if (first < 0 || count <= 0 || first + count > m_messages.size())
        return;
    if (!m_query.isEmpty() || count == m_messages.size()) {
        const QList<QVariantMap> previous = m_shown;
        m_messages.remove(first, count);
        rebuild(previous);
        return;
    }
    const bool atEnd = first + count == m_shown.size();
    m_messages.remove(first, count);
    m_shown.remove(first, count);
    if (atEnd) {
        // A header among the last rows goes with its day: the other rows of that day came after it.
        for (int i = first; i < first + count; ++i)
            if (const std::optional<QDate> &day = m_dayHeaders.at(i))
                m_days.remove(*day);
        m_dayHeaders.remove(first, count);
        m_rows->removeRows(first, count);
        refreshAround(first - 1, first);
        return;
    }
    recomputeDays();
    m_rows->removeRows(first, count);
    refreshStale();
}

void MessageList::recomputeDays()
{
    m_dayHeaders = dayHeaders(m_shown);
    m_days.clear();
    for (const std::optional<QDate> &day : std::as_const(m_dayHeaders))
        if (day)
            m_days.insert(*day);
}

void MessageList::refreshAround(int first, int last)
{
    refreshStale([first, last](int i) { return i < first || i > last; });
}

void MessageList::prependOlder(const QList<QVariantMap> &older)
{
    if (older.isEmpty())
        return;
    setMessages(older + m_messages);
}

void MessageList::updateMessage(const QVariantMap &message)
{
    const QString id = textOf(message, QStringLiteral("id"));
    if (id.isEmpty())
        return;
    for (QVariantMap &m : m_messages) {
        if (textOf(m, QStringLiteral("id")) == id) {
            m = message;
            setMessages(m_messages);
            return;
        }
    }
}

void MessageList::setSearchQuery(const QString &query)
{
    if (query == m_query)
        return;
    if (m_query.isEmpty()) {
        // Where the list stands before the search narrows it: a closed search comes back there.
        Place place;
        place.atEnd = m_shown.isEmpty() || showsLastMessage();
        if (m_rows->anchorIndex() < m_shown.size()) {
            place.key = rowKey(m_shown.at(m_rows->anchorIndex()));
            place.offset = m_rows->anchorOffset();
        }
        m_beforeSearch = place;
    }
    m_query = query;
    const QList<QVariantMap> previous = m_shown;
    rebuild(previous);
    if (!m_query.isEmpty() || !m_beforeSearch)
        return;
    const Place place = *std::exchange(m_beforeSearch, std::nullopt);
    if (m_shown.isEmpty())
        return;
    if (place.atEnd) {
        scrollToEnd();
        return;
    }
    const QStringList keys = keysOf(m_shown);
    if (const qsizetype at = keys.indexOf(place.key); at >= 0)
        m_rows->reset(m_rows->rowCount(), static_cast<int>(at), place.offset);
}

bool MessageList::showsLastMessage() const
{
    if (m_shown.isEmpty())
        return true;
    const int last = static_cast<int>(m_shown.size()) - 1;
    for (const RowPosition &row : m_rows->visibleRows())
        if (row.index == last)
            return row.trailingEdge <= 1.0 + 1e-6;
    return false;
}

bool MessageList::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_rows && event->type() == QEvent::Resize && m_showsLastMessage && !m_shown.isEmpty()
        && !m_rows->isScrolling()) {
        // After the list has laid itself out at its new size, unless a scroll or a jump came meanwhile.
        QTimer::singleShot(0, this, [this, generation = m_jumpGeneration] {
            if (generation == m_jumpGeneration && !m_rows->isScrolling())
                scrollToEnd();
        });
    }
    return QWidget::eventFilter(watched, event);
}

void MessageList::setMembers(const QStringList &uids)
{
    if (m_members == uids)
        return;
    m_members = uids;
    refreshStale();
}

void MessageList::setHostUid(const QString &uid)
{
    if (m_hostUid == uid)
        return;
    m_hostUid = uid;
    refreshStale();
}

void MessageList::setLocalPlaceholderIds(const QSet<QString> &ids)
{
    if (m_placeholders == ids)
        return;
    m_placeholders = ids;
    refreshStale();
}

void MessageList::setNetwork(QNetworkAccessManager *network)
{
    m_images.setNetwork(network);
}

void MessageList::setFileStateSource(std::function<FileCardState(const QString &)> source)
{
    m_fileState = std::move(source);
    m_rows->refreshAll();
}

void MessageList::refreshFileCard(const QString &messageId)
{
    refreshRowOf(messageId);
}

void MessageList::setLinkPreviewsEnabled(bool enabled)
{
    m_linkPreviews = enabled;
    m_rows->refreshAll();
}

void MessageList::setLinkPreview(const QString &target, const std::optional<LinkMeta> &meta)
{
    m_linkPending.remove(target);
    m_linkMeta.insert(target, meta);
    // Every built row that shows this link makes its card again.
    for (int i = 0; i < m_shown.size(); ++i) {
        if (!m_rows->rowWidget(i))
            continue;
        for (const TextRun &run : linkRuns(textOf(m_shown[i], QStringLiteral("text"))))
            if (run.target == target) {
                m_rows->refreshRow(i);
                break;
            }
    }
}

bool MessageList::showsEmptyState() const
{
    return m_stack->currentWidget() == m_empty;
}

void MessageList::setHistoryPending(bool pending)
{
    if (pending == m_historyPending)
        return;
    m_historyPending = pending;
    if (m_shown.isEmpty())
        m_stack->setCurrentWidget(pending ? static_cast<QWidget *>(m_rows) : m_empty);
}

MessageRow *MessageList::rowAt(int index) const
{
    return qobject_cast<MessageRow *>(m_rows->rowWidget(index));
}

RowContext MessageList::context() const
{
    return RowContext { m_myUid, m_hostUid, m_members, m_placeholders };
}

void MessageList::rebuild(const QList<QVariantMap> &previous)
{
    const QList<std::optional<QDate>> previousDays = m_dayHeaders;
    m_shown = filterBySearch(m_messages, m_query);
    recomputeDays();
    if (m_shown.isEmpty()) {
        m_rows->reset(0);
        m_stack->setCurrentWidget(m_historyPending ? static_cast<QWidget *>(m_rows) : m_empty);
        return;
    }
    m_stack->setCurrentWidget(m_rows);
    const QStringList before = keysOf(previous);
    const QStringList now = keysOf(m_shown);
    const qsizetype added = now.size() - before.size();
    if (before.isEmpty()) {
        const int count = static_cast<int>(m_shown.size()) + 1;
        // A conversation opens at its newest messages from its first frame on: shown from its top, its
        // oldest rows would be painted first and would ask for an older page before the jump to the end.
        // A search's first results read from the top.
        if (m_query.isEmpty())
            m_rows->reset(count, count - 1, -m_rows->viewport()->height());
        else
            m_rows->reset(count);
    } else if (added > 0 && now.mid(added) == before) {
        // Older rows in front: the anchor moves down with them, so the screen stays put.
        m_rows->insertRows(0, static_cast<int>(added));
        refreshStale();
    } else if (added > 0 && now.first(before.size()) == before) {
        m_rows->insertRows(static_cast<int>(before.size()), static_cast<int>(added));
        refreshChanged(previous, previousDays);
    } else if (added == 0 && now == before) {
        refreshChanged(previous, previousDays);
    } else {
        m_rows->reset(static_cast<int>(m_shown.size()) + 1);
    }
}

void MessageList::refreshStale(const std::function<bool(int)> &unchanged)
{
    // Only rows whose content changed are made again, so a selection or a hover in the others stays.
    const RowContext ctx = context();
    m_rows->refreshWhere([this, &ctx, &unchanged](int index, QWidget *widget) {
        auto *row = qobject_cast<MessageRow *>(widget);
        if (index >= m_shown.size())
            return row != nullptr;
        if (!row)
            return true;
        if (unchanged && unchanged(index))
            return false;
        RowView fresh = deriveRow(m_shown, index, ctx, m_dayHeaders.value(index));
        if (row->view() == fresh)
            return false;
        // Only the message behind it changed, in nothing the row shows: the row stays.
        QVariantMap message = std::exchange(fresh.message, row->view().message);
        if (row->view() == fresh) {
            row->setMessage(message);
            return false;
        }
        // A new message of the same run moves the time off the row above; a read mark changes the
        // count: the row moves them itself.
        fresh.message = message;
        if (!row->takesMarksOf(fresh))
            return true;
        row->setMarks(fresh);
        return false;
    });
}

void MessageList::refreshChanged(const QList<QVariantMap> &previous,
                                 const QList<std::optional<QDate>> &previousDays)
{
    // A row shows its message, its neighbours' senders and its day header: where none of them changed
    // (the same messages, most often shared with the last list), it was made from what it would be made
    // from now.
    const auto same = [&](int i) {
        if (i < 0)
            return true;
        if (i >= m_shown.size())
            return i >= previous.size();
        return i < previous.size() && m_shown[i] == previous[i];
    };
    const auto unchanged = [&](int i) {
        return i < previous.size() && same(i - 1) && same(i) && same(i + 1)
            && m_dayHeaders.value(i) == previousDays.value(i);
    };
    refreshStale(unchanged);
}

void MessageList::refreshRowOf(const QString &id)
{
    if (id.isEmpty())
        return;
    for (int i = 0; i < m_shown.size(); ++i)
        if (textOf(m_shown[i], QStringLiteral("id")) == id)
            m_rows->refreshRow(i);
}

QWidget *MessageList::makeRow(int index)
{
    // Made inside the viewport that shows it: a row made without a parent would be moved into it
    // afterwards, with all of its widgets.
    QWidget *viewport = m_rows->viewport();
    if (index >= m_shown.size())
        return new SpacerRow(viewport);
    return new MessageRow(deriveRow(m_shown, index, context(), m_dayHeaders.value(index)), this, viewport);
}

void MessageList::jumpToIndex(int index, qreal alignment)
{
    m_rows->jumpTo(index, alignment);
}

void MessageList::scrollToIndex(int index, qreal alignment, int durationMs, QEasingCurve curve)
{
    m_rows->scrollTo(index, alignment, durationMs, curve);
}

void MessageList::scrollToEnd(int durationMs)
{
    if (m_shown.isEmpty())
        return;
    if (durationMs <= 0)
        m_rows->jumpTo(m_rows->rowCount() - 1, 1.0);
    else
        m_rows->scrollTo(m_rows->rowCount() - 1, 1.0, durationMs, QEasingCurve(QEasingCurve::OutCubic));
}

void MessageList::afterImageLoad()
{
    if (!m_scrollAfterImageLoad)
        return;
    m_scrollAfterImageLoad = false;
    if (!m_shown.isEmpty())
        scrollToEnd(180);
}

bool MessageList::jumpToMessage(const QString &id)
{
    if (id.isEmpty())
        return false;
    // Looked up in the rows as they are now: older pages and the search filter move indices.
    int index = -1;
    for (int i = 0; i < m_shown.size(); ++i)
        if (textOf(m_shown[i], QStringLiteral("id")) == id) {
            index = i;
            break;
        }
    if (index < 0)
        return false;
    const int generation = ++m_jumpGeneration;
    auto setHighlight = [this](const QString &highlighted, qreal scale) {
        m_highlightedId = highlighted;
        m_highlightScale = scale;
        for (int i = 0; i < m_rows->rowCount(); ++i)
            if (MessageRow *row = rowAt(i))
                row->refreshState();
    };
    // Steps after the scroll: highlight, two pulses of 170 ms each way, then the highlight goes.
    auto step = std::make_shared<std::function<void(int)>>();
    *step = [this, id, generation, setHighlight, weak = std::weak_ptr(step)](int n) {
        const auto self = weak.lock();
        if (!self)
            return;
        if (generation != m_jumpGeneration && n > 0) {
            // A later jump owns the highlight now.
            return;
        }
        static constexpr qreal scales[] = { 1.0, 1.05, 1.0, 1.05, 1.0 };
        if (n < 5) {
            setHighlight(id, scales[n]);
            QTimer::singleShot(170, this, [self, n] { (*self)(n + 1); });
            return;
        }
        setHighlight(QString(), 1.0);
        Q_EMIT jumpFinished(id);
    };
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(m_rows, &LazyRowList::scrollFinished, this, [connection, step, generation, this] {
        disconnect(*connection);
        if (generation == m_jumpGeneration)
            (*step)(0);
    });
    m_rows->scrollTo(index, 0.25, 350, QEasingCurve(QEasingCurve::InOutCubic));
    return true;
}

FileCardState MessageList::fileState(const QString &messageId)
{
    return m_fileState ? m_fileState(messageId) : FileCardState {};
}

std::optional<LinkMeta> MessageList::linkPreview(const QString &target, bool &pending)
{
    pending = false;
    if (!m_linkPreviews)
        return std::nullopt;
    const auto it = m_linkMeta.constFind(target);
    if (it != m_linkMeta.cend())
        return *it;
    pending = true;
    if (!m_linkPending.contains(target)) {
        m_linkPending.insert(target);
        // Asked after the row is made, so an answer given at once finds the row built.
        QTimer::singleShot(0, this, [this, target] { Q_EMIT linkPreviewWanted(target); });
    }
    return std::nullopt;
}

void MessageList::rowEntered(const QString &messageId)
{
    const QString before = m_hoveredId;
    m_hoveredId = messageId;
    if (before != messageId) {
        for (int i = 0; i < m_shown.size(); ++i) {
            MessageRow *row = rowAt(i);
            if (row && (row->view().id == before || row->view().id == messageId))
                row->refreshState();
        }
    }
}

void MessageList::rowLeft(const QString &messageId)
{
    if (m_hoveredId != messageId)
        return;
    m_hoveredId.clear();
    for (int i = 0; i < m_shown.size(); ++i) {
        MessageRow *row = rowAt(i);
        if (row && row->view().id == messageId)
            row->refreshState();
    }
}

void MessageList::replyTapped(const QVariantMap &replyTo)
{
    jumpToMessage(textOf(replyTo, QStringLiteral("id")));
}

void MessageList::deleteTapped(const QVariantMap &message)
{
    Q_EMIT deleteRequested(message);
}

void MessageList::avatarPressed(const QVariantMap &message, const QPoint &globalPos)
{
    Q_EMIT avatarMenuRequested(message, globalPos);
}

void MessageList::menuRequested(const QVariantMap &message, const QPoint &globalPos)
{
    Q_EMIT messageMenuRequested(message, globalPos);
}

void MessageList::swiped(const QVariantMap &message, bool mine, qreal velocity)
{
    Q_EMIT replySwiped(message, mine, velocity);
}

void MessageList::linkTapped(const QString &target)
{
    Q_EMIT linkActivated(target);
}

void MessageList::imageTapped(const QString &imageUrl)
{
    if (!imageUrl.isEmpty())
        Q_EMIT imageOpenRequested(imageUrl);
}

void MessageList::downloadTapped(const QString &fileName, const QString &messageId, const QString &fileUrl)
{
    Q_EMIT fileDownloadRequested(fileName, messageId, fileUrl);
}

void MessageList::openFileTapped(const QString &messageId)
{
    Q_EMIT fileOpenRequested(messageId);
}

void MessageList::openFolderTapped(const QString &messageId)
{
    Q_EMIT fileFolderRequested(messageId);
}

void MessageList::retrySendTapped(const QString &rowId)
{
    // The click lands while the row is being replaced: the window works on the next turn.
    QTimer::singleShot(0, this, [this, rowId] { Q_EMIT retrySendRequested(rowId); });
}

void MessageList::removeFailedTapped(const QString &rowId)
{
    QTimer::singleShot(0, this, [this, rowId] { Q_EMIT removeFailedRequested(rowId); });
}

} // namespace quillmere::app::chat
