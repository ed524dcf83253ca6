#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>

// Awaitable that resumes the coroutine from the event loop after every event
// already posted to the GUI thread has been delivered. Awaiting it after a
// worker has finished guarantees that everything the worker posted before it
// finished has taken effect.
class PostedEventsDelivered {
public:
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept { }
};
