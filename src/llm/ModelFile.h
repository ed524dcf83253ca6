#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace llm {

// Reading the files of a model folder, which come from the hub or from a folder the user points
// at. Only regular files are read (a symlink to one is fine): a FIFO would block the load before any
// check and a device such as /dev/zero never ends. Each kind of file has a size limit far above
// what a real model repository holds, so a damaged or hostile file ends in an Error, not in
// gigabytes of memory.
namespace modelfile {

// config.json, generation_config.json, tokenizer_config.json, chat_template.jinja/.json and
// model.safetensors.index.json: kilobytes in real repositories (the index of a 400B model is
// about 100 KB, the longest chat templates about 20 KB).
constexpr std::size_t kMaxSmallFileBytes = std::size_t{4} << 20;
// tokenizer.json: 9 MB for Llama 3's 128k vocabulary, about 35 MB for the largest (256k) ones.
constexpr std::size_t kMaxTokenizerBytes = std::size_t{128} << 20;

// Opens `path` for reading (without blocking on a FIFO) and checks that it is a regular file of at
// most `maxBytes`. Returns the descriptor, to be closed by the caller, and its size. Throws
// llm::Error naming the file.
int open(const std::filesystem::path& path, std::size_t maxBytes, std::size_t& size);

// The whole content of a regular file of at most `maxBytes`. Throws llm::Error naming the file.
std::string read(const std::filesystem::path& path, std::size_t maxBytes);

}  // namespace modelfile
}  // namespace llm
