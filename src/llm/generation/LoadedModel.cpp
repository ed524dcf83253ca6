#include "llm/generation/LoadedModel.h"

#include "llm/Error.h"
#include "llm/chat/Llama3Turns.h"
#include "llm/generation/PromptLookup.h"
#include "llm/generation/Sampler.h"

#include <chrono>

namespace llm {

LoadedModel::LoadedModel(std::unique_ptr<LlamaModel> model, std::unique_ptr<Tokenizer> tokenizer,
                         ChatTemplate chatTemplate, std::vector<int32_t> extraStopTokens,
                         std::filesystem::path directory)
    : model_(std::move(model))
    , tokenizer_(std::move(tokenizer))
    , chatTemplate_(std::move(chatTemplate))
    , directory_(std::move(directory))
{
    // Either id may be absent from a tokenizer. An id that also appears in extraStopTokens is
    // stored once, since this is a set.
    if (auto eos = tokenizer_->eosTokenID())
        stopTokens_.insert(*eos);
    if (auto unk = tokenizer_->unkTokenID())
        stopTokens_.insert(*unk);
    stopTokens_.insert(extraStopTokens.begin(), extraStopTokens.end());
}

std::vector<int32_t> LoadedModel::prepareInput(const std::string& prompt, const NoticeCallback& notice) const
{
    if (!chatTemplate_.hasTemplate()) {
        if (notice)
            notice("the model has no chat template; the prompt is tokenized as plain text");
        return encodeWithinContext(prompt);
    }
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    // A prompt written in the Llama 3 format reaches a model of another family as the turns it
    // holds, in that model's own template: wrapped whole in a user turn, its markers would be
    // plain text to such a model, which then answers in them ("Paris<|eot_id|>...").
    const auto turns = tokenizer_->tokenID("<|start_header_id|>") ? std::nullopt : splitLlama3Prompt(prompt);
    if (turns) {
        for (const ChatTurn& turn : *turns)
            messages.push_back({{"role", turn.role}, {"content", turn.content}});
    } else {
        messages.push_back({{"role", "user"}, {"content", prompt}});
    }
    return encodeWithinContext(chatTemplate_.render(messages, true));
}

std::vector<int32_t> LoadedModel::encodeWithinContext(const std::string& text) const
{
    // A text too long for the context whatever its tokens fails here, before tokenizing it
    // (seconds for a few hundred MB): every token covers at most longestTokenBytes().
    const auto context = static_cast<size_t>(model_->config().maxPositionEmbeddings);
    // The division rounds down, so this rejects only texts that cannot fit. With 16-byte tokens
    // and a context of 4096, 65551 bytes give 4096 and pass, while 65552 give 4097 and throw.
    // Passing does not prove that the encoded tokens fit.
    if (text.size() / tokenizer_->longestTokenBytes() > context)
        throw Error("the conversation is too long for this model: its " + std::to_string(text.size()) +
                    " bytes of text need more tokens than the model's context length of " + std::to_string(context));
    return tokenizer_->encode(text);
}

GenerateResult LoadedModel::generate(std::span<const int32_t> input, const GenerateParameters& parameters,
                                     const TokenCallback& onToken)
{
    // This state dies on return, so nothing carries over to a later call.
    auto state = model_->newState();
    return generate(*state, input, parameters, onToken);
}

GenerateResult LoadedModel::generate(InferenceState& state, std::span<const int32_t> input,
                                     const GenerateParameters& parameters, const TokenCallback& onToken)
{
    using Clock = std::chrono::steady_clock;
    if (input.empty())
        throw Error("the prompt has no tokens");
    uint64_t seed =
        parameters.seed.value_or(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    Sampler sampler(parameters.temperature, parameters.topP, seed);

    GenerateResult result;
    result.promptTokens = input.size();
    auto start = Clock::now();
    // the flag belongs to this run: a kept state must not point at it afterwards
    struct CancelFlag {
        InferenceState& state;
        ~CancelFlag() { state.setCancelFlag(nullptr); }
    } flag{state};
    state.setCancelFlag(parameters.cancel);
    result.reusedTokens = state.keepCommonPrefix(input);
    std::span<const float> logits = model_->forward(state, input.subspan(result.reusedTokens));
    auto firstToken = Clock::now();
    result.promptSeconds = std::chrono::duration<double>(firstToken - start).count();

    // Each pass runs the token sampled last and the tokens drafted after it; its rows of
    // logits are sampled in turn, exactly as one pass a token would sample them (the same
    // logits, the same draws), for as long as the token drawn is the one drafted next. With a
    // drafted token d and the sampler's distribution p, that accepts d with chance p(d) and
    // otherwise draws from p without d, renormalised: the speculative-sampling rule for a
    // draft that is certain of its token, which leaves the reply's distribution as it is; and
    // since the draws are those of a pass a token, the same seed gives the same reply.
    std::vector<int32_t> context(input.begin(), input.end());  // what drafts are looked up in
    PromptLookup lookup(parameters.draftCost.value_or(model_->extraTokenCost()));
    std::vector<int32_t> batch;
    const auto contextLength = static_cast<std::size_t>(model_->config().maxPositionEmbeddings);
    const auto vocab = static_cast<std::size_t>(model_->config().vocabSize);
    std::size_t row = 0;  // the row of `logits` to sample next
    std::span<const int32_t> drafts;  // the tokens the rows after it were run on
    std::size_t base = state.position() - 1;  // the position of the pass's first row
    while (true) {
        const int32_t token = sampler.sample(logits.subspan(row * vocab, vocab));
        // a pass a token would have run everything up to the token sampled from
        const auto keep = [&] { state.truncate(base + row + 1); };
        if (isStopToken(token)) {
            keep();
            break;
        }
        result.tokens.push_back(token);
        context.push_back(token);
        if (onToken && onToken(result.tokens) == GenerateDisposition::stop) {
            keep();
            break;
        }
        if (row < drafts.size() && drafts[row] == token) {
            ++row;  // the pass has already run it
            continue;
        }
        lookup.record(drafts.size(), row);
        keep();

        base = state.position();
        const std::size_t room = base + 1 < contextLength ? contextLength - base - 1 : 0;
        batch.assign(1, token);
        if (parameters.drafts) {
            const auto proposed = lookup.propose(context, room);
            batch.insert(batch.end(), proposed.begin(), proposed.end());
        }
        try {
            logits = model_->forwardGenerated(state, batch);
        } catch (const Cancelled&) {
            throw;
        } catch (const Error&) {
            // the drafts' room in the cache, not the token's: run the token alone
            if (batch.size() == 1)
                throw;
            batch.resize(1);
            logits = model_->forwardGenerated(state, batch);
        }
        drafts = std::span<const int32_t>(batch).subspan(1);
        row = 0;
    }
    lookup.record(drafts.size(), std::min(row, drafts.size()));
    result.draftedTokens = lookup.drafted();
    result.acceptedTokens = lookup.accepted();
    result.generateSeconds = std::chrono::duration<double>(Clock::now() - firstToken).count();
    return result;
}

}  // namespace llm
