#pragma once

#include <QSocketNotifier>

#include <csignal>
#include <optional>

class ReplyGenerator;

// The interrupt key (SIGINT) in `chat`: during a reply it stops the reply; at the prompt it
// ends the input, and with it the program. The handler only writes a byte to a pipe, which the
// event loop reads.
class InterruptKey {
public:
    explicit InterruptKey(ReplyGenerator& replies);
    ~InterruptKey();
    InterruptKey(const InterruptKey&) = delete;
    InterruptKey& operator=(const InterruptKey&) = delete;

    // Set while a reply runs.
    void setReplying(bool replying) { s_replying = replying ? 1 : 0; }
    // The key was pressed at the prompt.
    bool atPrompt() const { return s_atPrompt != 0; }

private:
    static void onSignal(int);

    static inline int s_pipe[2] = {-1, -1};
    static inline volatile std::sig_atomic_t s_replying = 0;
    static inline volatile std::sig_atomic_t s_atPrompt = 0;
    std::optional<QSocketNotifier> m_notifier;
    struct sigaction m_previous = {};
};
