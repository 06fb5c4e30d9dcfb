#include "app/ui/banner/BannerPanel.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string_view>

namespace morvaglint::app::ui {

void joinEveryDesktop(const QWidget& window);
void askEveryDesktop(const QWidget& window);

namespace {


xcb_connection_t* x11Connection() {
    auto* app = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return app ? app->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* connection, std::string_view name) {
    auto cookie = xcb_intern_atom(connection, 0, uint16_t(name.size()), name.data());
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

xcb_window_t rootWindow(xcb_connection_t* connection) {
    return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

// The platform of the interactive application: the Qt panel on the desktop Qt runs on.
class QtBannerPlatform : public BannerPlatform {
public:
    QtBannerPlatform(const ViewActions& actions, const Clock& clock) : actions_(actions), clock_(clock) {}

    void makePanel() override { panel_ = std::make_unique<BannerPanel>(actions_, clock_); }
    void apply(const OpenQuestions& questions) override { panel_->apply(questions); }
    void orderFront() override {
        // The window manager drops a window's desktop and states when it is hidden: each show asks again.
        const bool hidden = !panel_->isVisible();
        if (hidden) joinEveryDesktop(*panel_);
        panel_->show();
        if (hidden) askEveryDesktop(*panel_);
        panel_->raise();
    }
    void orderOut() override { panel_->hide(); }
    void setFrame(const QRect& frame) override { panel_->setGeometry(frame); }

    std::optional<Screen> panelScreen() const override {
        QScreen* screen = QGuiApplication::screenAt(panel_->geometry().center());
        if (!screen) return std::nullopt;
        return describe(*screen);
    }
    bool panelVisible() const override {
        // Without a compositor the desktop does not tell whether another window covers ours: shown and
        // exposed is what can be known.
        QWindow* window = panel_->windowHandle();
        return panel_->isVisible() && window && window->isExposed();
    }

    std::vector<Screen> screens() const override {
        std::vector<Screen> out;
        for (QScreen* screen : QGuiApplication::screens()) out.push_back(describe(*screen));
        return out;
    }
    std::optional<size_t> primaryScreen() const override {
        const auto all = QGuiApplication::screens();
        qsizetype index = all.indexOf(QGuiApplication::primaryScreen());
        if (index < 0) return std::nullopt;
        return size_t(index);
    }
    QPoint cursor() const override { return QCursor::pos(); }

    void setActivationPolicy(Policy policy) override {
        setWindowsInTaskBar(policy == Policy::regular, panel_.get());
    }
    void after(std::chrono::milliseconds delay, std::function<void()> task) override {
        QTimer::singleShot(delay, &timers_, std::move(task));
    }

private:
    static Screen describe(const QScreen& screen) {
        return {screen.name().toStdString(), screen.geometry(), screen.availableGeometry()};
    }

    ViewActions actions_;
    const Clock& clock_;
    QObject timers_; // delayed tasks die with the platform
    std::unique_ptr<BannerPanel> panel_;
};

// The states of a banner: above the others, on every desktop, out of the task bar and pager.
constexpr std::array<std::string_view, 4> bannerStates = {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY",
                                                          "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"};
constexpr uint32_t allDesktops = 0xFFFFFFFF;

// A request to the window manager about a mapped window, in its own message form.
void sendToWindowManager(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t type,
                         std::array<uint32_t, 5> data) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    for (size_t i = 0; i < data.size(); ++i) event.data.data32[i] = data[i];
    xcb_send_event(connection, 0, rootWindow(connection),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
}

} // namespace

// On every desktop, above the others and out of the task bar and pager, as the window manager reads it
// when the window is mapped; Qt keeps states it does not manage itself.
void joinEveryDesktop(const QWidget& window) {
    xcb_connection_t* connection = x11Connection();
    if (!connection) return;
    const auto id = xcb_window_t(window.winId());
    std::array<xcb_atom_t, bannerStates.size()> states{};
    for (size_t i = 0; i < states.size(); ++i) states[i] = atom(connection, bannerStates[i]);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom(connection, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32,
                        uint32_t(states.size()), states.data());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom(connection, "_NET_WM_DESKTOP"),
                        XCB_ATOM_CARDINAL, 32, 1, &allDesktops);
    xcb_flush(connection);
}

// The same asked of the window manager for a window just mapped: a hide and a show close together can
// reach it after it has already dropped the properties of the hidden window.
void askEveryDesktop(const QWidget& window) {
    xcb_connection_t* connection = x11Connection();
    if (!connection) return;
    const auto id = xcb_window_t(window.winId());
    const xcb_atom_t state = atom(connection, "_NET_WM_STATE");
    constexpr uint32_t add = 1, fromApplication = 1;
    for (size_t i = 0; i < bannerStates.size(); i += 2)
        sendToWindowManager(connection, id, state,
                            {add, atom(connection, bannerStates[i]), atom(connection, bannerStates[i + 1]),
                             fromApplication, 0});
    sendToWindowManager(connection, id, atom(connection, "_NET_WM_DESKTOP"), {allDesktops, fromApplication, 0, 0, 0});
    xcb_flush(connection);
}

bool compositorRunning() {
    xcb_connection_t* connection = x11Connection();
    if (!connection) return false;
    xcb_atom_t selection = atom(connection, "_NET_WM_CM_S0");
    if (selection == XCB_ATOM_NONE) return false;
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> reply(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr),
        &std::free);
    return reply && reply->owner != XCB_NONE;
}

void setWindowsInTaskBar(bool inTaskBar, const QWidget* except) {
    xcb_connection_t* connection = x11Connection();
    if (!connection) return;
    const xcb_atom_t state = atom(connection, "_NET_WM_STATE");
    const xcb_atom_t skipTaskBar = atom(connection, "_NET_WM_STATE_SKIP_TASKBAR");
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window == except || !window->isVisible()) continue;
        const Qt::WindowType type = window->windowType();
        if (type != Qt::Window && type != Qt::Dialog) continue;
        // The window manager's own request form: it owns the state of a mapped window.
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = xcb_window_t(window->winId());
        event.type = state;
        event.data.data32[0] = inTaskBar ? 0 : 1; // remove, add
        event.data.data32[1] = skipTaskBar;
        event.data.data32[3] = 1; // from an application
        xcb_send_event(connection, 0, rootWindow(connection),
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
    }
    xcb_flush(connection);
}

