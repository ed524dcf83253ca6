// The man page's list of subcommands, each with its positionals and options, written from the same
// CLI11 definitions that --help prints (packaging/ passes it to help2man as an included section).

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Text as roff reads it literally: backslashes and hyphens escaped, no line taken for a request.
std::string roff(const std::string& text)
{
    std::string out;
    bool lineStart = true;
    for (const char c : text) {
        if (lineStart && (c == '.' || c == '\''))
            out += "\\&";
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
        lineStart = c == '\n';
    }
    return out;
}

void writeOption(std::ostream& out, const CLI::Option& option)
{
    out << ".TP\n";
    if (option.get_positional())
        out << "\\fI" << roff(option.get_name(true, false)) << "\\fR";
    else
        out << "\\fB" << roff(option.get_name(false, true)) << "\\fR";
    if (const std::string type = option.get_type_name(); !type.empty() && option.get_type_size() != 0)
        out << " " << roff(type) << (option.get_expected_max() > 1 ? " ..." : "");
    out << "\n" << roff(option.get_description());
    if (const std::string fallback = option.get_default_str(); !fallback.empty())
        out << " (default: " << roff(fallback) << ")";
    if (option.get_required())
        out << " (required)";
    out << "\n";
}

void writeCommand(std::ostream& out, const CLI::App& command, const std::string& path)
{
    out << ".SS \"" << roff(path) << "\"\n" << roff(command.get_description()) << "\n";
    for (const CLI::Option* option : command.get_options()) {
        if (option == command.get_help_ptr() || option == command.get_help_all_ptr() || option->get_group().empty())
            continue;
        writeOption(out, *option);
    }
    for (const CLI::App* inner : command.get_subcommands({}))
        writeCommand(out, *inner, path + " " + inner->get_name());
}

}  // namespace

void addManPageOption(CLI::App& app)
{
    // Hidden (no group): only the build asks for it.
    app.add_flag_callback(
           "--man-subcommands",
           [&app] {
               std::cout << "[SUBCOMMANDS]\n";
               std::vector<CLI::App*> commands = app.get_subcommands({});
               std::sort(commands.begin(), commands.end(),
                         [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
               for (const CLI::App* command : commands)
                   writeCommand(std::cout, *command, command->get_name());
               throw CLI::Success();
           },
           "Print the man page's section of subcommands (for help2man --include)")
        ->group("")
        ->trigger_on_parse();
}
