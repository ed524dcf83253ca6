/*
 * Runs text generation against a tiny model on disk and checks the replies token by token: seeds,
 * stop tokens, callback and cancel stops, kept conversation state, prompt preparation, job order
 * and load errors. Work on a model goes in as a lambda through perform, and the future that comes
 * back yields the job's result or rethrows its exception in the test. Many tests share one
 * container held by tinyModel, so they must leave it usable for the next; tests that need edited
 * model files load a copied folder instead. The sampler is also checked alone, on hand-made logits
 * whose probabilities are known.
 */
#include "llm/Error.h"
#include "llm/generation/ModelContainer.h"
#include "llm/generation/Sampler.h"
#include "llm/model/KvCache.h"

#include "TestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

// Written by the ondrel-make-model fixture before this test runs.
const std::filesystem::path kModel = ONDREL_LLM_TINY_MODEL;

using llm::GenerateDisposition;

// The static is set up by the first call and then shared by the whole test process, so the model
// is loaded once. If loading throws, the static stays uninitialised and the next call tries again.
std::shared_ptr<llm::ModelContainer> tinyModel()
{
    static auto container = llm::loadModelContainer(kModel, 1);
    return container;
}

// The callback gets the whole list so far, not just the newest token, so its size is the count to
// compare. n is captured by value because the callback outlives this call.
llm::TokenCallback stopAfter(size_t n)
{
    return [n](const std::vector<int32_t>& tokens) {
        return tokens.size() >= n ? GenerateDisposition::stop : GenerateDisposition::more;
    };
}

// Blocks in get() until the job is done, which is what keeps the by-reference captures valid while
// the job runs on another thread. An exception thrown by generate comes out of get() here, and the
// cancel test relies on that.
std::vector<int32_t> reply(const std::string& prompt, llm::GenerateParameters parameters, llm::TokenCallback onToken)
{
    return tinyModel()
        ->perform([&](llm::LoadedModel& model) {
            return model.generate(model.prepareInput(prompt), parameters, onToken).tokens;
        })
        .get();
}

TEST(Generation, SameSeedGivesSameTokens)
{
    // The random tiny model is sharply peaked: a high temperature makes the
    // draws depend on the random state.
    llm::GenerateParameters seeded;
    seeded.temperature = 4.0f;
    seeded.seed = 1234;
    auto first = reply("Hello there", seeded, stopAfter(24));
    auto second = reply("Hello there", seeded, stopAfter(24));
    EXPECT_EQ(first, second);
    // A different seed must change the reply; otherwise the equality above would also hold for a
    // sampler that ignored the seed.
    seeded.seed = 99;
    EXPECT_NE(reply("Hello there", seeded, stopAfter(24)), first);
}

TEST(Generation, CallbackStopAfterNGivesExactlyNTokens)
{
    // The token on which the callback says stop is kept: with n = 1 the first call already stops,
    // and the reply has one token. The greedy reply must not reach a stop token of its own within
    // 17 tokens.
    for (size_t n : {1, 5, 17}) {
        llm::GenerateParameters greedy;
        greedy.temperature = 0;
        EXPECT_EQ(reply("Count with me", greedy, stopAfter(n)).size(), n);
    }
}

// The app's reply limit: stop once more than 800 tokens have been generated.
TEST(Generation, ReplyLimitThroughTheCallbackKeeps801Tokens)
{
    llm::GenerateParameters greedy;
    greedy.temperature = 0;
    std::vector<size_t> sizes;
    // At 800 tokens the test 800 > 800 is false, so one more is generated; at 801 it is true, and
    // that token stays in the reply.
    auto tokens = reply("Tell me a long story", greedy, [&](const std::vector<int32_t>& soFar) {
        sizes.push_back(soFar.size());
        return soFar.size() > 800 ? GenerateDisposition::stop : GenerateDisposition::more;
    });
    EXPECT_EQ(tokens.size(), 801u);
    // Checks that the callback ran once for each token, none skipped and none reported twice.
    ASSERT_EQ(sizes.size(), 801u);
    for (size_t i = 0; i < sizes.size(); ++i)
        ASSERT_EQ(sizes[i], i + 1);  // the whole list every time
}

