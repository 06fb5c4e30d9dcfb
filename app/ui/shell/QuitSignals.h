#pragma once
// SIGTERM, SIGINT and SIGHUP as a Qt signal on the main thread, so that a stop from outside runs the
// application's normal shut-down instead of ending the process where it stands. The handler only writes a
// byte to a socket pair; nothing is blocked, so child processes inherit no changed signal mask.
#include <QObject>

class QSocketNotifier;

namespace morvaglint::app::ui {

// Main thread; one at a time per process.
class QuitSignals : public QObject {
    Q_OBJECT
public:
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;
    bool watching() const { return notifier_ != nullptr; }

Q_SIGNALS:
    void received(int signal);

private:
    void readPending();
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace morvaglint::app::ui
