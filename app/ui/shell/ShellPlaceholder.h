#pragma once
// What the tray's panel and the control window show until the control surface is there: the logo, the
// name and the version.
#include <QWidget>

namespace morvaglint::app::ui {

class ShellPlaceholder : public QWidget {
public:
    explicit ShellPlaceholder(QWidget* parent = nullptr);
};

} // namespace morvaglint::app::ui
