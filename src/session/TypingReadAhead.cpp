/*
 * Turns pauses in typing into reads of the prompt, one at a time. textChanged stores the text,
 * cancels the running read and restarts the timer; pauseReached then goes to begin, directly or
 * after a power check on another thread. begin starts the read and readDone records its result and
 * starts a read that had to wait. Since conditions can change between these steps, pauseReached
 * and begin each ask wanted again.
 */
#include "session/TypingReadAhead.h"

#include "session/DocumentContext.h"
#include "session/MessageText.h"
#include "session/ModelLoader.h"
#include "session/PowerSupply.h"
#include "session/PromptBuilder.h"
#include "session/ReplyGenerator.h"
#include "store/Conversation.h"

#include <QSettings>
#include <QtConcurrent/QtConcurrentRun>

const QString TypingReadAhead::enabledKey = QStringLiteral("ReadWhileTyping");
const QString TypingReadAhead::onBatteryKey = QStringLiteral("ReadWhileTypingOnBattery");

TypingReadAhead::TypingReadAhead(ModelLoader& loader, ReplyGenerator& replies, QObject* parent)
    : QObject(parent)
    , m_loader(loader)
    , m_replies(replies)
    , m_onBattery([] { return PowerSupply::onBattery(); })
{
    const QSettings settings;
    m_enabled = settings.value(enabledKey, true).toBool();
    m_onBatteryAllowed = settings.value(onBatteryKey, false).toBool();
    m_pause.setSingleShot(true);
    m_pause.setInterval(defaultPauseMilliseconds);
    connect(&m_pause, &QTimer::timeout, this, &TypingReadAhead::pauseReached);
    connect(&m_watcher, &QFutureWatcherBase::finished, this, &TypingReadAhead::readDone);
    connect(&m_powerCheck, &QFutureWatcherBase::finished, this, [this] {
        // a key pressed during the check waits for its own pause
        if (m_powerCheck.property("typed").toULongLong() != m_typed || m_powerCheck.future().resultCount() == 0)
            return;
        if (!m_powerCheck.future().result() || m_onBatteryAllowed)
            begin();
    });
    // Only the start of a reply matters here: its end begins no read, and the next one waits for
    // textChanged.
    connect(&m_replies, &ReplyGenerator::isGeneratingChanged, this, [this] {
        if (m_replies.isGenerating())
            cancel();
    });
}

TypingReadAhead::~TypingReadAhead()
{
    if (m_cancel)
        m_cancel->store(true);
}

// Turning it on starts nothing by itself, since a read needs a new call of textChanged.
void TypingReadAhead::setEnabled(bool enabled)
{
    m_enabled = enabled;
    if (!enabled)
        cancel();
}

void TypingReadAhead::textChanged(Conversation* conversation, const QString& text)
{
    ++m_typed;
    if (m_cancel)
        m_cancel->store(true);
    m_conversation = conversation;
    m_text = text;
    // Starting a running timer restarts it: with a pause of 400 ms, keys at 0 and 300 ms lead to a
    // timeout at 700 ms.
    if (wanted())
        m_pause.start();
    else
        m_pause.stop();
}

void TypingReadAhead::cancel()
{
    // Counts as a change of the text, so a power check already under way starts no read when it
    // ends.
    ++m_typed;
    m_pause.stop();
    // Otherwise the end of the cancelled read would start the waiting one.
    m_beginWhenDone = false;
    m_text.clear();
    if (m_cancel)
        m_cancel->store(true);
}

bool TypingReadAhead::wanted() const
{
    // The QPointer is null once the conversation is deleted, so begin can use it without a test of
    // its own.
    return m_enabled && m_conversation && !trimmedMessageText(m_text).isEmpty() && !m_replies.isGenerating() &&
        m_replies.conversationStates() && m_loader.container();
}

void TypingReadAhead::pauseReached()
{
    if (!wanted())
        return;
    if (m_onBatteryAllowed) {
        begin();
        return;
    }
    // The count travels with the check: if it started at 5 and a key has made it 6, the answer is
    // dropped.
    m_powerCheck.setProperty("typed", m_typed);
    m_powerCheck.setFuture(QtConcurrent::run(m_onBattery));
}

void TypingReadAhead::begin()
{
    if (!wanted())
        return;
    if (isReading()) {
        // the one being cancelled ends first
        m_beginWhenDone = true;
        return;
    }
    const QString question = trimmedMessageText(m_text);
    Conversation* conversation = m_conversation;
    const QString context =
        conversation->documents().isEmpty() ? QString() : DocumentContext::build(question, conversation);
    const QList<ChatMessage*> messages = conversation->sortedMessages();
    // Paired with the probe below to show where the typed text begins: "Hello" is probed with "A"
    // and "Are you" with "B", so the questions differ at once.
    const QString prompt = PromptBuilder::build(PromptBuilder::systemPrompt, context, messages, question);
    // the same prompt with a question that differs from the first character on
    const QString probe =
        PromptBuilder::build(PromptBuilder::systemPrompt, context, messages,
                             question.startsWith(QLatin1Char('A')) ? QStringLiteral("B") : QStringLiteral("A"));
    // The previous flag may already be true and would cancel the new read at once.
    m_cancel = std::make_shared<std::atomic<bool>>(false);
    m_watcher.setFuture(ModelRuntime::readAhead(m_loader.container(), prompt, probe, m_cancel,
                                                m_replies.conversationStates(), conversation->id()));
    Q_EMIT readStarted();
}

void TypingReadAhead::readDone()
{
    // A read that ended without a result leaves the statistics of the one before.
    if (m_watcher.future().resultCount() > 0)
        m_lastRead = m_watcher.future().result();
    Q_EMIT readEnded();
    if (m_beginWhenDone) {
        m_beginWhenDone = false;
        begin();
    }
}
