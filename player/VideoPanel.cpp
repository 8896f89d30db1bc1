#include "player/VideoPanel.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>

#include <cmath>
#include <utility>

namespace player {

namespace {

// A logical length in the native window's pixels, rounded as the toolkit rounds a native window's size.
int ToDevicePixels(int logical, qreal ratio) {
    return qRound(logical * ratio);
}

}  // namespace

VideoPanel::VideoPanel(QWidget* parent) : QWidget(parent) {
    // The engine draws into this panel's own X window. Its siblings need none: were they native too, each
    // paint of the bar below would be put to the X server once for the form and once for the bar's window.
    // Set before the form's window exists, since the toolkit makes the siblings native along with it.
    QCoreApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
    setAttribute(Qt::WA_NativeWindow);
    setAttribute(Qt::WA_DontCreateNativeAncestors);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::StrongFocus);
}

unsigned long VideoPanel::EnsureNativeWindow() {
    // Made on first use rather than in the constructor: a native window made before the form has its
    // size would bring the toolkit's default size back later.
    nativeWindow_ = static_cast<unsigned long>(winId());
    return nativeWindow_;
}

VideoPanel::~VideoPanel() {
    HostWindowSink* sink = nullptr;
    {
        std::lock_guard guard(sinkLock_);
        std::swap(sink, sink_);
    }
    if (sink != nullptr) {
        sink->Destroying();
    }
}

// The sink is called without sinkLock_ held: the engine holds its own host lock while it sets the sink,
// and takes that lock inside the sink's calls, so holding both here could block the two threads for good.
// The sink itself lives as long as the engine's player, which this window's thread owns.
HostWindowSink* VideoPanel::Sink() const {
    std::lock_guard guard(sinkLock_);
    return sink_;
}

unsigned long VideoPanel::NativeWindow() const {
    return nativeWindow_.load();
}

HostSize VideoPanel::ClientSize() const {
    return HostSize{width_.load(), height_.load()};
}

HostSize VideoPanel::DeviceSize() const {
    const qreal ratio = devicePixelRatioF();
    return HostSize{ToDevicePixels(width(), ratio), ToDevicePixels(height(), ratio)};
}

bool VideoPanel::OnScreen() const {
    return onScreen_;
}

void VideoPanel::UpdateOnScreen() {
    const bool onScreen = isVisible() && !window()->isMinimized();
    if (onScreen_.exchange(onScreen) || !onScreen || !engineDrawing_) {
        return;
    }
    // Seen again: the engine drew nothing meanwhile, so its last picture is wanted now.
    if (HostWindowSink* sink = Sink()) {
        sink->Paint();
    }
}

void VideoPanel::SetSink(HostWindowSink* sink) {
    std::lock_guard guard(sinkLock_);
    sink_ = sink;
}

void VideoPanel::SetFocus() {
    setFocus(Qt::OtherFocusReason);
}

void VideoPanel::SetEngineDrawing(bool drawing) {
    engineDrawing_ = drawing;
    // While the engine draws, Qt must neither paint over the picture nor keep a backing store for it.
    setAttribute(Qt::WA_PaintOnScreen, drawing);
    update();
}

bool VideoPanel::Invalidate() {
    HostWindowSink* sink = Sink();
    return sink == nullptr || sink->Invalidate();
}

QPaintEngine* VideoPanel::paintEngine() const {
    return engineDrawing_ ? nullptr : QWidget::paintEngine();
}

void VideoPanel::paintEvent(QPaintEvent* /*event*/) {
    if (engineDrawing_) {
        if (HostWindowSink* sink = Sink()) {
            sink->Paint();
        }
        return;
    }
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
}

void VideoPanel::resizeEvent(QResizeEvent* event) {
    // On a scaled screen the native window is larger than the widget's logical size: the engine must
    // fill all of it.
    const HostSize size = DeviceSize();
    width_ = size.Width;
    height_ = size.Height;
    QWidget::resizeEvent(event);
    if (HostWindowSink* sink = Sink()) {
        sink->Resized(width_, height_);
    }
}

void VideoPanel::mousePressEvent(QMouseEvent* event) {
    HostMouseButton button = HostMouseButton::Left;
    if (event->button() == Qt::RightButton) {
        button = HostMouseButton::Right;
    } else if (event->button() == Qt::MiddleButton) {
        button = HostMouseButton::Middle;
    }
    bool ownHandling = true;
    if (HostWindowSink* sink = Sink()) {
        const QPointF at = event->position() * devicePixelRatioF();
        ownHandling =
            sink->MouseDown(button, static_cast<int>(std::floor(at.x())), static_cast<int>(std::floor(at.y())));
    }
    if (ownHandling) {
        setFocus(Qt::MouseFocusReason);
        QWidget::mousePressEvent(event);
    }
}

bool VideoPanel::event(QEvent* event) {
    if (event->type() == QEvent::Close) {
        HostWindowSink* sink = Sink();
        if (sink != nullptr && !sink->Close()) {
            event->ignore();
            return true;
        }
    }
    if (event->type() == QEvent::Show || event->type() == QEvent::Hide) {
        // Before a Show's paint reaches the engine, so that it draws again.
        const bool result = QWidget::event(event);
        UpdateOnScreen();
        return result;
    }
    if (event->type() == QEvent::WinIdChange) {
        nativeWindow_ = static_cast<unsigned long>(internalWinId());
    }
    return QWidget::event(event);
}

}  // namespace player
