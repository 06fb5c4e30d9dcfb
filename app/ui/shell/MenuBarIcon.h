#pragma once
// The tray icon, drawn in code: the logo's bubble and bars, and for every state but idle a badge in the
// lower right corner cut free of the mark. MenuBarLabel picks the icon and its text from the lesson phase.
#include "app/kit/lesson/LessonMachine.h"
#include "app/ui/views/Theme.h"

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QRectF>
#include <QString>

#include <array>
#include <optional>
#include <string_view>

class QPainter;

namespace morvaglint::app::ui {

class MenuBarIcon {
public:
    enum class Kind { idle, recording, paused, uploading, problem };
    static constexpr std::array<Kind, 5> allKinds = {Kind::idle, Kind::recording, Kind::paused, Kind::uploading,
                                                     Kind::problem};
    static constexpr int points = 18;

    static std::string_view rawValue(Kind kind);
    // Exact, case-sensitive names only.
    static std::optional<Kind> parse(std::string_view raw);

    // Template icons are one colour, tinted to suit the panel they sit on; recording and paused keep
    // their coloured badges.
    static bool isTemplate(Kind kind);

    // Draws the icon into `rect`, `ink` for everything that has no fixed colour; the badge colours are
    // those of `appearance`. The clearing steps cut only through the icon's own marks, never through
    // what lies under it.
    static void draw(Kind kind, QPainter& painter, const QRectF& rect, const QColor& ink, Appearance appearance);

    // A square image `pixels` wide: black ink for template kinds, the label colour of `appearance`
    // for the others.
    static QImage image(Kind kind, int pixels, Appearance appearance);
    // The image's opaque pixels take `color`; transparent ones stay transparent.
    static QImage tinted(QImage image, const QColor& color);
    // The tray's icon for a panel of `panel` appearance: templates in that panel's label colour, at the
    // sizes trays ask for.
    static QIcon trayIcon(Kind kind, Appearance panel);
};

// The tray's picture and its accessible text for the lesson phase.
struct MenuBarLabel {
    MenuBarIcon::Kind kind = MenuBarIcon::Kind::idle;
    QString text;

    static MenuBarLabel of(const LessonMachine::Phase& phase);
    bool operator==(const MenuBarLabel&) const = default;
};

} // namespace morvaglint::app::ui
