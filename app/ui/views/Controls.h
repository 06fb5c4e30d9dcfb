#pragma once
// The shared controls: four button styles, the delete button that asks first, the status pill, the card
// frame and the level meter. Each is given plain values by the view that uses it and never reads the
// model. Pressed and disabled looks are opacity changes only, without animation. Main thread.
#include "app/ui/views/Fonts.h"
#include "app/ui/views/Texts.h"
#include "app/ui/views/Theme.h"

#include <QAbstractButton>
#include <QFrame>
#include <QVariantAnimation>
#include <QWidget>

#include <optional>
#include <string>

class QVBoxLayout;

namespace morvaglint::app::ui {

class StyledButton : public QAbstractButton {
public:
    enum class Style { primary, secondary, danger, link };

    // `symbol`, when given, is drawn before the text at the text's size.
    StyledButton(Style style, const QString& text, QWidget* parent = nullptr, std::string symbol = {});

    // The primary style's `enabled`: a look only; a caller that passes false also disables the button.
    void setEnabledLook(bool enabled);
    // The danger style's `filled`.
    void setFilled(bool filled);

    Style style() const { return style_; }
    bool filled() const { return filled_; }
    // The opacity the current state is drawn at.
    double opacity() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont labelFont() const;
    Theme::Color labelColor() const;

    Style style_;
    std::string symbol_;
    bool enabledLook_ = true;
    bool filled_ = false;
};

// A delete button that asks before it acts: the danger button with the trash symbol, which, pressed, is
// replaced by the question and the answers "Удалить" (then `confirmed` is emitted) and "Нет". Disabling
// it disables both states.
class DiscardButton : public QWidget {
    Q_OBJECT
public:
    DiscardButton(const QString& title, const QString& question, QWidget* parent = nullptr);

    bool asking() const { return asking_; }
    // Back to the single button, without acting: the flag starts false each time its card is shown.
    void reset();

    StyledButton* discardButton() const { return discard_; }
    StyledButton* deleteButton() const { return delete_; }
    StyledButton* noButton() const { return no_; }

Q_SIGNALS:
    // At most once per confirmation, after the flag is back to false.
    void confirmed();

private:
    void setAsking(bool asking);

    bool asking_ = false;
    QWidget* askingBox_;
    StyledButton* discard_;
    StyledButton* delete_;
    StyledButton* no_;
};

// A status capsule: a symbol (10) and a text (11 semibold) in `fg` on a capsule of `bg`.
class Pill : public QWidget {
public:
    Pill(std::string icon, const QString& text, Theme::Color fg, Theme::Color bg, QWidget* parent = nullptr);
    void set(std::string icon, const QString& text, Theme::Color fg, Theme::Color bg);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string icon_;
    QString text_;
    Theme::Color fg_;
    Theme::Color bg_;
};

// The framed container of every card: content stacked with spacing 10, padded 14, on a surface-filled
// rounded rectangle with a hairline border.
class Card : public QFrame {
public:
    explicit Card(QWidget* parent = nullptr);
    QVBoxLayout* content() const { return content_; }
    void addWidget(QWidget* widget);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* content_;
};

// A labelled level bar: title and optional one-line subtitle above a 7 px capsule whose fill grows
// linearly from -60 dB (a 4 px stub) to 0 dB (full).
class LevelMeter : public QWidget {
public:
    static constexpr double stubWidth = 4;

    LevelMeter(const QString& title, std::optional<QString> subtitle, double db, bool ok,
               QWidget* parent = nullptr);
    void set(const QString& title, std::optional<QString> subtitle, double db, bool ok);

    // The fill's width on a bar `barWidth` wide.
    static double fillWidth(double barWidth, double db);
    static double fraction(double db);

    bool hasHeightForWidth() const override { return false; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString title_;
    std::optional<QString> subtitle_;
    double db_;
    bool ok_;
    double shownFraction_; // what the bar draws; eases towards fraction(db_) after a change
    QVariantAnimation animation_;
};

} // namespace morvaglint::app::ui
