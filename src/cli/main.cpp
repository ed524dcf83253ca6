#include <CLI/CLI.hpp>

// Each area defines its subcommands in a file of its own (e.g. HubCommands.cpp)
// and is registered below with one declaration and one call.

void addAccuracyCommands(CLI::App& app);
void addConvertCommands(CLI::App& app);
void addDocumentCommands(CLI::App& app);
void addExportCommands(CLI::App& app);
void addHubCommands(CLI::App& app);
void addLlmCoreCommands(CLI::App& app);
void addLlmTextCommands(CLI::App& app);
void addSessionCommands(CLI::App& app);

int main(int argc, char** argv)
{
    CLI::App app{"ondrel-cli: Ondrel's core, headless"};
    app.set_version_flag("--version", "ondrel-cli " ONDREL_VERSION);
    app.require_subcommand(1);
    addAccuracyCommands(app);
    addConvertCommands(app);
    addDocumentCommands(app);
    addExportCommands(app);
    addHubCommands(app);
    addLlmCoreCommands(app);
    addLlmTextCommands(app);
    addSessionCommands(app);

    CLI11_PARSE(app, argc, argv);
    return 0;
}
