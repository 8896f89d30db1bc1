/*
 * Wraps a MessageEndpoint in a QObject. A read notifier on the endpoint's descriptor runs
 * DeliverPending from the event loop, which drains every pending message and emits one
 * messageReceived signal for each, in order. Create builds a new endpoint; Adopt takes over one
 * made earlier.
 */
#include "platform/qt/QtMessageEndpoint.h"

#include <QPointer>

namespace platform {

std::unique_ptr<QtMessageEndpoint> QtMessageEndpoint::Create(const std::string& className,
                                                             std::error_code& error) {
    auto endpoint = MessageEndpoint::Create(className, error);
    if (!endpoint) {
        return nullptr;
    }
    return Adopt(std::move(*endpoint));
}

std::unique_ptr<QtMessageEndpoint> QtMessageEndpoint::Adopt(MessageEndpoint endpoint) {
    return std::unique_ptr<QtMessageEndpoint>(new QtMessageEndpoint(std::move(endpoint)));
}

QtMessageEndpoint::QtMessageEndpoint(MessageEndpoint endpoint)
    : endpoint_(std::move(endpoint)), notifier_(endpoint_.Fd(), QSocketNotifier::Read) {
    connect(&notifier_, &QSocketNotifier::activated, this, &QtMessageEndpoint::DeliverPending);
}

QtMessageEndpoint::~QtMessageEndpoint() {
    // Stops read notifications before the members are torn down.
    notifier_.setEnabled(false);
}

void QtMessageEndpoint::DeliverPending() {
    // A receiver may delete this object from its slot; the rest of the batch is then dropped with it.
    QPointer<QtMessageEndpoint> alive(this);
    for (const WindowMessage& message : endpoint_.ReadPending()) {
        emit messageReceived(message.message, message.wParam, message.lParam);
        // A receiver deleted this object, and endpoint_ went with it, so the loop must not go on.
        if (!alive) {
            return;
        }
    }
}

}  // namespace platform
