// ondrel-cli subcommands of the runtime's text side: generate (streaming),
// tokenize, detokenize and template. tokenize, detokenize and template read
// only the model folder's tokenizer and chat-template files, never the weights.
#include "NumberChecks.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>

#include "llm/Error.h"
#include "llm/chat/ChatTemplate.h"
#include "llm/generation/ModelContainer.h"
#include "llm/tokenizer/Tokenizer.h"

namespace {

// The three UTF-8 bytes of U+FFFD; StreamPrinter relies on their count when it holds one back.
const std::string kReplacementCharacter = "\xEF\xBF\xBD";

// Reads to the end of the stream byte by byte. Stream buffer iterators do not skip whitespace, so
// spaces and line ends stay in the text.
std::string readAll(std::istream& in)
{
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw llm::Error("cannot open " + path);
    return readAll(in);
}

// Splits at commas and at whitespace and skips empty items, so "1, 2\n3" gives 1, 2 and 3, and the
// output of tokenize can be piped straight into detokenize. An empty text gives an empty list, not
// an error.
std::vector<int32_t> parseIds(const std::string& text)
{
    std::vector<int32_t> ids;
    std::string item;
    auto flush = [&] {
        if (item.empty())
            return;
        try {
            size_t used = 0;
            long long v = std::stoll(item, &used);
            // The whole item must be used up: "7a" stops after one of two characters and is
            // refused. The range is tested before the value is narrowed to 32 bits.
            if (used != item.size() || v < INT32_MIN || v > INT32_MAX)
                throw std::invalid_argument(item);
            ids.push_back(static_cast<int32_t>(v));
        } catch (const std::exception&) {
            throw llm::Error("invalid token id \"" + item + "\"");
        }
        item.clear();
    };
    for (char c : text) {
        // The cast is needed because isspace is undefined for negative values, which bytes above
        // 127 have where char is signed.
        if (c == ',' || std::isspace(static_cast<unsigned char>(c)))
            flush();
        else
            item += c;
    }
    // The last item has no separator after it, so it would be lost without this call.
    flush();
    return ids;
}

// Expects exactly three conversions. The extra %c catches trailing characters: "2024-05-01x"
// converts four values and is refused, as is "2024-05" with two.
std::tm parseDate(const std::string& text)
{
    std::tm date{};
    int year = 0, month = 0, day = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &tail) != 3 || month < 1 || month > 12 ||
        day < 1 || day > 31)
        throw llm::Error("invalid date \"" + text + "\" (expected YYYY-MM-DD)");
    // tm counts years from 1900 and months from 0, so 2024-05-01 is stored as 124, 4 and 1.
    date.tm_year = year - 1900;
    date.tm_mon = month - 1;
    date.tm_mday = day;
    std::time_t t = timegm(&date);  // fills in the weekday and day of the year
    gmtime_r(&t, &date);
    return date;
}

// Flushes standard output first, so a partly printed reply appears before the error when both go
// to the same terminal.
int fail(const char* command, const std::exception& e)
{
    std::cout.flush();
    std::cerr << "ondrel-cli " << command << ": " << e.what() << "\n";
    return 1;
}

// Prints the growing reply as it is decoded: each token decodes the whole list
// and prints what is new. A trailing U+FFFD is held back while it may still
// be the start of a character the next token completes.
class StreamPrinter {
public:
    explicit StreamPrinter(const llm::Tokenizer& tokenizer)
        : tokenizer_(tokenizer)
    { }

    // Expects the whole token list so far, not just the new tokens, because a character can be
    // spread over several tokens and decodes properly once they are together. The last call must
    // pass final = true, or a replacement character that really belongs to the reply would stay
    // unprinted.
    void update(const std::vector<int32_t>& tokens, bool final)
    {
        std::string text = tokenizer_.decode(tokens);
        size_t end = text.size();
        // Holds back one replacement character: "abc" followed by U+FFFD has 6 bytes, so end
        // becomes 3 and "abc" is printed.
        if (!final && text.ends_with(kReplacementCharacter))
            end -= kReplacementCharacter.size();
        // Compares the start of the new text with what was already printed. If it differs, the
        // count goes back to 0 and the code below prints the text again from its beginning.
        if (text.compare(0, printed_, shown_) != 0) {
            // An earlier replacement character turned into a real one: restart the line.
            printed_ = 0;
            shown_.clear();
        }
        // Nothing is written when the token added no printable bytes, as when it contributes just
        // the character held back above.
        if (end > printed_) {
            std::cout.write(text.data() + printed_, static_cast<std::streamsize>(end - printed_));
            std::cout.flush();
            shown_ = text.substr(0, end);
            printed_ = end;
        }
    }

private:
    // Held by reference, so the tokenizer must outlive the printer.
    const llm::Tokenizer& tokenizer_;
    // The text printed so far; its length equals printed_, and the two must change together for
    // the comparison in update() to hold.
    std::string shown_;
    size_t printed_ = 0;
};