BannerPanel::BannerPanel(const ViewActions& actions, const Clock& clock, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      composited_(compositorRunning()) {
    setWindowTitle(QString::fromLatin1(title));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setFocusPolicy(Qt::NoFocus);
    if (composited_) setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(BannerView::width, BannerView::height);
    view_ = new BannerView(actions, clock, this);
    view_->move(0, 0);
    // A press on the banner must leave the keyboard with the application the user works in.
    for (QWidget* child : findChildren<QWidget*>()) child->setFocusPolicy(Qt::NoFocus);
    setMask(cardRegion());
    joinEveryDesktop(*this);
}

void BannerPanel::apply(const OpenQuestions& questions) {
    view_->apply(questions);
    setMask(cardRegion());
}

QRegion BannerPanel::cardRegion() const {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(view_->cardRect()), Theme::cardRadius, Theme::cardRadius);
    return QRegion(shape.toFillPolygon().toPolygon());
}

void BannerPanel::paintEvent(QPaintEvent*) {
    // Without a compositor the window cannot be see-through: what the cut leaves around the card's
    // rounded corners takes the card's colour instead of black.
    if (composited_) return;
    QPainter painter(this);
    painter.fillRect(rect(), Theme::surface.on(this));
}

std::unique_ptr<BannerPlatform> makeQtBannerPlatform(const ViewActions& actions, const Clock& clock) {
    return std::make_unique<QtBannerPlatform>(actions, clock);
}

} // namespace morvaglint::app::ui
