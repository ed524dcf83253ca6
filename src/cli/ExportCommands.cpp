/*
 * Writes one stored conversation, or all of them, to standard output. The callback first makes
 * sure that something was chosen; runExport then settles the format, and only after that opens the
 * store for reading and writes the bytes. Wrong options are thus reported without the store being
 * opened.
 */
#include "StoreSession.h"

#include "session/ConversationExport.h"
#include "store/ConversationListModel.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <string>

namespace {

struct ExportOptions {
    std::string store;
    std::string conversation;
    bool all = false;
    std::string format;  // empty: markdown for one conversation, json for --all
};

void runExport(const ExportOptions& options)
{
    // An option left out is an empty string here, and the default depends on --all.
    const QString formatName = options.format.empty() ? QString::fromLatin1(options.all ? "json" : "markdown")
                                                      : QString::fromStdString(options.format);
    const std::optional<ConversationExport::Format> format = ConversationExport::formatFromName(formatName);
    // The code below relies on fail not returning, since it dereferences the format.
    if (!format)
        fail(QStringLiteral("Unknown format \"%1\": use markdown or json").arg(formatName));
    // Only an explicit --format can get here, because the default for --all is already json.
    if (options.all && *format != ConversationExport::Format::Json)
        fail(QStringLiteral("--all writes JSON only: use --format json, or --conversation ID for Markdown"));

    StoreSession session(options.store, StoreSession::Access::Read);
    if (options.all)
        writeOut(ConversationExport::jsonBytes(session.context.conversations()->conversations()));
    else
        writeOut(ConversationExport::bytes(*session.conversation(options.conversation), *format));
}

}  // namespace

void addExportCommands(CLI::App& app)
{
    auto options = std::make_shared<ExportOptions>();
    auto* command = app.add_subcommand(
        "export", "Write a conversation as Markdown or JSON, or all of them as a JSON array, to standard output");
    command->add_option("--store", options->store, "Store file (default: the app's store)");
    auto* conversation = command->add_option("--conversation", options->conversation, "Conversation id");
    auto* all = command->add_flag("--all", options->all, "Every conversation, newest first (JSON only)");
    // The parser itself refuses both together, so the callback has only the case of neither left
    // to check.
    conversation->excludes(all);
    command->add_option("--format", options->format,
                        "markdown or json (default: markdown for one conversation, json for --all)");
    // The two option pointers belong to the command, which outlives its callback; count tells
    // whether each was given.
    command->callback([options, conversation, all] {
        if (conversation->count() == 0 && all->count() == 0)
            fail(QStringLiteral("Give --conversation ID or --all"));
        runExport(*options);
    });
}
