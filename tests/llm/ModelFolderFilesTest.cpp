// The files of a model folder as a hostile or damaged repository may hold them: FIFOs, links to
// devices, files far larger than any real model's, and a chat template whose prompt could never fit
// the context. Each ends the load (or the prompt) at once with an error that names the file.
#include "llm/Error.h"
#include "llm/generation/ModelContainer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Written by the ondrel-make-model fixture before this test runs.
const fs::path kModel = ONDREL_LLM_TINY_MODEL;

fs::path copyModel(const std::string& name)
{
    const fs::path dir = fs::path(::testing::TempDir()) / ("model-files-" + name);
    fs::remove_all(dir);
    fs::copy(kModel, dir);
    return dir;
}

std::string loadError(const fs::path& dir)
{
    try {
        llm::loadModelContainer(dir, 1);
    } catch (const llm::Error& e) {
        return e.what();
    }
    return "loaded";
}

TEST(ModelFolderFiles, OnlyRegularFilesAreRead)
{
    const char* files[] = {"config.json",           "model.safetensors",      "tokenizer.json",
                           "tokenizer_config.json", "generation_config.json", "chat_template.jinja"};
    for (const char* file : files) {
        for (const bool fifo : {true, false}) {
            SCOPED_TRACE(std::string(file) + (fifo ? " as a FIFO" : " as a link to /dev/zero"));
            const fs::path dir = copyModel("special");
            fs::remove(dir / file);
            if (fifo)
                ASSERT_EQ(::mkfifo((dir / file).c_str(), 0600), 0);
            else
                fs::create_symlink("/dev/zero", dir / file);
            const std::string error = loadError(dir);
            EXPECT_NE(error.find(std::string(file) + " is not a regular file"), std::string::npos) << error;
            fs::remove_all(dir);
        }
    }
}

TEST(ModelFolderFiles, FilesFarLargerThanARealModelsAreRefused)
{
    for (const char* file : {"config.json", "chat_template.jinja", "tokenizer_config.json", "generation_config.json"}) {
        SCOPED_TRACE(file);
        const fs::path dir = copyModel("large");
        std::ofstream(dir / file) << "{}";
        fs::resize_file(dir / file, 5 << 20);  // sparse: no 5 MB written
        const std::string error = loadError(dir);
        EXPECT_NE(error.find(std::string(file) + " is too large"), std::string::npos) << error;
        fs::remove_all(dir);
    }
}

// A prompt whose text has more bytes than the context can hold tokens (each token is at most the
// longest token's bytes) fails before it is tokenized, which would take seconds per hundred MB.
TEST(ModelFolderFiles, APromptThatCannotFitTheContextFailsBeforeTokenizing)
{
    const fs::path dir = copyModel("long-prompt");
    std::ofstream(dir / "chat_template.jinja") << "{{ 'many words ' * 1000000 }}";
    auto container = llm::loadModelContainer(dir, 1);
    try {
        container->perform([](llm::LoadedModel& model) { return model.prepareInput("hello"); }).get();
        ADD_FAILURE() << "an 11 MB prompt was prepared";
    } catch (const llm::Error& e) {
        EXPECT_NE(std::string(e.what()).find("too long for this model"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("11000000 bytes"), std::string::npos) << e.what();
    }
    fs::remove_all(dir);
}

}  // namespace