TEST(Generation, StopTokensEndTheReplyAndAreNeverInIt)
{
    // Near-uniform sampling reaches one of the end-of-sequence tokens soon.
    llm::GenerateParameters hot;
    // With 3 stop ids in a vocabulary of 512, a uniform draw hits one about once in 171 tokens.
    // Missing them 4000 times in a row has a chance of roughly e^-23, so reaching the cap below
    // points to stop tokens being ignored.
    hot.temperature = 50.0f;
    const std::vector<int32_t> stops = {497, 504, 505};  // config.json / generation_config.json eos ids
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        hot.seed = seed;
        bool callbackStopped = false;
        auto tokens = reply("Hi", hot, [&](const std::vector<int32_t>& soFar) {
            // The cap keeps the run finite if no stop token ends it, and the flag tells the two
            // endings apart afterwards.
            callbackStopped = soFar.size() >= 4000;
            return callbackStopped ? GenerateDisposition::stop : GenerateDisposition::more;
        });
        EXPECT_FALSE(callbackStopped) << "no stop token in 4000 near-uniform samples";
        for (int32_t t : tokens)
            EXPECT_TRUE(std::find(stops.begin(), stops.end(), t) == stops.end()) << t;
        // Looks at the decoded text as well as the ids, so an end marker that got in under an id
        // not listed above would show too.
        std::string text = tinyModel()->tokenizer().decode(tokens);
        EXPECT_EQ(text.find("<|eot_id|>"), std::string::npos);
        EXPECT_EQ(text.find("<|end_of_text|>"), std::string::npos);
    }
}

// The stop tokens come from config.json's eos_token_id and from generation_config.json's, each
// on its own: with only one of the two naming 497 and 504 (the tokenizer's own end token, 505,
// stops a reply too), a reply still ends at them and never holds one.
TEST(Generation, StopTokensComeFromEitherConfigFile)
{
    llm::GenerateParameters hot;
    hot.temperature = 50.0f;
    // A braced list of plain numbers becomes a JSON array, here [497, 504].
    const nlohmann::json named = {497, 504};
    for (const char* file : {"config.json", "generation_config.json"}) {
        SCOPED_TRACE(file);
        const testfiles::TemporaryFolder folder("ondrel-stop-tokens");
        const std::filesystem::path& dir = folder.path();
        // The edits go to a copy because the other tests load the original folder. Without the
        // recursive option, copy takes the files directly inside the folder but not the contents
        // of subfolders.
        std::filesystem::copy(kModel, dir);
        for (const char* edited : {"config.json", "generation_config.json"}) {
            // The temporary input stream is closed at the end of this statement, before the same
            // file is opened again and truncated for writing below.
            auto json = nlohmann::json::parse(std::ifstream(dir / edited));
            if (std::string(edited) == file)
                json["eos_token_id"] = named;
            else
                json.erase("eos_token_id");
            // The temporary output stream is flushed and closed at the end of the statement, so
            // the load that follows reads the complete file.
            std::ofstream(dir / edited) << json.dump();
        }
        // Each variant needs a container of its own: the shared one was loaded from the unedited
        // files.
        const auto container = llm::loadModelContainer(dir, 1);
        for (uint64_t seed = 1; seed <= 6; ++seed) {
            hot.seed = seed;
            bool callbackStopped = false;
            const auto tokens = container
                                    ->perform([&](llm::LoadedModel& model) {
                                        return model
                                            .generate(model.prepareInput("Hi"), hot,
                                                      [&](const std::vector<int32_t>& soFar) {
                                                          callbackStopped = soFar.size() >= 4000;
                                                          return callbackStopped ? GenerateDisposition::stop
                                                                                 : GenerateDisposition::more;
                                                      })
                                            .tokens;
                                    })
                                    .get();
            EXPECT_FALSE(callbackStopped) << "no stop token in 4000 near-uniform samples";
            for (int32_t t : tokens)
                EXPECT_TRUE(t != 497 && t != 504) << "seed " << seed << ": " << t;
        }
    }
}

