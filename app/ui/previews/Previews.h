#pragma once
// Pictures without a display: any view to a PNG file, the application icon, and the tray icon strips.
#include "app/kit/recorder/RecorderClient.h"
#include "app/ui/views/Theme.h"

#include <QImage>
#include <QString>
#include <QWidget>

#include <array>
#include <optional>

namespace morvaglint::app::ui {

class Previews {
public:
    // The recorder of the render modes: there is none, and nothing asks it, since no service runs.
    class NoRecorder : public RecorderControl {
    public:
        Json request(const Json& request, std::chrono::milliseconds timeout) override;
        void ensureDaemon() override {}
    };

    // Writes every preview picture into `dir`, made with its parents, and prints "rendered <n> images to
    // <dir>", n counting the files this run wrote. A picture that cannot be made or written is named on
    // standard error, the rest are still written, and the result is then 1, else 0. Settings and data
    // come from a private temporary folder, removed afterwards: the user's own are neither read nor
    // changed.
    static int render(const QString& dir);

    // Draws `view` in the light appearance, `width` wide and `height` high (none: the height its
    // content needs at that width), after letting it settle for 0.2 s, and writes it as a PNG file
    // at one pixel per point. False when no file was written (why in `problem`, when given); the render
    // modes skip such a picture.
    static bool snapshot(QWidget& view, int width, const QString& path, std::optional<int> height = std::nullopt,
                         QString* problem = nullptr);

    // The application icon: the logo, 954 wide, 71 from the left and top of a 1024 x 1024 canvas.
    // The exit status of the mode: 0 when this run wrote the file, else 1 after a line on standard error
    // naming the file and why it could not be written. Prints nothing else.
    static int renderIcon(const QString& path);

    // The two tray strips drawn at 4 pixels per point: "menubar-light.png" and "menubar-dark.png" in
    // `dir`, 552 x 136 pixels each. A strip that cannot be written is skipped without a word.
    static void renderMenuBar(const QString& dir);

    struct StripVariant {
        const char* name;
        Appearance appearance;
        uint32_t background; // 0xRRGGBB
    };
    static constexpr std::array<StripVariant, 2> stripVariants = {
        StripVariant{"light", Appearance::light, 0xE9E9EC}, StripVariant{"dark", Appearance::dark, 0x2A2A2C}};
    // "menubar-<name>.png"
    static QString stripFile(const StripVariant& variant);
    // One strip as a picture of 552 x 136 pixels.
    static QImage drawMenuBar(const StripVariant& variant);

    // Writes `image` as PNG, replacing a file at `path` only once the whole picture is written. False when
    // it was not, with the reason in `problem` when given.
    static bool writePNG(const QImage& image, const QString& path, QString* problem = nullptr);
};

// The five tray icons side by side on a light or dark grey, as the preview pictures show them: template
// icons in black (light) or white (dark), the others in their own colours.
class MenuBarStrip : public QWidget {
public:
    explicit MenuBarStrip(bool dark, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool dark_;
};

} // namespace morvaglint::app::ui