struct GenerateOptions {
    std::string model, prompt, promptFile;
    bool chat = false, printIds = false, noDrafts = false;
    int maxTokens = 801;
    float temperature = 0.6f;
    // Stays empty unless --seed is given, which keeps "no seed" apart from a seed of 0.
    std::optional<uint64_t> seed;
    int threads = 0;
};

// Loads the model, then encodes, generates and prints inside the function handed to perform(),
// where the loaded model is available. That function captures locals by reference, so they must
// still exist while it runs.
int runGenerate(const GenerateOptions& o)
{
    try {
        std::string prompt = o.promptFile.empty() ? o.prompt : readFile(o.promptFile);
        auto container = llm::loadModelContainer(o.model, o.threads);
        llm::GenerateParameters parameters;
        parameters.temperature = o.temperature;
        parameters.seed = o.seed;
        parameters.drafts = !o.noDrafts;
        auto result =
            container
                ->perform([&](llm::LoadedModel& m) {
                    // Notices go to standard error: standard output holds only the reply.
                    const auto warn = [](const std::string& note) { std::cerr << "Warning: " << note << "\n"; };
                    // With --chat the prompt goes through prepareInput, otherwise its text is
                    // encoded as it stands, without a template.
                    auto input = o.chat ? m.prepareInput(prompt, warn) : m.tokenizer().encode(prompt);
                    StreamPrinter printer(m.tokenizer());
                    auto result = m.generate(input, parameters, [&](const std::vector<int32_t>& tokens) {
                        printer.update(tokens, false);
                        // The callback sees the full list, so its size is the reply's length so
                        // far. Testing with >= also stops a list that passes the limit in one
                        // step, from 799 to 803 with a limit of 801.
                        return static_cast<int>(tokens.size()) >= o.maxTokens ? llm::GenerateDisposition::stop
                                                                              : llm::GenerateDisposition::more;
                    });
                    // Prints what the streaming calls held back, now that no further token can
                    // complete it.
                    printer.update(result.tokens, true);
                    return result;
                })
                .get();
        if (o.printIds) {
            std::cout << "\n";
            for (size_t i = 0; i < result.tokens.size(); ++i)
                std::cout << (i ? " " : "") << result.tokens[i];
        }
        std::cout << "\n";
        // Leaves the first token out of the count: 101 tokens in 5 s give 100 / 5 = 20 tokens/s. A
        // reply of one token or a time of 0 gives 0 and avoids a division by zero.
        double rate = result.tokens.size() > 1 && result.generateSeconds > 0
            ? (result.tokens.size() - 1) / result.generateSeconds
            : 0;
        // The statistics go to standard error, so that redirected output holds the reply without
        // them.
        std::fprintf(stderr, "prompt: %zu tokens in %.3f s; reply: %zu tokens, %.2f tokens/s; drafted %zu, accepted %zu\n",
                     result.promptTokens, result.promptSeconds, result.tokens.size(), rate, result.draftedTokens,
                     result.acceptedTokens);
        return 0;
    } catch (const std::exception& e) {
        return fail("generate", e);
    }
}

// Without a text the whole of standard input is encoded, including its final line end, so a text
// piped from echo can give other ids than the same text in --text.
int runTokenize(const std::string& model, const std::optional<std::string>& text)
{
    try {
        auto tokenizer = llm::Tokenizer::load(model);
        std::string input = text ? *text : readAll(std::cin);
        auto ids = tokenizer->encode(input);
        for (size_t i = 0; i < ids.size(); ++i)
            std::cout << (i ? " " : "") << ids[i];
        std::cout << "\n";
        return 0;
    } catch (const std::exception& e) {
        return fail("tokenize", e);
    }
}

int runDetokenize(const std::string& model, const std::optional<std::string>& ids)
{
    try {
        auto tokenizer = llm::Tokenizer::load(model);
        auto tokens = parseIds(ids ? *ids : readAll(std::cin));
        // Checks the whole list before decoding, so an unknown id ends in an error with no text
        // printed.
        for (int32_t id : tokens)
            if (!tokenizer->hasToken(id))
                throw llm::Error("no token has the id " + std::to_string(id));
        // No line end is added, since the output must be exactly the decoded text.
        std::cout << tokenizer->decode(tokens);
        std::cout.flush();
        return 0;
    } catch (const std::exception& e) {
        return fail("detokenize", e);
    }
}

