/*
 * Writes the preview pictures to disk. writePNG encodes an image in memory and writes it with
 * QSaveFile, so a failed write leaves any earlier file untouched. snapshot lays out a widget off
 * screen, lets it settle for 200 ms, renders it into a transparent image and passes that to
 * writePNG; renderIcon uses it on a canvas holding the logo. drawMenuBar paints the menu-bar icons
 * straight into an image at four pixels per point, while MenuBarStrip is the widget form of the
 * same strip that the render snapshots first.
 */
#include "app/ui/previews/Previews.h"

#include "app/ui/views/Logo.h"
#include "app/ui/shell/MenuBarIcon.h"

#include <QBuffer>
#include <QDir>
#include <QEventLoop>
#include <QLayout>
#include <QPainter>
#include <QSaveFile>
#include <QTimer>

#include <cstdio>

namespace morvaglint::app::ui {

namespace {

// Time a view gets to finish its first layout and drawing before it is captured.
constexpr auto settleTime = std::chrono::milliseconds(200);

constexpr int iconCanvas = 1024;
constexpr int iconLogo = 954;
constexpr int iconOffset = 71;

// The drawn strips, in points, at 4 pixels per point.
constexpr int stripScale = 4;
// 138 × 34 points make a 552 × 136 pixel image.
constexpr int stripWidth = 138;
constexpr int stripHeight = 34;
constexpr int stripMargin = 8;
// Each icon starts 8 points after the end of the one before it.
constexpr int stripStep = MenuBarIcon::points + 8;

// The strip view of the previews.
constexpr int stripViewSpacing = 14;
// For n icons, sizeHint is 16 + n × points + (n − 1) × 14 wide and 16 + points high.
constexpr int stripViewPadding = 8;

// Takes 0xRRGGBB: 0x112233 gives red 0x11, green 0x22, blue 0x33, fully opaque; any top byte is
// ignored.
QColor rgb(uint32_t value) { return QColor::fromRgb((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF); }

} // namespace

bool Previews::writePNG(const QImage& image, const QString& path, QString* problem) {
    auto fail = [&](const QString& why) {
        if (problem) *problem = why;
        return false;
    };
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    // Encoding comes first, so a picture that cannot be encoded never opens or touches the target
    // file.
    if (image.isNull() || !image.save(&buffer, "PNG")) return fail(QStringLiteral("the picture could not be encoded"));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return fail(file.errorString());
    if (file.write(data) != data.size()) {
        const QString why = file.errorString();
        // The reason is read before cancelWriting so it describes the failed write.
        file.cancelWriting();
        return fail(why);
    }
    // Only commit replaces the file at `path`; before it, the data sits in QSaveFile's temporary
    // file.
    if (!file.commit()) return fail(file.errorString());
    return true;
}

bool Previews::snapshot(QWidget& view, int width, const QString& path, std::optional<int> height, QString* problem) {
    Theme::forceAppearance(&view, Appearance::light);
    // show() can then run polish, layout and paint without a window appearing on screen.
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.ensurePolished();
    // With no height given, a layout with height-for-width decides it for `width`; otherwise the
    // size hint does.
    if (!height) {
        if (view.layout()) view.layout()->activate();
        height = view.hasHeightForWidth() ? view.heightForWidth(width) : view.sizeHint().height();
    }
    if (width <= 0 || *height <= 0) {
        if (problem) *problem = QStringLiteral("the view has no size");
        return false;
    }
    view.resize(width, *height);
    view.show();

    // The short event loop lets deferred layout and paint events run before the picture is taken.
    QEventLoop loop;
    QTimer::singleShot(settleTime, &loop, &QEventLoop::quit);
    loop.exec();

    QImage image(width, *height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // Without DrawWindowBackground, only what the widgets paint covers the transparent fill.
    view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    view.hide();
    return writePNG(image, path, problem);
}

int Previews::renderIcon(const QString& path) {
    QWidget canvas;
    canvas.setFixedSize(iconCanvas, iconCanvas);
    // The logo is a child of the canvas and is deleted with it.
    auto* logo = new LogoMark(iconLogo, &canvas);
    logo->move(iconOffset, iconOffset);
    QString problem;
    if (snapshot(canvas, iconCanvas, path, iconCanvas, &problem)) return 0;
    std::fprintf(stderr, "Morvaglint: could not write the icon to %s: %s\n", qPrintable(path), qPrintable(problem));
    return 1;
}

QImage Previews::drawMenuBar(const StripVariant& variant) {
    QImage strip(stripWidth * stripScale, stripHeight * stripScale, QImage::Format_ARGB32_Premultiplied);
    strip.fill(Qt::transparent);
    QPainter painter(&strip);
    painter.scale(stripScale, stripScale);
    painter.fillRect(QRectF(0, 0, stripWidth, stripHeight), rgb(variant.background));
    QColor label = Theme::label(variant.appearance);
    // Icon i starts at x = 8 + i × (points + 8) points; the painter's scale turns this into
    // pixels.
    for (size_t i = 0; i < MenuBarIcon::allKinds.size(); ++i) {
        MenuBarIcon::Kind kind = MenuBarIcon::allKinds[i];
        QRectF rect(stripMargin + stripStep * double(i), stripMargin, MenuBarIcon::points, MenuBarIcon::points);
        // A template image is drawn at full pixel size and tinted, so it stays sharp at four
        // pixels per point.
        if (MenuBarIcon::isTemplate(kind)) {
            // As a menu bar tints a template: its opaque pixels take the label colour.
            QImage icon = MenuBarIcon::image(kind, MenuBarIcon::points * stripScale, variant.appearance);
            painter.drawImage(rect, MenuBarIcon::tinted(icon, label));
        } else {
            MenuBarIcon::draw(kind, painter, rect, label, variant.appearance);
        }
    }
    return strip;
}

// The render's snapshot strips and its drawn strips share this name, so the drawn picture, written
// later, overwrites the snapshot.
QString Previews::stripFile(const StripVariant& variant) {
    return QStringLiteral("menubar-%1.png").arg(QLatin1String(variant.name));
}

void Previews::renderMenuBar(const QString& dir) {
    // A failed write is ignored here; nothing reports it.
    for (const StripVariant& variant : stripVariants)
        (void)writePNG(drawMenuBar(variant), QDir(dir).filePath(stripFile(variant)));
}

MenuBarStrip::MenuBarStrip(bool dark, QWidget* parent) : QWidget(parent), dark_(dark) {}

QSize MenuBarStrip::sizeHint() const {
    int count = int(MenuBarIcon::allKinds.size());
    return {2 * stripViewPadding + count * MenuBarIcon::points + (count - 1) * stripViewSpacing,
            2 * stripViewPadding + MenuBarIcon::points};
}

void MenuBarStrip::paintEvent(QPaintEvent*) {
    // The strip keeps its own size and sits in the middle of whatever frame it is given.
    QRect content(QPoint(), sizeHint());
    content.moveTopLeft(QPoint((width() - content.width()) / 2, (height() - content.height()) / 2));
    QPainter painter(this);
    // The strip's background is a light or dark grey chosen by the flag, not by the widget's
    // appearance.
    double grey = dark_ ? 0.16 : 0.93;
    painter.fillRect(content, QColor::fromRgbF(float(grey), float(grey), float(grey)));
    QColor foreground = dark_ ? QColor(Qt::white) : QColor(Qt::black);
    Appearance appearance = Theme::appearanceOf(this);
    for (size_t i = 0; i < MenuBarIcon::allKinds.size(); ++i) {
        MenuBarIcon::Kind kind = MenuBarIcon::allKinds[i];
        QRectF rect(content.left() + stripViewPadding + double(i) * (MenuBarIcon::points + stripViewSpacing),
                    content.top() + stripViewPadding, MenuBarIcon::points, MenuBarIcon::points);
        // Template icons follow the flag's black or white; the others take the label colour of the
        // widget's own appearance, which snapshot forces to light.
        QColor ink = MenuBarIcon::isTemplate(kind) ? foreground : Theme::label(appearance);
        MenuBarIcon::draw(kind, painter, rect, ink, appearance);
    }
}

} // namespace morvaglint::app::ui
