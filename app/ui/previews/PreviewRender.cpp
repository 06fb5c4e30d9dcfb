#include "app/kit/AppController.h"
#include "app/ui/banner/BannerView.h"
#include "app/ui/views/LinkCard.h"
#include "app/ui/views/OnboardingView.h"
#include "app/ui/views/PopoverView.h"
#include "app/ui/previews/PreviewStates.h"
#include "app/ui/previews/Previews.h"
#include "app/ui/views/UIState.h"

#include <QDir>
#include <QPainter>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <cstdio>
#include <functional>
#include <memory>
#include <set>

namespace morvaglint::app::ui {

namespace {

// The menu-bar strip views as the previews snapshot them, before the drawn strips replace them.
constexpr int stripSnapshotWidth = 200;
constexpr int stripSnapshotHeight = 34;

// The setup page's picture: the whole page of a failed sound check.
constexpr int onboardingWidth = 560;
constexpr int onboardingHeight = 1150;

// The signed-in link card's picture.
constexpr int linkCardWidth = 340;
constexpr int linkCardHeight = 110;
constexpr int linkCardPadding = 12;

// One view on the page colour with the same margin all round, vertically centred in its frame.
class PagePadding : public QWidget {
public:
    PagePadding(QWidget* content, int padding) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(padding, padding, padding, padding);
        layout->addStretch();
        layout->addWidget(content);
        layout->addStretch();
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Theme::page.on(this)); }
};

// One file of the render, in the order written; `write` makes the picture and writes it to the path.
struct Picture {
    QString file;
    std::function<bool(const QString& path)> write;
};

} // namespace

Json Previews::NoRecorder::request(const Json&, std::chrono::milliseconds) { throw RecorderError("preview"); }

