#include <CLI/CLI.hpp>

int main(int argc, char** argv)
{
    CLI::App app{"ondrel-cli: Ondrel's core, headless"};
    app.require_subcommand(1);

    // Subcommand registrations, one line per area.

    CLI11_PARSE(app, argc, argv);
    return 0;
}
