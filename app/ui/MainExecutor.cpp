#include "app/ui/MainExecutor.h"

#include <QThread>
#include <QTimer>

namespace morvaglint::app::ui {

MainExecutor::MainExecutor() = default;

void MainExecutor::post(Task task) {
    // Queued into this object's thread; dropped with the object.
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

void MainExecutor::postAfter(std::chrono::nanoseconds delay, Task task) {
    // A timer can only be started on its own thread: the delay is armed once the hop has arrived.
    const auto ms =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, std::chrono::nanoseconds::zero()));
    post([this, ms, task = std::move(task)]() mutable { QTimer::singleShot(ms, this, std::move(task)); });
}

bool MainExecutor::isCurrent() const {
    return QThread::currentThread() == thread();
}

} // namespace morvaglint::app::ui
