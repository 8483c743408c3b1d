/*
 * Maps each kind of model failure to a Portuguese message that says what happened and what to do
 * next. The wording depends on the problem alone, except that a damaged model also names its file
 * and folder, and the fallback quotes the technical message.
 */
#include "voxtera/stt.hpp"

#include <fmt/format.h>

namespace voxtera::stt {

std::string user_text(const ModelFailure& failure) {
    switch (failure.problem) {
        case ModelProblem::NoConnection:
            return "Sem conexão com a internet: o modelo de voz (~640 MB) não pôde ser baixado. Conecte-se à "
                   "internet e tente de novo; ele só é baixado uma vez.";
        case ModelProblem::Unreachable:
            return "O servidor do modelo de voz não respondeu. Verifique a conexão (ou um firewall ou proxy da "
                   "rede) e tente de novo em alguns minutos.";
        case ModelProblem::Interrupted:
            // The promise about complete files holds because fetch_model_file renames a download
            // to its final name only once it is whole, and skips files already there; the
            // interrupted one starts over.
            return "O download do modelo de voz foi interrompido: a conexão caiu ou parou de responder. Tente "
                   "de novo; os arquivos já completos são mantidos.";
        case ModelProblem::DiskFull:
            return "Não há espaço em disco para o modelo de voz (~640 MB). Libere espaço e tente de novo.";
        case ModelProblem::ServerError:
            return "O servidor do modelo de voz respondeu com um erro. Tente de novo em alguns minutos.";
        case ModelProblem::Damaged:
            // Needs `file` set, as locate_model does for this problem: /opt/m/a.bin gives "a.bin"
            // and the folder "/opt/m".
            return fmt::format(
                "O modelo de voz está danificado: o arquivo {} está incompleto. Apague a pasta {} (o modelo "
                "será baixado de novo) ou copie para ela o modelo completo, e tente de novo.",
                failure.file.filename().string(), failure.file.parent_path().string());
        // Leaves the switch for the generic text below, the only one that shows `message`.
        case ModelProblem::Other: break;
    }
    return fmt::format("Não foi possível preparar o modelo de voz ({}). Tente de novo.", failure.message);
}

}  // namespace voxtera::stt
