#include "kelvora/renaming/run_options.h"

namespace kelvora {

std::string_view to_text(Operation operation) {
    switch (operation) {
        case Operation::copy: return "copy";
        case Operation::rename: break;
    }
    return "rename";
}

std::string_view to_text(ConflictStrategy strategy) {
    switch (strategy) {
        case ConflictStrategy::overwrite: return "overwrite";
        case ConflictStrategy::suffix: return "suffix";
        case ConflictStrategy::skip: break;
    }
    return "skip";
}

std::optional<Operation> parse_operation(std::string_view text) {
    if (text == "rename") return Operation::rename;
    if (text == "copy") return Operation::copy;
    return std::nullopt;
}

std::optional<ConflictStrategy> parse_conflict_strategy(std::string_view text) {
    if (text == "skip") return ConflictStrategy::skip;
    if (text == "overwrite") return ConflictStrategy::overwrite;
    if (text == "suffix") return ConflictStrategy::suffix;
    return std::nullopt;
}

}  // namespace kelvora
