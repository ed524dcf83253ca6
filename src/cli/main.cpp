#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

// Each area defines its subcommands in a file of its own (e.g. HubCommands.cpp)
// and is registered below with one declaration and one call.

void addAccuracyCommands(CLI::App& app);
void addConvertCommands(CLI::App& app);
void addDocumentCommands(CLI::App& app);
void addExportCommands(CLI::App& app);
void addHubCommands(CLI::App& app);
void addManPageOption(CLI::App& app);
void addLlmCoreCommands(CLI::App& app);
void addLlmTextCommands(CLI::App& app);
void addServerCommands(CLI::App& app);
void addSessionCommands(CLI::App& app);

int main(int argc, char** argv)
{
    CLI::App app{"ondrel-cli: Ondrel's core, headless"};
    app.set_version_flag("--version", "ondrel-cli " ONDREL_VERSION);
    app.require_subcommand(1);
    // Every subcommand with its options, as the man page lists them (help2man reads this).
    app.set_help_all_flag("--help-all", "Print the help of every subcommand, with its options, and exit");
    addAccuracyCommands(app);
    addConvertCommands(app);
    addDocumentCommands(app);
    addExportCommands(app);
    addHubCommands(app);
    addLlmCoreCommands(app);
    addLlmTextCommands(app);
    addServerCommands(app);
    addSessionCommands(app);
    addManPageOption(app);

    // A first word that is neither an option nor a subcommand is named as the mistake (CLI11
    // itself would only say that a subcommand is required).
    std::string known;
    bool isKnown = false;
    for (const CLI::App* command : app.get_subcommands({})) {
        known += (known.empty() ? "" : ", ") + command->get_name();
        isKnown = isKnown || (argc > 1 && command->check_name(argv[1]));
    }
    if (argc > 1 && argv[1][0] != '-' && !isKnown) {
        std::fprintf(stderr,
                     "ondrel-cli: unknown subcommand \"%s\"\nThe subcommands are: %s\n"
                     "Run with --help for more information.\n",
                     argv[1], known.c_str());
        return static_cast<int>(CLI::ExitCodes::ExtrasError);
    }
    CLI11_PARSE(app, argc, argv);
    return 0;
}
