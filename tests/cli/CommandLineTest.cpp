/*
 * Runs ondrel-cli with one wrong argument list after another and checks how each is turned down. A
 * table pairs the arguments with the words the error text must hold, and one loop starts the
 * program for each row, so a new kind of mistake needs only a new row. A refusal means a non-zero
 * exit code, nothing on standard output and an error that names the culprit.
 */
#include "CliRun.h"

#include <gtest/gtest.h>

// ondrel-cli's own command line: a mistake is refused before any work starts, with a message
// that names what was wrong.

namespace {

struct RefusedCase {
    QStringList arguments;
    // What the message names: the unknown subcommand, or the option and the value given.
    QStringList named;
};

}  // namespace

TEST(CliCommandLine, MistakesAreRefusedByName)
{
    const QString model = QStringLiteral(ONDREL_CLI_TEST_MODEL);
    // The second list holds the option as the message spells it, which can differ from what was
    // typed: bench answers -c with --context but -t with -t, while logits answers -t with
    // --threads.
    const RefusedCase cases[] = {
        {{"bogus"}, {"bogus"}},
        {{"bogus", "--store", "x"}, {"bogus"}},
        {{"bench", "--model", model, "-p", "-5"}, {"-p", "-5"}},
        {{"bench", "--model", model, "-n", "-1"}, {"-n", "-1"}},
        {{"bench", "--model", model, "-t", "-2"}, {"-t", "-2"}},
        {{"bench", "--model", model, "-c", "-3"}, {"--context", "-3"}},
        {{"bench", "--model", model, "-r", "0"}, {"-r", "0"}},
        {{"bench", "--model", model, "-p", "1.5"}, {"-p", "1.5"}},
        {{"logits", "--model", model, "--tokens", "1", "--out", "/dev/null", "-t", "-1"}, {"--threads", "-1"}},
        {{"generate", "--model", model, "--prompt", "hi", "--threads", "-4"}, {"--threads", "-4"}},
        {{"generate", "--model", model, "--prompt", "hi", "--seed", "-5"}, {"--seed", "-5"}},
        {{"generate", "--model", model, "--prompt", "hi", "--max-tokens", "many"}, {"--max-tokens", "many"}},
        {{"generate", "--model", model, "--prompt", "hi", "--temperature", "-0.5"}, {"--temperature", "-0.5"}},
        {{"chat", "--conversation", "x", "--max-tokens", "0"}, {"--max-tokens", "0"}},
        {{"send", "--conversation", "x", "--text", "hi", "--temperature", "-1"}, {"--temperature", "-1"}},
        {{"send", "--conversation", "x", "--text", "hi", "--seed", "-3"}, {"--seed", "-3"}},
        {{"download", "--retries", "-1"}, {"--retries", "-1"}},
        {{"perplexity", "--model", model, "--text", "/dev/null", "-t", "-1"}, {"--threads", "-1"}},
        {{"convert", "--from", model, "--out", "/nonexistent/out", "-t", "-1"}, {"--threads", "-1"}},
    };
    for (const RefusedCase& c : cases) {
        const std::string what = c.arguments.join(' ').toStdString();
        const CliRun run = cli(c.arguments);
        EXPECT_NE(run.exitCode, 0) << what;
        // An exit code of -1 stands for a crash here, so a crash cannot pass as a refusal.
        EXPECT_NE(run.exitCode, -1) << what << " crashed";
        EXPECT_TRUE(run.out.isEmpty()) << what << ": " << run.out.toStdString();
        const QString message = QString::fromUtf8(run.err);
        for (const QString& named : c.named)
            EXPECT_TRUE(message.contains(named)) << what << ": " << message.toStdString();
        // An unknown word such as bogus must be reported as itself, not as a missing subcommand.
        EXPECT_FALSE(message.contains(QLatin1String("A subcommand is required"))) << what;
    }
}
