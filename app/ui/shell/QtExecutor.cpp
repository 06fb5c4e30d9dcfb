#include "app/ui/shell/QtExecutor.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>

namespace morvaglint::app::ui {

void QtExecutor::post(Task task) {
    QMetaObject::invokeMethod(&context_, std::move(task), Qt::QueuedConnection);
}

void QtExecutor::postAfter(std::chrono::nanoseconds delay, Task task) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, std::chrono::nanoseconds(0)));
    // A timer belongs to the thread that starts it: start it on the main thread.
    QObject* context = &context_;
    post([context, wait, task = std::move(task)]() mutable {
        QTimer::singleShot(wait, Qt::PreciseTimer, context, std::move(task));
    });
}

bool QtExecutor::isCurrent() const { return QThread::currentThread() == context_.thread(); }

} // namespace morvaglint::app::ui