int runTemplate(const std::string& model, const std::string& messagesFile, bool addGenerationPrompt,
                const std::string& date)
{
    try {
        auto chat = llm::ChatTemplate::load(model);
        if (!chat.hasTemplate())
            throw llm::Error("the model has no chat template");
        // The ordered type keeps object keys in the order of the file, so a template that prints
        // an object shows them as written.
        nlohmann::ordered_json messages;
        try {
            // The inner catch adds context to JSON errors. A file that cannot be opened throws
            // llm::Error instead and passes on to the outer catch with its own message.
            messages = nlohmann::ordered_json::parse(readFile(messagesFile));
        } catch (const nlohmann::json::exception& e) {
            throw llm::Error("invalid messages file: " + std::string(e.what()));
        }
        // Accepts a bare list as well as an object that wraps it: {"messages": [...]} is replaced
        // by the inner value. An object without that key stays as it is and fails the array test.
        if (messages.is_object() && messages.contains("messages"))
            messages = messages["messages"];
        if (!messages.is_array())
            throw llm::Error("the messages file must hold a JSON array of messages");
        // Left empty when no date is given, so that render() receives no fixed day; a fixed date
        // makes the output repeatable.
        std::optional<std::tm> today;
        if (!date.empty())
            today = parseDate(date);
        std::cout << chat.render(messages, addGenerationPrompt, today);
        std::cout.flush();
        return 0;
    } catch (const std::exception& e) {
        return fail("template", e);
    }
}

}  // namespace

// The generate options share one struct while the other subcommands have a shared pointer per
// value; either way the callbacks hold copies of the pointers, because they run after this
// function has returned.
void addLlmTextCommands(CLI::App& app)
{
    auto o = std::make_shared<GenerateOptions>();
    auto* generate = app.add_subcommand("generate", "Generate a reply, streaming the text as it is produced");
    generate->add_option("--model", o->model, "model directory")->required();
    auto* prompt = generate->add_option("--prompt", o->prompt, "prompt text");
    auto* promptFile = generate->add_option("--prompt-file", o->promptFile, "file holding the prompt text");
    // Giving both options is a parse error, so runGenerate never has to choose between two prompts
    // the user typed.
    prompt->excludes(promptFile);
    generate->add_flag("--chat", o->chat, "wrap the prompt as one user message in the model's chat template");
    generate->add_option("--max-tokens", o->maxTokens, "stop after this many tokens (default: the app's 801)")
        ->check(wholeNumberFrom(1));
    generate->add_option("--temperature", o->temperature, "sampling temperature (0: most likely token)")
        ->check(numberFromZero());
    generate->add_option("--seed", o->seed, "seed of the sampler (default: from the clock)")
        ->check(wholeNumberFrom(0));
    generate->add_flag("--print-ids", o->printIds, "print the reply's token ids after the text");
    generate->add_flag("--no-drafts", o->noDrafts,
                       "one token per pass: no drafts from the conversation (the same reply; for comparing speed)");
    generate->add_option("-t,--threads", o->threads, "threads (0: one per core this process may use)")
        ->check(wholeNumberFrom(0));
    generate->final_callback([=] {
        // An empty string alone cannot tell a missing option from --prompt "". Counting how often
        // the option appeared lets an empty prompt through and still refuses a call with no prompt
        // at all.
        if (o->prompt.empty() && o->promptFile.empty() && generate->count("--prompt") == 0)
            throw CLI::RequiredError("--prompt or --prompt-file");
        if (int rc = runGenerate(*o))
            throw CLI::RuntimeError(rc);
    });

    auto* tokenize = app.add_subcommand("tokenize", "Print the token ids of a text (no begin-of-text is added)");
    auto tokenizeModel = std::make_shared<std::string>();
    // The outer pointer keeps the storage alive for the callback; the inner optional tells whether
    // a text was given, and so whether to read standard input.
    auto text = std::make_shared<std::optional<std::string>>();
    tokenize->add_option("--model", *tokenizeModel, "model directory")->required();
    tokenize->add_option("--text", *text, "the text (default: standard input)");
    tokenize->final_callback([=] {
        if (int rc = runTokenize(*tokenizeModel, *text))
            throw CLI::RuntimeError(rc);
    });

    auto* detokenize = app.add_subcommand("detokenize", "Print exactly the text of token ids");
    auto detokenizeModel = std::make_shared<std::string>();
    auto ids = std::make_shared<std::optional<std::string>>();
    detokenize->add_option("--model", *detokenizeModel, "model directory")->required();
    detokenize->add_option("--ids", *ids, "token ids, comma-separated (default: standard input, any separators)");
    detokenize->final_callback([=] {
        if (int rc = runDetokenize(*detokenizeModel, *ids))
            throw CLI::RuntimeError(rc);
    });

    auto* chatTemplate = app.add_subcommand("template", "Render the model's chat template over messages");
    auto templateModel = std::make_shared<std::string>();
    auto messages = std::make_shared<std::string>();
    auto addPrompt = std::make_shared<bool>(false);
    auto date = std::make_shared<std::string>();
    chatTemplate->add_option("--model", *templateModel, "model directory")->required();
    chatTemplate->add_option("--messages", *messages, "JSON file with the list of messages")->required();
    chatTemplate->add_flag("--add-generation-prompt", *addPrompt, "end with the assistant header");
    chatTemplate->add_option("--date", *date, "the date strftime_now formats, YYYY-MM-DD (default: today)");
    chatTemplate->final_callback([=] {
        if (int rc = runTemplate(*templateModel, *messages, *addPrompt, *date))
            throw CLI::RuntimeError(rc);
    });
}
