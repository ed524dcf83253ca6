#pragma once

// The configuration of a small one-layer model: the safetensors target binds its input's tensors
// to it, the conversation_state_file target runs a model generated for it. scripts/fuzz writes
// the safetensors seeds with ondrel-make-model in the same shape.
inline constexpr const char* kOneLayerConfig = R"({
  "model_type": "llama", "hidden_size": 64, "num_hidden_layers": 1, "num_attention_heads": 2,
  "num_key_value_heads": 1, "head_dim": 32, "intermediate_size": 64, "vocab_size": 320,
  "max_position_embeddings": 4096, "tie_word_embeddings": true,
  "quantization": {"group_size": 64, "bits": 4}
})";
