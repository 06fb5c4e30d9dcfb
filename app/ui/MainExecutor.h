#pragma once
// The main executor of a Qt process: tasks run on the thread of the application object, from its event
// loop (and from any loop nested in it, such as a scenario's pause).
#include "app/kit/Executor.h"

#include <QObject>

namespace morvaglint::app::ui {

// Thread: made on the main thread; post from any.
class MainExecutor : public QObject, public Executor {
public:
    MainExecutor();
    void post(Task task) override;
    void postAfter(std::chrono::nanoseconds delay, Task task) override;
    bool isCurrent() const override;
};

} // namespace morvaglint::app::ui
