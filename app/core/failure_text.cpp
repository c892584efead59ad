/*
 * Turns caught failures into text and lets a task run detached, with its failure logged instead of
 * passed on.
 */
#include "app/core/failure_text.h"

#include <QDebug>

namespace quillmere::app {

QString failureText(const std::exception_ptr &failure)
{
    try {
        // The pointer must not be null: rethrowing a null exception_ptr is undefined.
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("unknown error");
}

QCoro::Task<> logFailure(QCoro::Task<> task, QString prefix)
{
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        qDebug().noquote() << prefix + failureText(failure);
}

} // namespace quillmere::app
