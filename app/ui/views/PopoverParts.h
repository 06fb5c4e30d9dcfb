#pragma once
// Small pieces the popover's cards are built from: texts with a line limit, symbols and labels with a
// symbol, the busy spinner, the upload bar, the two-segment picker, the elapsed clock and the status dot.
// Main thread.
#include "app/ui/views/Controls.h"
#include "app/ui/views/Fonts.h"
#include "app/ui/views/Texts.h"
#include "app/ui/views/Theme.h"

#include <QTimer>
#include <QWidget>

#include <string>
#include <vector>

class QBoxLayout;

namespace morvaglint::app::ui {

// A text in a theme colour. Wrapping texts take the width they are given and as many lines as they need,
// up to `maxLines` (0: no limit; the last line shown ends in an ellipsis). A text that does not wrap
// stays on one line, cut in the middle when `middle` is set and it is too long.
class TextLabel : public ThemedLabel {
public:
    struct Shape {
        bool wraps = true;
        int maxLines = 0;
        bool middle = false;
    };

    TextLabel(const QString& text, QFont font, Theme::Color color, Shape shape, QWidget* parent = nullptr);
    TextLabel(const QString& text, QFont font, Theme::Color color, QWidget* parent = nullptr)
        : TextLabel(text, std::move(font), color, Shape{}, parent) {}

    void setShownText(const QString& text);

    bool hasHeightForWidth() const override { return shape_.wraps; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The lines of the text at `width`, the last one ending in an ellipsis when cut by the limit.
    QStringList lines(int width) const;

    Shape shape_;
};

// A symbol of the symbol face, `pixelSize` high, in a theme colour.
class SymbolView : public QWidget {
public:
    SymbolView(std::string name, int pixelSize, Theme::Color color, QWidget* parent = nullptr);
    void setColor(Theme::Color color);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string name_;
    int pixelSize_;
    Theme::Color color_;
};

// A symbol before a text, both in the text's face and colour.
class SymbolLabel : public QWidget {
public:
    SymbolLabel(std::string symbol, const QString& text, QFont font, Theme::Color color, QWidget* parent = nullptr);
    TextLabel* label() const { return label_; }
    void setText(const QString& text) { label_->setShownText(text); }

private:
    TextLabel* label_;
};

// The small indeterminate progress spinner; it turns only while shown.
class Spinner : public QWidget {
public:
    explicit Spinner(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer timer_;
    int step_ = 0;
};

// A linear bar from 0 to 1 in amber on the tint track.
class ProgressBar : public QWidget {
public:
    explicit ProgressBar(QWidget* parent = nullptr);
    void setValue(double value);
    double value() const { return value_; }
    QSize sizeHint() const override { return {100, 6}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double value_ = 0;
};

// A segmented picker: one segment per item, at most one chosen; a click on a segment emits `chosen`.
class Segmented : public QWidget {
    Q_OBJECT
public:
    Segmented(const QStringList& items, QWidget* parent = nullptr);
    // -1: none.
    void setCurrent(int index);
    int current() const { return current_; }
    QRect segmentRect(int index) const;
    QSize sizeHint() const override;

Q_SIGNALS:
    void chosen(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QStringList items_;
    int current_ = -1;
};

// The elapsed time with digits of equal width, so the clock does not jitter as it counts.
class ElapsedLabel : public QWidget {
public:
    explicit ElapsedLabel(QWidget* parent = nullptr);
    ElapsedLabel(QFont font, Theme::Color color, QWidget* parent = nullptr);
    void setText(const QString& text);
    const QString& text() const { return text_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double digitWidth() const;
    QString text_;
    Theme::Color color_ = Theme::ink;
};

// A filled circle `size` across.
class Dot : public QWidget {
public:
    Dot(int size, Theme::Color color, QWidget* parent = nullptr);
    void setColor(Theme::Color color);
    Theme::Color color() const { return color_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Theme::Color color_;
};

// A row of widgets with the default spacing, no margins.
QBoxLayout* row(int spacing = 8);
QBoxLayout* column(int spacing);

// Shows or hides `widget`; returns whether it has just become shown (its own visibility flag, so it works
// for a view that is not on screen yet).
bool reveal(QWidget* widget, bool shown);

} // namespace morvaglint::app::ui

namespace morvaglint::app::ui {

// `text` with its first character upper- or lower-cased and the rest unchanged.
std::string withFirstUpper(const std::string& text);
std::string withFirstLower(const std::string& text);

} // namespace morvaglint::app::ui

namespace morvaglint::app::ui {

// Tells every layout from `root` down that its children may have changed size. A child widget's own
// layout change reaches its parent only through a posted event; a picture taken at once, or a height
// asked for before that event runs, would use the old sizes. Call after changing the shown content.
void relayout(QWidget* root);

} // namespace morvaglint::app::ui