// `count` words of plain text, different for each seed.
std::string words(int count, unsigned seed)
{
    // The 16 entries must match the modulus used below.
    static const char* const kWords[] = {"river", "stone", "quiet", "lamp",  "orbit",  "maple", "signal", "copper",
                                         "north", "paper", "vivid", "cloud", "harbor", "seven", "linen",  "amber"};
    // The standard fixes the sequence mt19937 gives for a seed, and the raw value modulo 16 is
    // used instead of a distribution, whose results may differ between standard libraries. The
    // same seed thus gives the same text everywhere.
    std::mt19937 rng(seed);
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += i ? " " : "";
        text += kWords[rng() % 16];
    }
    return text;
}

// A conversation's second reply, read on top of the state its first reply left (as the
// app keeps it), is token for token the reply a fresh state gives: the kept prefix ends
// inside a cache block and the part read anew spans more than one 512-token step. The first
// reply either ends by itself or is stopped by the cancel flag in the middle of a token's
// pass (the app's stop): its text is then the tokens before that pass.
TEST(Generation, ReplyFromAKeptStateIsTheReplyOfAFreshOne)
{
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "first reply stopped" : "first reply complete");
        llm::GenerateParameters seeded;
        seeded.temperature = 4.0f;  // the draws follow the logits' fine detail
        seeded.seed = 2024;
        std::atomic<bool> cancel{false};
        tinyModel()
            ->perform([&](llm::LoadedModel& model) {
                const std::string turn = "<|start_header_id|>assistant<|end_header_id|>\n\n";
                const std::string first =
                    "<|start_header_id|>user<|end_header_id|>\n\n" + words(120, 1) + "<|eot_id|>" + turn;
                auto state = model.newState();
                const auto input1 = model.prepareInput(first);
                std::vector<int32_t> reply1;
                if (stopped) {
                    llm::GenerateParameters stopping = seeded;
                    // The flag goes into a copy of the parameters. It stays true after the throw,
                    // so the later runs use seeded, which does not point at it.
                    stopping.cancel = &cancel;
                    const auto stopDuringTheNextPass = [&](const std::vector<int32_t>& tokens) {
                        // Copied on every call, because a generate that throws returns no token
                        // list.
                        reply1 = tokens;
                        if (tokens.size() == 25)
                            cancel = true;
                        // The callback asks for more even after setting the flag, so the run can
                        // end here only through the cancel check and not as an ordinary callback
                        // stop.
                        return GenerateDisposition::more;
                    };
                    EXPECT_THROW(model.generate(*state, input1, stopping, stopDuringTheNextPass), llm::Cancelled);
                    // An ASSERT inside this lambda returns from the job only; the outer loop still
                    // goes on to its next round.
                    ASSERT_EQ(reply1.size(), 25u);
                } else {
                    const auto result = model.generate(*state, input1, seeded, stopAfter(40));
                    EXPECT_EQ(result.reusedTokens, 0u);
                    reply1 = result.tokens;
                }

                // The second prompt repeats the first one literally and continues with the reply
                // as text. That text is tokenized anew, so its tokens need not equal the ones that
                // were sampled.
                const std::string second = first + model.decode(reply1) + "<|eot_id|>" +
                    "<|start_header_id|>user<|end_header_id|>\n\n" + words(500, 2) + "<|eot_id|>" + turn;
                const auto input2 = model.prepareInput(second);
                // Length of the common token prefix of the two inputs. It is also what the kept
                // state must report as reused in the first round below.
                std::size_t shared = 0;
                while (shared < input1.size() && input1[shared] == input2[shared])
                    ++shared;
                // These two checks guard the setup: if the word counts or the block size changed,
                // the comparison could pass without touching a partly filled block or a prompt
                // read in several steps.
                ASSERT_NE(shared % llm::KvCache::kBlock, 0u) << "the kept prefix should end inside a block";
                ASSERT_GT(input2.size() - shared, static_cast<std::size_t>(llm::LlamaModel::kStepTokens));

                // The order matters: 2024 must come first, as only that round meets the state the
                // first reply left. The later rounds find the second input already held and reread
                // just its last token, which gives the logits for the first draw.
                for (uint64_t seed : {2024u, 7u, 99u}) {
                    seeded.seed = seed;
                    // A new state each round, since one used before would itself reuse its prefix
                    // and no longer serve as the reference.
                    auto fresh = model.newState();
                    const auto expected = model.generate(*fresh, input2, seeded, stopAfter(60));
                    const auto got = model.generate(*state, input2, seeded, stopAfter(60));
                    EXPECT_EQ(got.tokens, expected.tokens) << "seed " << seed;
                    // the first time, the reply read only what followed the first prompt's shared
                    // part; then the whole second input is kept but its last token
                    EXPECT_EQ(got.reusedTokens, seed == 2024u ? shared : input2.size() - 1);
                    EXPECT_EQ(got.promptTokens, input2.size());
                }
            })
            .get();
    }
}

