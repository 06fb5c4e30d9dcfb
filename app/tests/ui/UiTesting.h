#pragma once
// Helpers of the view tests: where pictures go and how their pixels are probed.
#include <QColor>
#include <QDir>
#include <QImage>
#include <QString>

#include <gtest/gtest.h>

#include <cstdlib>

namespace morvaglint::app::ui::test {

// The folder the tests leave their pictures in, for a person to look at.
inline QString picturePath(const QString& name) {
    QDir().mkpath(QStringLiteral(MORVAGLINT_PICTURES_DIR));
    return QDir(QStringLiteral(MORVAGLINT_PICTURES_DIR)).filePath(name);
}

inline QString describe(const QColor& c) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// True when the pixel matches `want` within `tolerance` per channel (alpha included), unpremultiplied.
inline ::testing::AssertionResult pixelIs(const QImage& image, int x, int y, const QColor& want, int tolerance = 2) {
    if (!image.valid(x, y)) return ::testing::AssertionFailure() << "(" << x << "," << y << ") is outside the image";
    QColor got = image.pixelColor(x, y);
    if (std::abs(got.red() - want.red()) <= tolerance && std::abs(got.green() - want.green()) <= tolerance &&
        std::abs(got.blue() - want.blue()) <= tolerance && std::abs(got.alpha() - want.alpha()) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << x << "," << y << ") is " << describe(got).toStdString()
                                         << ", want " << describe(want).toStdString();
}

} // namespace morvaglint::app::ui::test
