#pragma once
// The main executor of the interactive application: tasks run on the Qt event loop of the main thread.
#include "app/kit/support/Executor.h"

#include <QObject>

namespace morvaglint::app::ui {

// Thread: tasks on the thread of the object it was made on (the main thread); post from any. It must
// outlive every thread that posts to it; tasks still queued when it goes are dropped.
class QtExecutor : public Executor {
public:
    QtExecutor() = default;
    void post(Task task) override;
    void postAfter(std::chrono::nanoseconds delay, Task task) override;
    bool isCurrent() const override;

private:
    QObject context_;
};

} // namespace morvaglint::app::ui