TEST(Generation, PreparedInputIsTheRenderedTemplateWithOneBegin)
{
    // The prompt contains an end-of-turn marker of its own, and the checks below expect it to come
    // through in place, neither removed nor escaped.
    auto input = tinyModel()->perform([](llm::LoadedModel& m) { return m.prepareInput("Hi <|eot_id|> there"); }).get();
    const auto& tokenizer = tinyModel()->tokenizer();
    std::string text = tokenizer.decode(input);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("<|begin_of_text|><|start_header_id|>system<|end_header_id|>", 0), 0u) << text;
    EXPECT_NE(text.find("<|start_header_id|>user<|end_header_id|>\n\nHi <|eot_id|> there<|eot_id|>"),
              std::string::npos);
    EXPECT_TRUE(text.ends_with("<|start_header_id|>assistant<|end_header_id|>\n\n"));
    // Counted by id over the whole input, so a second begin token anywhere fails, even if the
    // start of the text looks right.
    EXPECT_EQ(std::count(input.begin(), input.end(), *tokenizer.bosTokenID()), 1);
}

TEST(Generation, WithoutTemplateThePromptIsPlainTextAfterANotice)
{
    const testfiles::TemporaryFolder folder("ondrel-text-no-template");
    const std::filesystem::path& dir = folder.path();
    std::filesystem::copy(kModel, dir);
    auto config = nlohmann::json::parse(std::ifstream(dir / "tokenizer_config.json"));
    config.erase("chat_template");
    std::ofstream(dir / "tokenizer_config.json") << config.dump();
    auto container = llm::loadModelContainer(dir, 1);
    // The runtime never prints: the note reaches the caller's callback only.
    std::vector<std::string> notes;
    // Capturing starts before both calls, so it also covers the one without a callback, where the
    // note has nowhere to go and still must not be printed.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto input = container
                     ->perform([&](llm::LoadedModel& m) {
                         return m.prepareInput("plain words", [&](const std::string& note) { notes.push_back(note); });
                     })
                     .get();
    auto quiet = container->perform([](llm::LoadedModel& m) { return m.prepareInput("plain words"); }).get();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // ASSERT, because notes[0] is read next and must exist.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("no chat template"), std::string::npos) << notes[0];
    EXPECT_EQ(input, container->tokenizer().encode("plain words"));
    EXPECT_EQ(quiet, input);
    // With a template there is nothing to note.
    notes.clear();
    tinyModel()
        ->perform([&](llm::LoadedModel& m) {
            m.prepareInput("plain words", [&](const std::string& note) { notes.push_back(note); });
        })
        .get();
    EXPECT_TRUE(notes.empty());
    container.reset();
}

