#include "ModelShape.h"

namespace makemodel {

bool ModelShape::preset(const std::string& name, ModelShape& out)
{
    ModelShape s;
    if (name == "tiny") {
        // defaults above: GQA ratio 1, head_dim 32
    } else if (name == "tiny-gqa") {
        s.hidden = 192;
        s.heads = 6;
        s.kvHeads = 2;
        s.headDim = 64;
        s.ffn = 320;
        s.layers = 2;
    } else if (name == "tiny-hd128") {
        s.hidden = 256;
        s.heads = 3;
        s.kvHeads = 1;
        s.headDim = 128;
        s.ffn = 384;
        s.layers = 2;
    } else if (name == "llama-3.2-3b") {
        s.hidden = 3072;
        s.layers = 28;
        s.heads = 24;
        s.kvHeads = 8;
        s.headDim = 128;
        s.ffn = 8192;
        s.vocab = 128256;
        s.tied = true;
    } else {
        return false;
    }
    out = s;
    return true;
}

}  // namespace makemodel
