#pragma once

#include "session/ModelRuntime.h"

#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>

class Conversation;
class ModelLoader;
class ReplyGenerator;

// Reads a conversation's prompt while the user types its next message, so that the reply,
// once sent, reads only what differs. Once the typed text has not changed for a pause, the
// passages are chosen for the text typed so far and the prompt is read up to where the typed
// text begins (ModelRuntime::readAhead), into the conversation's kept state, at the lowest
// priority. A key press (any change of the text) or a reply starting cancels the read within
// one layer's time; what it finished stays. Never more than one read at a time: a pause
// during a read that is being cancelled starts the next one when it has ended. Nothing is
// read on battery power unless allowed, while a reply runs, without a model or kept states,
// or for blank text.
//
// The prompt and the reply are those of a plain send: the reply keeps only the positions
// that its own prompt starts with. Lives on the GUI thread.
class TypingReadAhead : public QObject {
    Q_OBJECT

public:
    static constexpr int defaultPauseMilliseconds = 400;
    // Settings keys (QSettings): reading while typing at all (default on), and on battery
    // power too (default off).
    static const QString enabledKey;
    static const QString onBatteryKey;

    TypingReadAhead(ModelLoader& loader, ReplyGenerator& replies, QObject* parent = nullptr);
    // A read still running is cancelled.
    ~TypingReadAhead() override;

    // The message field of `conversation` now holds `text`: cancels the running read and
    // waits for the next pause.
    void textChanged(Conversation* conversation, const QString& text);
    // Cancels the running read and forgets the typed text.
    void cancel();

    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    bool readsOnBattery() const { return m_onBatteryAllowed; }
    void setReadsOnBattery(bool allowed) { m_onBatteryAllowed = allowed; }
    // How long the text must stay unchanged (defaultPauseMilliseconds).
    void setPauseMilliseconds(int milliseconds) { m_pause.setInterval(milliseconds); }
    // Asked off the GUI thread at each pause; PowerSupply::onBattery by default.
    void setOnBatteryCheck(std::function<bool()> check) { m_onBattery = std::move(check); }

    bool isReading() const { return m_watcher.isRunning(); }
    // What the latest read did (set before readEnded).
    ReadAheadStatistics lastRead() const { return m_lastRead; }

Q_SIGNALS:
    // A read began, or ended (finished or cancelled).
    void readStarted();
    void readEnded();

private:
    void pauseReached();
    void begin();
    void readDone();
    bool wanted() const;

    ModelLoader& m_loader;
    ReplyGenerator& m_replies;
    QTimer m_pause;
    QPointer<Conversation> m_conversation;
    QString m_text;
    quint64 m_typed = 0;  // counts changes of the text, to drop power checks overtaken by one
    bool m_enabled = true;
    bool m_onBatteryAllowed = false;
    bool m_beginWhenDone = false;
    std::function<bool()> m_onBattery;
    std::shared_ptr<std::atomic<bool>> m_cancel;
    QFutureWatcher<ReadAheadStatistics> m_watcher;
    QFutureWatcher<bool> m_powerCheck;
    ReadAheadStatistics m_lastRead;
};