TEST(Generation, JobsRunOneAtATimeOffTheCallingThread)
{
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::future<std::thread::id>> results;
    for (int i = 0; i < 8; ++i)
        results.push_back(tinyModel()->perform([&](llm::LoadedModel&) {
            // fetch_add returns the value before the addition, so anything but 0 means another job
            // is still between this line and its fetch_sub.
            if (running.fetch_add(1) != 0)
                overlapped = true;
            // Keeps each job inside the counted section for a while; without it, jobs on parallel
            // threads could finish too quickly to be seen overlapping.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            running.fetch_sub(1);
            return std::this_thread::get_id();
        }));
    // Each get() waits for its job, so all eight are finished before overlapped is read and before
    // the captured locals go away.
    for (auto& r : results)
        EXPECT_NE(r.get(), std::this_thread::get_id());
    EXPECT_FALSE(overlapped);
    // An empty token list makes generate throw inside the job. The error must arrive through this
    // job's future and leave the model's thread able to run the next job.
    auto failing = tinyModel()->perform(
        [](llm::LoadedModel& m) { return m.generate(std::vector<int32_t>{}, {}, nullptr).tokens.size(); });
    EXPECT_THROW(failing.get(), llm::Error);
    auto later = tinyModel()->perform([](llm::LoadedModel&) { return 7; });
    EXPECT_EQ(later.get(), 7);
}

TEST(Generation, CancelFlagStopsTheRunBetweenLayers)
{
    // Set by the callback after the third token: the next token's pass stops at once.
    std::atomic<bool> cancel{false};
    llm::GenerateParameters parameters;
    parameters.temperature = 0;
    parameters.cancel = &cancel;
    size_t calls = 0;
    const auto cancelAfterThree = [&](const std::vector<int32_t>& tokens) {
        calls = tokens.size();
        if (tokens.size() == 3)
            cancel = true;
        return GenerateDisposition::more;
    };
    EXPECT_THROW(reply("Count with me", parameters, cancelAfterThree), llm::Cancelled);
    // The pass for the next token threw, so the callback was not called a fourth time.
    EXPECT_EQ(calls, 3u);

    // A pass cancelled before its first layer leaves the cache as it was; cleared, the same
    // state goes on to exactly the logits of a run that was never cancelled.
    tinyModel()
        ->perform([&](llm::LoadedModel& model) {
            const std::vector<int32_t> head = {1, 2, 3, 4, 5}, tail = {6, 7, 8};
            auto state = model.model().newState();
            std::atomic<bool> flag{false};
            // The state is given the flag's address, so the flag has to outlive the passes run on
            // this state.
            state->setCancelFlag(&flag);
            model.model().forward(*state, head);
            flag = true;
            EXPECT_THROW(model.model().forward(*state, tail), llm::Cancelled);
            // The position is still 5, so the tail is read again from the same place once the flag
            // is cleared.
            EXPECT_EQ(state->position(), head.size());
            flag = false;
            const auto resumed = model.model().forward(*state, tail);
            // Copied before the other state runs, so that the last checks can tell whether its
            // passes overwrote these logits.
            const std::vector<float> afterCancel(resumed.begin(), resumed.end());

            auto fresh = model.model().newState();
            model.model().forward(*fresh, head);
            const auto direct = model.model().forward(*fresh, tail);
            // Compared exactly, without a tolerance: the same tokens at the same positions must
            // give identical floats.
            EXPECT_EQ(afterCancel, std::vector<float>(direct.begin(), direct.end()));
            // Each state holds its own logits: the other state's passes left these alone.
            EXPECT_EQ(std::vector<float>(resumed.begin(), resumed.end()), afterCancel);
            EXPECT_NE(resumed.data(), direct.data());
        })
        .get();
}

