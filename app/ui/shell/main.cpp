// The Morvaglint executable: picks its mode from the command line.
#include "app/kit/support/Allocator.h"
#include "app/ui/scenario/Headless.h"
#include "app/ui/shell/Entry.h"
#include "app/ui/views/Fonts.h"
#include "app/ui/shell/Interactive.h"
#include "app/ui/previews/Previews.h"

#include <QApplication>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using namespace morvaglint::app::ui;

namespace {

// Render modes print nothing of their own; the toolkit's notes about the offscreen screen would be noise.
void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

// The render modes: `render` runs with an application object and returns the exit status.
int renderMode(int argc, char** argv, const std::function<int()>& render) {
    // Pictures are drawn without a display, at one pixel per point.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("QT_SCALE_FACTOR");
    qInstallMessageHandler(quiet);
    QApplication app(argc, argv);
    Fonts::registerAll();
    return render();
}

} // namespace

int main(int argc, char** argv) {
    morvaglint::app::Allocator::keepChunkBuffers();
    // Before any application object: Qt takes its own options out of argv.
    const std::vector<std::string> arguments(argv, argv + argc);
    Entry entry = Entry::choose(arguments);
    switch (entry.mode) {
    case Entry::Mode::help: std::printf("%s\n", Entry::usage().c_str()); return 0;
    case Entry::Mode::version: std::printf("%s\n", Entry::versionLine().c_str()); return 0;
    case Entry::Mode::refused:
        std::fprintf(stderr, "Morvaglint: unknown option %s\n\n%s\n", entry.path.c_str(), Entry::usage().c_str());
        return Entry::usageStatus;
    case Entry::Mode::renderIcon:
        return renderMode(argc, argv, [&] { return Previews::renderIcon(QString::fromStdString(entry.path)); });
    case Entry::Mode::scenario: return Headless::main(arguments, argc, argv);
    case Entry::Mode::renderPreviews:
        return renderMode(argc, argv, [&] { return Previews::render(QString::fromStdString(entry.path)); });
    case Entry::Mode::interactive: return Interactive::main(argc, argv, entry.relaunched);
    }
    return 1;
}