int Previews::render(const QString& dir) {
    // Everything the controller and the interface state would read or write of the user's lives here
    // instead: an empty defaults file, no autostart entry, and a data folder no one uses.
    QTemporaryDir scratch(QDir(QDir::tempPath()).filePath(QStringLiteral("morvaglint-previews-XXXXXX")));
    if (!scratch.isValid()) {
        std::fprintf(stderr, "Morvaglint: no private temporary folder for the previews: %s\n",
                     qPrintable(scratch.errorString()));
        return 1;
    }
    const std::filesystem::path root = scratch.path().toStdString();
    Environment env = processEnvironment();
    env["XDG_CONFIG_HOME"] = (root / "config").string();
    FileUserDefaults defaults(FileUserDefaults::standardPath(env));

    // No service runs, so nothing is ever posted: the executor only has to count this thread as its own.
    ManualClock noTimers;
    ManualExecutor main(noTimers);
    (void)main.runPending();
    const std::filesystem::path dataDir = root / "data";
    const std::string appVersion = "0.1.0";
    // The views' presses would go to a controller that runs no service; nothing presses them here.
    AppConfig config(dataDir, "/nonexistent", std::string(AppConfig::defaultServer()), appVersion, "dev");
    AppController controller(std::move(config), std::make_shared<NoRecorder>(), std::make_shared<MemoryTokenStore>("x"),
                             std::make_shared<CurlTransport>(60), AppController::Seams{main, defaults});
    UIState ui(UIState::Seams{.loginItem = LoginItem::forUser(env, LoginItem::currentExecutable())});
    SystemDesktop desktop({});
    ViewActions actions{controller, controller, controller, controller, desktop};
    SystemClock clock;
    const PreviewSamples samples = PreviewSamples::make(clock);

    // A view made afresh for its picture, showing its state as of the moment it is made.
    using Make = std::function<std::unique_ptr<QWidget>()>;
    auto shot = [](Make make, int width, std::optional<int> height) {
        return [make = std::move(make), width, height](const QString& path) {
            std::unique_ptr<QWidget> view = make();
            return snapshot(*view, width, path, height);
        };
    };
    auto popover = [&](PreviewState state) -> Make {
        return [&, state = std::move(state)] {
            auto view = std::make_unique<PopoverView>(actions);
            view->apply(state.popover(clock.uptime(), appVersion, dataDir, PopoverUI{ui.launchAtLogin()}));
            return std::unique_ptr<QWidget>(std::move(view));
        };
    };
    auto linkCard = [&](PreviewState state) -> Make {
        return [&, state = std::move(state)] {
            auto* card = new LinkCard(actions);
            card->apply(state.linkCard());
            return std::unique_ptr<QWidget>(std::make_unique<PagePadding>(card, linkCardPadding));
        };
    };
    auto banner = [&](PreviewState state) -> Make {
        return [&, state = std::move(state)] {
            auto view = std::make_unique<BannerView>(actions);
            view->apply(state.questions(clock.uptime()));
            return std::unique_ptr<QWidget>(std::move(view));
        };
    };
    auto onboarding = [&](PreviewState state) -> Make {
        return [&, state = std::move(state)] {
            // The sound check as a failed one reads when the system audio is not recorded.
            ui.setSelfTest(SelfTestRunner::Result{
                2, true, false,
                {"FAIL  remote_audio is digital silence while a sound was playing: system-audio recording is not "
                 "permitted.",
                 "      Fix: make sure the sound server lets this user record the output's monitor"}});
            auto view = std::make_unique<OnboardingView>(actions, ui, OnboardingHooks{});
            view->apply(state.onboarding());
            return std::unique_ptr<QWidget>(std::move(view));
        };
    };
    const RecorderStatus idle = PreviewSamples::status(RecorderState::idle);

    std::vector<Picture> pictures;
    for (const PreviewSamples::PopoverState& entry : samples.popoverStates())
        pictures.push_back({QStringLiteral("popover-%1.png").arg(QString::fromStdString(entry.name)),
                            shot(popover(entry.state), PopoverView::fixedWidth, std::nullopt)});
    PreviewState prompt = PreviewSamples::stateOf(idle, std::nullopt, samples.linked);
    prompt.startProposal = "Firefox";
    PreviewState autoRecorded =
        PreviewSamples::stateOf(PreviewSamples::status(RecorderState::recording, 42), std::nullopt, samples.linked);
    autoRecorded.autoRecording = samples.autoRecording;
    pictures.push_back({QStringLiteral("banner-1-prompt.png"),
                        shot(banner(prompt), BannerView::width, BannerView::height)});
    pictures.push_back({QStringLiteral("banner-2-auto-recording.png"),
                        shot(banner(autoRecorded), BannerView::width, BannerView::height)});
    for (const StripVariant& variant : stripVariants) {
        const bool dark = variant.appearance == Appearance::dark;
        Make strip = [dark] { return std::unique_ptr<QWidget>(std::make_unique<MenuBarStrip>(dark)); };
        pictures.push_back({stripFile(variant), shot(strip, stripSnapshotWidth, stripSnapshotHeight)});
    }
    pictures.push_back({QStringLiteral("onboarding.png"),
                        shot(onboarding(PreviewSamples::stateOf(idle, std::nullopt, LinkState::Unlinked{})),
                             onboardingWidth, onboardingHeight)});
    pictures.push_back({QStringLiteral("link-card-signed-in.png"),
                        shot(linkCard(PreviewSamples::stateOf(idle, std::nullopt, samples.linked)), linkCardWidth,
                             linkCardHeight)});
    // The drawn strips replace the snapshots of the same name.
    for (const StripVariant& variant : stripVariants)
        pictures.push_back({stripFile(variant), [&variant](const QString& path) {
                                return writePNG(drawMenuBar(variant), path);
                            }});

    const QString out = QDir::cleanPath(QDir::current().absoluteFilePath(dir));
    QDir().mkpath(out); // when this fails, every picture reports its own failure
    std::set<QString> written;
    bool complete = true;
    for (const Picture& picture : pictures) {
        const QString path = QDir(out).filePath(picture.file);
        if (picture.write(path)) {
            written.insert(picture.file);
        } else {
            complete = false;
            std::fprintf(stderr, "Morvaglint: picture not written: %s\n", qPrintable(path));
        }
    }
    std::printf("rendered %zu images to %s\n", written.size(), qPrintable(out));
    std::fflush(stdout);
    return complete ? 0 : 1;
}

} // namespace morvaglint::app::ui
