/*
 * Turns SIGINT into a call on the event loop: the signal handler writes a byte to a non-blocking
 * pipe, and the notifier on its read end drains it and stops the reply. While no reply runs, the
 * handler sets a flag instead.
 */
#include "InterruptKey.h"

#include "session/ReplyGenerator.h"

#include <fcntl.h>
#include <unistd.h>

InterruptKey::InterruptKey(ReplyGenerator& replies)
{
    if (::pipe2(s_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_notifier.emplace(s_pipe[0], QSocketNotifier::Read);
    QObject::connect(&*m_notifier, &QSocketNotifier::activated, &*m_notifier, [&replies] {
        char drained[16];
        // Reads until the pipe is empty, so several quick presses end in one stop().
        while (::read(s_pipe[0], drained, sizeof drained) > 0) { }
        replies.stop();
    });
    struct sigaction action = {};
    action.sa_handler = &InterruptKey::onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a read of the prompt's line ends
    sigaction(SIGINT, &action, &m_previous);
}

InterruptKey::~InterruptKey()
{
    // The previous handler comes back before the pipe it would write to is closed.
    sigaction(SIGINT, &m_previous, nullptr);
    m_notifier.reset();
    ::close(s_pipe[0]);
    ::close(s_pipe[1]);
}

void InterruptKey::onSignal(int)
{
    if (s_replying) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(s_pipe[1], &byte, 1);
    } else {
        s_atPrompt = 1;
    }
}