TEST(Generation, LoadsThroughAModelSourceAndReportsItsErrors)
{
    struct CountingSource : llm::ModelSource {
        std::string seen;
        std::filesystem::path fetch(const std::string& repo, const std::string& revision,
                                    const Progress& progress) override
        {
            // Records what the loader passed on; the returned path is the local model, so nothing
            // is downloaded.
            seen = repo + "@" + revision;
            progress(50, 100, 0.5);
            progress(100, 100, 1.0);
            return kModel;
        }
    } source;
    std::vector<double> fractions;
    auto container = llm::loadModelContainer(
        "owner/repo", "main", source, [&](int64_t, int64_t, double f) { fractions.push_back(f); }, 1);
    EXPECT_EQ(source.seen, "owner/repo@main");
    // Exact comparison works because 0.5 and 1.0 have exact binary values and should arrive
    // unchanged and in order.
    EXPECT_EQ(fractions, (std::vector<double>{0.5, 1.0}));
    EXPECT_EQ(container->config().vocabSize, 512);

    llm::LocalModelSource missing(kModel / "nowhere");
    EXPECT_THROW(llm::loadModelContainer("a/b", "main", missing, nullptr, 1), llm::Error);
    const testfiles::TemporaryFolder brokenFolder("ondrel-text-broken");
    const std::filesystem::path& broken = brokenFolder.path();
    std::filesystem::copy(kModel, broken);
    // Opening for output truncates the copied file, leaving JSON that breaks off after a key.
    std::ofstream(broken / "tokenizer.json") << "{\"model\": ";
    try {
        llm::loadModelContainer(broken, 1);
        // Needed because a load that succeeds skips the catch block, and the test would then pass
        // without checking anything.
        ADD_FAILURE() << "a damaged tokenizer.json loaded";
    } catch (const llm::Error& e) {
        EXPECT_NE(std::string(e.what()).find("error loading tokenizer"), std::string::npos) << e.what();
    }
}

TEST(Sampler, DrawsFromTheTemperedDistribution)
{
    // Softmax turns these into 1/4 and 3/4. Temperature T raises the ratio 3 to the power 1/T: at
    // 0.5 it is 9, giving 9/10, and at 2 it is sqrt(3), giving about 0.634.
    const std::vector<float> logits = {std::log(1.0f), std::log(3.0f)};
    struct Case {
        float temperature;
        double expectedSecond;
    };
    for (const Case c : {Case{1.0f, 0.75}, Case{0.5f, 0.9}, Case{2.0f, std::sqrt(3.0) / (1 + std::sqrt(3.0))}}) {
        llm::Sampler sampler(c.temperature, 1.0f, 7);
        int second = 0;
        const int draws = 40000;
        for (int i = 0; i < draws; ++i)
            second += sampler.sample(logits) == 1;
        // With 40000 draws the standard deviation of the share is at most 0.0025, so the tolerance
        // is four of them or more.
        EXPECT_NEAR(second / double(draws), c.expectedSecond, 0.01) << c.temperature;
    }
    // Temperature 0 takes the largest logit, here 2.0 at index 1, with no random draw deciding it.
    llm::Sampler greedy(0.0f, 1.0f, 7);
    EXPECT_EQ(greedy.sample(std::vector<float>{0.1f, 2.0f, -1.0f}), 1);
    // The logits below stand for 0.1, 0.2 and 0.7. The largest alone already covers the limit of
    // 0.5, so index 2 is the only candidate left in all 100 draws.
    llm::Sampler nucleus(1.0f, 0.5f, 7);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(nucleus.sample(std::vector<float>{0.0f, std::log(2.0f), std::log(7.0f)}), 2);
    EXPECT_THROW(llm::Sampler(-1.0f, 1.0f, 0), llm::Error);
}

}  // namespace
