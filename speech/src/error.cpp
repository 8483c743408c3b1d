/*
 * Builds an error's printable text by joining a prefix chosen from its kind to the stored message;
 * a value outside the listed kinds gets no prefix.
 */
#include "quillon/error.hpp"

namespace quillon {

std::string Error::display() const {
    const char* prefix = "";
    switch (kind_) {
        case Kind::Io: prefix = "IO error: "; break;
        case Kind::OnnxRuntime: prefix = "ONNX Runtime error: "; break;
        case Kind::Audio: prefix = "Audio processing error: "; break;
        case Kind::Model: prefix = "Model error: "; break;
        case Kind::Tokenizer: prefix = "Tokenizer error: "; break;
        case Kind::Config: prefix = "Config error: "; break;
    }
    return prefix + message_;
}

}  // namespace quillon
